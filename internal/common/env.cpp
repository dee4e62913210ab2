/*
 * Reads the environment on each call, so results follow the variables' current values.
 */
#include "common/env.hpp"

#include <cstdlib>

namespace tg
{

std::string fixedPath(std::string_view path)
{
    const char* root = std::getenv("THERMAL_GUARD_ROOT");
    std::string out = (root != nullptr) ? root : "";
    // The path brings its own slash: root "/tmp/x/" with "/run" gives "/tmp/x/run".
    while (!out.empty() && out.back() == '/')
    {
        out.pop_back();
    }
    out += path;
    return out;
}

std::string caFile()
{
    const char* f = std::getenv("THERMAL_GUARD_CA_FILE");
    return (f != nullptr && *f != '\0') ? std::string(f) : std::string(kDefaultCaFile);
}

} // namespace tg
