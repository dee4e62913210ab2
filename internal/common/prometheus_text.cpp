/*
 * Builds the metrics text by appending to one string, text_. family() writes the two comment
 * lines; each sample() has head() write the name and labels, then adds the value and a line feed.
 * Only help text and label values pass through escape(), so metric names, types and label names
 * must already be well formed.
 */
#include "common/prometheus_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tg
{
namespace
{

// Backslash and line feed escaped, and the quotation mark when quotes is set.
std::string escape(std::string_view text, bool quotes)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        if (c == '\\')
        {
            out += "\\\\";
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else if (c == '"' && quotes)
        {
            out += "\\\"";
        }
        else
        {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string escapeLabelValue(std::string_view value)
{
    return escape(value, true);
}

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help)
{
    text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape(help, false), name, type);
}

void PrometheusText::head(std::string_view name, const MetricLabels& labels)
{
    text_ += name;
    // Without labels the braces are left out, as in "up 1"; two labels give name{a="x",b="y"}. The
    // space that parts name and value follows in both cases.
    if (!labels.empty())
    {
        text_ += '{';
        bool first = true;
        for (const auto& [label, value] : labels)
        {
            if (!first)
            {
                text_ += ',';
            }
            first = false;
            text_ += label;
            text_ += "=\"";
            text_ += escapeLabelValue(value);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
}

void PrometheusText::sample(std::string_view name, const MetricLabels& labels, double value)
{
    head(name, labels);
    // fmt would write "nan" and "inf", which are not the format's spellings, so these values are
    // handled before it.
    if (std::isnan(value))
    {
        text_ += "NaN";
    }
    else if (std::isinf(value))
    {
        text_ += value > 0 ? "+Inf" : "-Inf";
    }
    else
    {
        text_ += fmt::format("{}", value);
    }
    text_ += '\n';
}

// Integers stay integers here: passing through double would round counts above 2^53, turning
// 9007199254740993 into 9007199254740992.
void PrometheusText::sample(std::string_view name, const MetricLabels& labels, std::uint64_t value)
{
    head(name, labels);
    text_ += std::to_string(value);
    text_ += '\n';
}

void PrometheusText::sample(std::string_view name, const MetricLabels& labels, std::int64_t value)
{
    head(name, labels);
    text_ += std::to_string(value);
    text_ += '\n';
}

} // namespace tg
