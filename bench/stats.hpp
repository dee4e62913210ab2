#pragma once
// Order statistics of a set of timings: count, median and 99th percentile
// (nearest rank). An empty set yields zeros.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tg::bench
{

struct Summary
{
    std::size_t count = 0;
    double median = 0;
    double p99 = 0;
};

inline double percentile(std::vector<double>& sorted, double p)
{
    if (sorted.empty())
    {
        return 0;
    }
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

inline Summary summarize(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return Summary{values.size(), percentile(values, 50), percentile(values, 99)};
}

} // namespace tg::bench
