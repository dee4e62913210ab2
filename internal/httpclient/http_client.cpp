#include "httpclient/http_client.hpp"

#include <boost/url/parse.hpp>

#include <strings.h>

namespace tg
{
namespace
{

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

void HttpRequest::setHeader(std::string_view name, std::string value)
{
    std::erase_if(headers, [&](const HttpHeader& h) { return sameName(h.name, name); });
    headers.push_back({std::string(name), std::move(value)});
}

const std::string* HttpRequest::header(std::string_view name) const
{
    for (const auto& h : headers)
    {
        if (sameName(h.name, name))
        {
            return &h.value;
        }
    }
    return nullptr;
}

const std::string* HttpResponse::header(std::string_view name) const
{
    for (const auto& h : headers)
    {
        if (sameName(h.name, name))
        {
            return &h.value;
        }
    }
    return nullptr;
}

Result<HttpRequest> newRequest(std::string method, std::string target, std::string body,
                               bool hasBody)
{
    for (char c : target)
    {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F)
        {
            return {{}, makeError("invalid request path: byte outside printable ASCII")};
        }
    }
    if (auto r = boost::urls::parse_origin_form(target); !r)
    {
        return {{}, makeError("invalid request path: " + r.error().message())};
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
    return {std::move(req), Error()};
}

const Error& endOfStream()
{
    static const Error eof = makeError("EOF");
    return eof;
}

Result<std::string> readAll(BodyReader& body)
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
            return {std::move(out), err};
        }
        out.append(buf, n);
    }
}

} // namespace tg
