#pragma once
// The event stream reader's throughput, taken from the JSON that the reader
// benchmark writes (--benchmark_format=json): for each input, the reader's
// MB/s and events/s beside those of the floor measured on the same input.

#include <string>
#include <vector>

namespace tg::bench
{

struct SseFigure
{
    std::string input; // "redfish_lf", ...
    double readerMBps = 0;
    double readerEventsPerSec = 0;
    double floorMBps = 0;
    double floorEventsPerSec = 0;
};

// Empty when the file cannot be read or parsed.
std::vector<SseFigure> readSseFigures(const std::string& jsonFile);

} // namespace tg::bench
