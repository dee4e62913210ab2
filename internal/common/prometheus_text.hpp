#pragma once
// A writer for the Prometheus text exposition format 0.0.4: metric families,
// each a "# HELP" and a "# TYPE" line followed by its samples, one sample a
// line, the whole ending with a line feed.
//
// The caller names each family once and writes its samples right after it,
// so no family is split and none is named twice; a sample names its own
// family (a histogram's or summary's suffixes are not used here). Label
// values are escaped (backslash, quotation mark, line feed) and so is help
// text (backslash, line feed): an outside text (an error, an id) cannot
// break a line. Values are written in the shortest form that reads back the
// same: integers without a fraction, NaN and infinities as "NaN", "+Inf" and
// "-Inf".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tg
{

// The Content-Type of a reply in this format.
inline constexpr const char* kPrometheusTextContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::vector<std::pair<std::string_view, std::string>>;

class PrometheusText
{
  public:
    // type: "gauge", "counter" or "untyped".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, const MetricLabels& labels, double value);
    void sample(std::string_view name, const MetricLabels& labels, std::uint64_t value);
    void sample(std::string_view name, const MetricLabels& labels, std::int64_t value);

    [[nodiscard]] const std::string& text() const
    {
        return text_;
    }

  private:
    void head(std::string_view name, const MetricLabels& labels);

    std::string text_;
};

// The label value as written between the quotation marks.
std::string escapeLabelValue(std::string_view value);

} // namespace tg
