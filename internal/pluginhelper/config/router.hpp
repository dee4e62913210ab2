#pragma once
// A small request router: routes match the exact path and the exact,
// case-sensitive method.
//
//  - a path not in clean form (doubled slashes, "." or ".." elements) is
//    answered 301 with Location set to the clean path, the query kept;
//  - a route path with a method it has no route for (HEAD included) is
//    answered 405 with an empty body;
//  - any other path is answered 404 "404 page not found\n" (text/plain,
//    nosniff);
//  - a reply whose handler wrote a body without a Content-Type of its own is
//    labelled "text/plain; charset=utf-8"; empty replies carry none.
//
// The router knows nothing of sockets: it maps a Request to a Reply. A HEAD
// request gets the reply a GET of the same method's route would get, body
// included, so that the server can state its length and send the header
// alone.

#include "common/http_header.hpp"
#include "pluginhelper/config/messages.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tg
{

struct Request
{
    std::string method;
    std::string target; // path and optional "?query"
    std::string body;
    // Set when the body could not be read; the body then holds what was read.
    std::optional<std::string> bodyError;
};

struct Reply
{
    unsigned status = 200;
    std::vector<HttpHeader> headers;
    std::string body;

    void setHeader(const std::string& name, std::string value);
    [[nodiscard]] const std::string* header(const std::string& name) const;
};

using Handler = std::function<void(Reply&, const Request&)>;

// The path with repeated slashes merged, "." removed and ".." resolved,
// beginning with "/", keeping a trailing "/" when path had one.
std::string cleanPath(const std::string& path);

class Router
{
  public:
    void handle(std::string method, std::string path, Handler handler);
    [[nodiscard]] Reply dispatch(const Request& req) const;

  private:
    struct Route
    {
        std::string method;
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
};

} // namespace tg
