#pragma once
// A header field as the service's HTTP code keeps it (name and value, in the
// order received or set), and the one lookup of a header by name: names are
// compared without regard to ASCII letter case, as HTTP wants.

#include <string>
#include <string_view>
#include <vector>

namespace tg
{

struct HttpHeader
{
    std::string name;
    std::string value;
};

// The value of the first header named name, or nullptr.
const std::string* findHeader(const std::vector<HttpHeader>& headers, std::string_view name);

} // namespace tg
