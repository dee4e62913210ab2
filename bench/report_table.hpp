#pragma once
// The one table the benchmark run prints: a row per figure with what was
// measured, the goal beside it and a short note (met, missed by how much,
// or how the figure was taken). Columns are as wide as their widest cell.

#include <string>
#include <vector>

namespace tg::bench
{

struct Row
{
    std::string figure;
    std::string measured;
    std::string goal;
    std::string note;
};

class Table
{
  public:
    void section(std::string title);
    void add(Row row);
    [[nodiscard]] std::string render() const;

  private:
    struct Line
    {
        bool isSection = false;
        Row row;
    };
    std::vector<Line> lines_;
};

// printf-style formatting into a std::string.
std::string fmtText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "met" or "missed by X%" for a figure that should stay at or below a goal.
std::string atMost(double value, double goal);
// The same for a figure that should reach at least the goal.
std::string atLeast(double value, double goal);

} // namespace tg::bench
