/*
 * Builds requests that are fit for the request line and collects reply bodies whole, leaving the
 * transport to HttpClient implementations. newRequest passes a target through a byte check, then a
 * cheap scan, and parses it fully only when the scan cannot vouch for it. readAll drives a
 * BodyReader until endOfStream() or a failure.
 */
#include "httpclient/http_client.hpp"

#include "common/text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace tg
{

void HttpRequest::setHeader(std::string_view name, std::string value)
{
    // Erasing all matches first leaves a single value; a replaced header moves to the end of the
    // list.
    std::erase_if(headers, [&](const HttpHeader& h) { return equalsIgnoringCase(h.name, name); });
    headers.push_back({std::string(name), std::move(value)});
}

const std::string* HttpRequest::header(std::string_view name) const
{
    return findHeader(headers, name);
}

const std::string* HttpResponse::header(std::string_view name) const
{
    return findHeader(headers, name);
}

namespace
{

// A target of path and query characters that never need an escape is an
// origin-form on its face ("/" path segments, then a query after the first
// "?"): the service's own targets are, and skip the full parse.
bool plainOriginForm(std::string_view target)
{
    const auto plain = [](char c)
    {
        if (isAsciiAlnum(c))
        {
            return true;
        }
        switch (c)
        {
            case '-':
            case '.':
            case '_':
            case '~':
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '/':
            case '?':
                return true;
            default:
                return false;
        }
    };
    // False only means undecided: "/a?b=1" passes, while "/a%20b" goes to the full parse, which
    // checks the escape.
    return !target.empty() && target.front() == '/' &&
           std::all_of(target.begin(), target.end(), plain);
}

} // namespace

bool isPrintableAsciiTarget(std::string_view target)
{
    // Passes 0x21 to 0x7E. An empty target passes too; newRequest refuses it later, in the parse.
    return std::all_of(target.begin(), target.end(),
                       [](char c)
                       {
                           const auto b = static_cast<unsigned char>(c);
                           return b > 0x20 && b < 0x7F;
                       });
}

Result<HttpRequest> newRequest(std::string method, std::string target, std::string body,
                               bool hasBody)
{
    if (!isPrintableAsciiTarget(target))
    {
        return {{}, makeError("invalid request path: byte outside printable ASCII")};
    }
    if (!plainOriginForm(target))
    {
        if (auto r = boost::urls::parse_origin_form(target); !r)
        {
            return {{}, makeError("invalid request path: " + r.error().message())};
        }
    }
    if (method.empty())
    {
        return {{}, makeError("invalid request method: empty")};
    }
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.hasBody = hasBody;
    req.headers.reserve(4); // authorization, accept, content type, one more
    return {std::move(req), Error()};
}

const Error& endOfStream()
{
    // One shared object, since callers recognise the end by identity; another error with the text
    // "EOF" does not match.
    static const Error eof = makeError("EOF");
    return eof;
}

std::string bodyOverLimitText(std::size_t limit)
{
    return "read body: reply body over " + std::to_string(limit) + " bytes";
}

Result<std::string> readAll(BodyReader& body, std::size_t limit)
{
    std::string out;
    char buf[16384];
    for (;;)
    {
        auto [n, err] = body.read(buf, sizeof buf);
        if (err)
        {
            if (err == endOfStream())
            {
                return {std::move(out), Error()};
            }
            // A transport error comes with the bytes read before it, so callers must check the
            // error before using the text.
            return {std::move(out), err};
        }
        // out never exceeds limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held,
        // 2 more fit and 3 fail.
        if (n > limit - out.size())
        {
            // For UnixBody, closing an unfinished body drops its connection, so unread reply bytes
            // never reach the next exchange.
            body.close();
            return {std::string(), makeError(bodyOverLimitText(limit))};
        }
        out.append(buf, n);
    }
}

} // namespace tg
