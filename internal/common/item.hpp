#pragma once
// Configuration items: section name -> key -> value, all texts, ordered by
// byte value (std::string compares as unsigned char), which is the order in
// which the service writes them.

#include <map>
#include <string>

namespace tg
{

using Section = std::map<std::string, std::string>;
using Item = std::map<std::string, Section>;

} // namespace tg
