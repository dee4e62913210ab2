#include "common/json_in.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

namespace tg
{

std::string sanitizeUtf8(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n)
    {
        const auto b0 = static_cast<unsigned char>(in[i]);
        if (b0 < 0x80)
        {
            // Copy the ASCII run at once.
            std::size_t j = i + 1;
            while (j < n && static_cast<unsigned char>(in[j]) < 0x80)
            {
                ++j;
            }
            out.append(in.data() + i, j - i);
            i = j;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF)
        {
            len = 2;
        }
        else if (b0 >= 0xE0 && b0 <= 0xEF)
        {
            len = 3;
            if (b0 == 0xE0)
            {
                lo = 0xA0;
            }
            else if (b0 == 0xED)
            {
                hi = 0x9F; // no surrogates
            }
        }
        else if (b0 >= 0xF0 && b0 <= 0xF4)
        {
            len = 4;
            if (b0 == 0xF0)
            {
                lo = 0x90;
            }
            else if (b0 == 0xF4)
            {
                hi = 0x8F;
            }
        }
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k)
        {
            const auto b = static_cast<unsigned char>(in[i + k]);
            const unsigned char l = (k == 1) ? lo : 0x80;
            const unsigned char h = (k == 1) ? hi : 0xBF;
            ok = b >= l && b <= h;
        }
        if (ok)
        {
            out.append(in.data() + i, len);
            i += len;
        }
        else
        {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

Result<boost::json::value> parseJson(std::string_view text)
{
    const std::string clean = sanitizeUtf8(text);
    boost::json::parse_options opts;
    opts.max_depth = 1024;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(clean, ec, {}, opts);
    if (ec)
    {
        return {boost::json::value(), makeError(ec.message())};
    }
    return {std::move(v), Error()};
}

std::optional<double> numberAsDouble(const boost::json::value& v)
{
    if (v.is_double())
    {
        return v.get_double();
    }
    if (v.is_int64())
    {
        return static_cast<double>(v.get_int64());
    }
    if (v.is_uint64())
    {
        return static_cast<double>(v.get_uint64());
    }
    return std::nullopt;
}

} // namespace tg
