/*
 * Folds each event line into a running 64-bit hash, so two runs can be compared without storing
 * either; the text itself is kept only on request.
 */
#include "trace.hpp"

#include <fmt/format.h>

namespace tg::sim
{

std::string secondsText(TimePoint at)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

void Trace::add(TimePoint at, const std::string& what)
{
    const std::string line = fmt::format("{:>10} {}", secondsText(at), what);
    for (const char c : line)
    {
        hash_ ^= static_cast<unsigned char>(c);
        hash_ *= 1099511628211ULL;
    }
    // The newline goes in too, so where one line ends counts as well.
    hash_ ^= '\n';
    hash_ *= 1099511628211ULL;
    ++count_;
    if (keep_)
    {
        lines_.push_back(line);
    }
}

std::string Trace::digest() const
{
    return fmt::format("{:016x}", hash_);
}

} // namespace tg::sim
