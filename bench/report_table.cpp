/*
 * Collects rows and section titles in order and turns them into one text table at the end.
 * Rendering goes over the lines twice, first for the column widths and then for the text. The goal
 * helpers supply the verdicts that callers put in the note column.
 */
#include "report_table.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

namespace tg::bench
{

void Table::section(std::string title)
{
    lines_.push_back(Line{true, Row{std::move(title), {}, {}, {}}});
}

void Table::add(Row row)
{
    lines_.push_back(Line{false, std::move(row)});
}

std::string Table::render() const
{
    std::array<std::size_t, 3> w{std::string("Figure").size(), std::string("Measured").size(),
                                 std::string("Goal").size()};
    for (const auto& l : lines_)
    {
        // Section titles span the table, so they do not widen the first column.
        if (!l.isSection)
        {
            w[0] = std::max(w[0], l.row.figure.size());
            w[1] = std::max(w[1], l.row.measured.size());
            w[2] = std::max(w[2], l.row.goal.size());
        }
    }
    // n must not be below the size of s, or the unsigned difference wraps; the widths taken above
    // ensure it.
    auto pad = [](const std::string& s, std::size_t n)
    { return s + std::string(n - s.size(), ' '); };
    auto cells = [&](const Row& r)
    {
        return pad(r.figure, w[0]) + " | " + pad(r.measured, w[1]) + " | " + pad(r.goal, w[2]) +
               " | " + r.note + "\n";
    };
    // 9 is the three " | " separators; 30 is a fixed allowance for the unmeasured note column.
    const std::string rule = std::string(w[0] + w[1] + w[2] + 9 + 30, '-') + "\n";
    std::string out = cells(Row{"Figure", "Measured", "Goal", "Note"}) + rule;
    for (const auto& l : lines_)
    {
        out += l.isSection ? "[" + l.row.figure + "]\n" : cells(l.row);
    }
    return out + rule;
}

std::string fmtText(const char* format, ...)
{
    // Longer results are cut to 511 characters.
    std::array<char, 512> buf{};
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    va_end(ap);
    return buf.data();
}

// 10 against a goal of 8 gives "MISSED by 25%".
std::string atMost(double value, double goal)
{
    if (value <= goal)
    {
        return "met";
    }
    return fmtText("MISSED by %.0f%%", (value / goal - 1) * 100);
}

// 40000 against a goal of 50000 gives "MISSED by 20%".
std::string atLeast(double value, double goal)
{
    if (value >= goal)
    {
        return "met";
    }
    return fmtText("MISSED by %.0f%%", (1 - value / goal) * 100);
}

} // namespace tg::bench
