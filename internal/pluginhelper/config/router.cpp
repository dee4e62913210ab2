/*
 * Maps a request to a reply in a fixed order: a target whose path is not clean is redirected, then
 * the routes are searched in the order they were added, and what is left becomes 405 or 404. The
 * handler fills the same Reply object that dispatch returns, and setHeader keeps one value per
 * name.
 */
#include "pluginhelper/config/router.hpp"

#include "common/text.hpp"
#include "pluginhelper/config/messages.hpp"

namespace tg
{

// Replaces the value of a header already set under any letter case, keeping its first spelling;
// otherwise appends it.
void Reply::setHeader(const std::string& name, std::string value)
{
    for (auto& [n, v] : headers)
    {
        if (equalsIgnoringCase(n, name))
        {
            v = std::move(value);
            return;
        }
    }
    headers.push_back({name, std::move(value)});
}

const std::string* Reply::header(const std::string& name) const
{
    return findHeader(headers, name);
}

std::string cleanPath(const std::string& path)
{
    if (path.empty())
    {
        return "/";
    }
    std::vector<std::string> parts;
    std::size_t i = 0;
    // "<=" admits the empty element after a final slash, and j + 1 then ends the loop.
    // "/a//b/../c/" leaves the parts a and c and becomes "/a/c/".
    while (i <= path.size())
    {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
        {
            j = path.size();
        }
        const std::string elem = path.substr(i, j - i);
        if (elem == "..")
        {
            // A ".." at the root is dropped, so "/../a" becomes "/a".
            if (!parts.empty())
            {
                parts.pop_back();
            }
        }
        else if (!elem.empty() && elem != ".")
        {
            parts.push_back(elem);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts)
    {
        out += '/';
        out += p;
    }
    if (out.empty())
    {
        return "/";
    }
    if (path.back() == '/')
    {
        out += '/';
    }
    return out;
}

void Router::handle(std::string method, std::string path, Handler handler)
{
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

Reply Router::dispatch(const Request& req) const
{
    Reply reply;
    const auto q = req.target.find('?');
    const std::string path = req.target.substr(0, q);
    const std::string clean = cleanPath(path);
    // Comes before the route search, so an unclean path is redirected even when no route has the
    // clean one.
    if (clean != path)
    {
        reply.status = 301;
        reply.setHeader("Location", q == std::string::npos ? clean : clean + req.target.substr(q));
        return reply;
    }

    // The search goes on past a route with another method, since the same path may be registered
    // again for this one.
    bool pathKnown = false;
    for (const auto& route : routes_)
    {
        if (route.path != path)
        {
            continue;
        }
        pathKnown = true;
        if (route.method == req.method)
        {
            route.handler(reply, req);
            if (!reply.body.empty() && reply.header("Content-Type") == nullptr)
            {
                reply.setHeader("Content-Type", kTextPlain);
            }
            return reply;
        }
    }
    if (pathKnown)
    {
        reply.status = 405;
        return reply;
    }
    reply.status = 404;
    reply.setHeader("Content-Type", kTextPlain);
    reply.setHeader(kNoSniffHeader, kNoSniff);
    reply.body = kNotFoundBody;
    return reply;
}

} // namespace tg
