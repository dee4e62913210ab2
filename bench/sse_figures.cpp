/*
 * Turns a benchmark report in JSON into one row per input, pairing the reader's run with the
 * floor's. An entry's name is split at its first slash into benchmark and input; a map joins the
 * entries that share an input, while a vector keeps the order in which inputs first appear.
 * Entries without a usable name are skipped and do not fail the report.
 */
#include "sse_figures.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

namespace tg::bench
{

std::vector<SseFigure> readSseFigures(const std::string& jsonFile)
{
    std::ifstream in(jsonFile);
    std::ostringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(text.str(), ec);
    // A file that cannot be opened leaves the text empty, which does not parse, so it ends here
    // too.
    if (ec || !doc.is_object())
    {
        return {};
    }
    const auto* list = doc.as_object().if_contains("benchmarks");
    if (list == nullptr || !list->is_array())
    {
        return {};
    }
    std::map<std::string, SseFigure> byInput;
    std::vector<std::string> order;
    for (const auto& b : list->as_array())
    {
        if (!b.is_object())
        {
            continue;
        }
        const auto& o = b.as_object();
        const auto* name = o.if_contains("name");
        if (name == nullptr || !name->is_string())
        {
            continue;
        }
        const std::string full(name->as_string());
        // "readerBench/redfish_lf" gives kind "readerBench" and input "redfish_lf".
        const auto slash = full.find('/');
        if (slash == std::string::npos)
        {
            continue;
        }
        const std::string kind = full.substr(0, slash);
        const std::string input = full.substr(slash + 1);
        auto number = [&o](const char* key)
        {
            const auto* v = o.if_contains(key);
            return v != nullptr && v->is_number() ? v->to_number<double>() : 0.0;
        };
        // The row is made before the kind is checked, so an input seen only under another
        // benchmark still yields a row of zeros.
        if (!byInput.contains(input))
        {
            order.push_back(input);
            byInput[input].input = input;
        }
        auto& f = byInput[input];
        const double mbps = number("bytes_per_second") / 1e6;
        const double eps = number("events/s");
        if (kind == "readerBench")
        {
            f.readerMBps = mbps;
            f.readerEventsPerSec = eps;
        }
        else if (kind == "floorBench")
        {
            f.floorMBps = mbps;
            f.floorEventsPerSec = eps;
        }
    }
    std::vector<SseFigure> out;
    for (const auto& i : order)
    {
        out.push_back(byInput[i]);
    }
    return out;
}

} // namespace tg::bench
