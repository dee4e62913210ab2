/*
 * Searches the headers in order; the pointer returned leads into the caller's vector, so it must
 * not outlive that element.
 */
#include "common/http_header.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace tg
{

const std::string* findHeader(const std::vector<HttpHeader>& headers, std::string_view name)
{
    const auto it =
        std::find_if(headers.begin(), headers.end(),
                     [name](const HttpHeader& h) { return equalsIgnoringCase(h.name, name); });
    return it == headers.end() ? nullptr : &it->value;
}

} // namespace tg
