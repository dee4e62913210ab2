// The configuration endpoint's request handling without a socket: the input
// is what a client writes on one connection. Each request goes through
// Beast's parser with the endpoint's limits, then the router and handlers
// against the process store, saving into a private root. Checked:
//  - every reply status is one the endpoint answers with;
//  - 405 replies are empty, 404 replies carry the fixed text, 301 carry a
//    Location with no line break, any other body carries a Content-Type;
//  - a 201 body is one JSON object and a line feed, with no raw '<'; so is
//    every JSON GET reply (config, status, health, shutdowns, history) as a
//    JSON value; the status page is one whole HTML document under its
//    Content-Security-Policy, and the metrics text has no raw '<';
//  - a 500 (a change whose save failed) is one line of text;
//  - after a 200 or 201 from a change, the settings file holds the store.
#include "common/env.hpp"
#include "common/json_in.hpp"
#include "common/json_out.hpp"
#include "common/prometheus_text.hpp"
#include "pluginhelper/config/config.hpp"
#include "pluginhelper/config/config_handlers.hpp"
#include "pluginhelper/config/config_server.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "pluginhelper/config/request_body.hpp"
#include "pluginhelper/config/router.hpp"
#include "pluginhelper/config/status_page.hpp"
#include "temp_root.hpp"

#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>

namespace http = boost::beast::http;

namespace
{

void check(bool ok)
{
    if (!ok)
    {
        std::abort();
    }
}

std::string settingsFile()
{
    std::ifstream in(tg::fixedPath(tg::kItemsJsonPath), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void checkReply(const tg::Request& req, const tg::Reply& reply)
{
    switch (reply.status)
    {
        case 200:
            if (req.method == "GET" && !reply.body.empty())
            {
                const std::string* type = reply.header("Content-Type");
                check(type != nullptr);
                if (*type == tg::kHtmlContentType)
                {
                    // The status page: one whole document under its policy.
                    check(reply.header("Content-Security-Policy") != nullptr);
                    check(reply.body.starts_with("<!DOCTYPE html>"));
                    check(reply.body.ends_with("</html>\n"));
                }
                else if (*type == tg::kPrometheusTextContentType)
                {
                    check(reply.body.back() == '\n' && reply.body.find('<') == std::string::npos);
                }
                else
                {
                    // Every other GET reply is one JSON value and a line feed,
                    // with no raw '<'.
                    check(*type == tg::kJsonContentType);
                    check(reply.body.back() == '\n' && reply.body.find('<') == std::string::npos);
                    check(!tg::parseJson(reply.body).err);
                }
            }
            break;
        case 400:
            break;
        case 201:
        {
            check(req.method == "POST" && !reply.body.empty() && reply.body.back() == '\n');
            check(reply.body.find('<') == std::string::npos);
            auto parsed = tg::parseJson(reply.body);
            check(!parsed.err && parsed.value.is_object() && parsed.value.get_object().size() == 1);
            break;
        }
        case 301:
        {
            const std::string* location = reply.header("Location");
            check(location != nullptr && location->find_first_of("\r\n") == std::string::npos);
            break;
        }
        case 404:
            check(reply.body == "404 page not found\n");
            break;
        case 500:
            check((req.method == "POST" || req.method == "DELETE") && !reply.body.empty() &&
                  reply.body.find('\n') == reply.body.size() - 1);
            break;
        case 405:
            check(reply.body.empty());
            break;
        default:
            check(false);
    }
    check(reply.body.empty() || reply.header("Content-Type") != nullptr);
    if ((reply.status == 201 || (reply.status == 200 && req.method == "DELETE")))
    {
        tg::ItemStore& store = tg::itemStore();
        std::shared_lock lock(store.mutex);
        check(settingsFile() == tg::encodeItem(store.items));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::tempRoot();
    static const tg::Router router = tg::makeConfigRouter(tg::kPluginId);
    {
        tg::ItemStore& store = tg::itemStore();
        std::unique_lock lock(store.mutex);
        store.items.clear();
    }

    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty())
    {
        http::request_parser<tg::ArrivingStringBody> parser;
        parser.body_limit(std::uint64_t{tg::kBodyLimit});
        parser.header_limit(static_cast<std::uint32_t>(tg::kHeaderLimit));
        parser.eager(true);
        boost::system::error_code ec;
        while (!parser.is_done())
        {
            const std::size_t n =
                in.empty() ? 0 : parser.put(boost::asio::buffer(in.data(), in.size()), ec);
            in.remove_prefix(n);
            if (in.empty() || (ec == http::error::need_more && n == 0))
            {
                // All that the client wrote has been seen.
                if (!parser.is_done())
                {
                    ec = {};
                    parser.put_eof(ec);
                }
                break;
            }
            if (ec == http::error::need_more)
            {
                ec = {};
                continue;
            }
            if (ec)
            {
                break;
            }
        }
        if (!parser.is_header_done() || ec == http::error::body_limit)
        {
            // Answered 400, 431 or 413, or the connection ended: nothing is
            // routed.
            break;
        }
        tg::Request req;
        req.method = std::string(parser.get().method_string());
        req.target = std::string(parser.get().target());
        bool keepAlive = parser.get().keep_alive();
        if (ec)
        {
            req.bodyError = ec.message();
            keepAlive = false;
        }
        req.body = std::move(parser.get().body());
        checkReply(req, router.dispatch(req));
        if (!keepAlive)
        {
            break;
        }
    }
    return 0;
}
