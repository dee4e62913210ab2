#pragma once
// Names for the cases of a table test. Every case struct carries a `name`;
// CaseName gives it to INSTANTIATE_TEST_SUITE_P, so a case shows by that name
// in gtest's output, in --gtest_filter and in `ctest -N`, never by its index.
// gtest accepts only letters, digits and underscores in a name: anything
// else becomes an underscore.
//
// Failure messages print the case through the PrintTo that each table
// defines next to its case struct; printField() writes one member there.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace tg::testing
{

inline std::string caseName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name)
    {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out += keep ? c : '_';
    }
    return out.empty() ? std::string("unnamed") : out;
}

struct CaseName
{
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return caseName(info.param.name);
    }
};

// " label=value", the value as gtest prints it (texts quoted and escaped).
template <class T> void printField(std::ostream* os, std::string_view label, const T& value)
{
    *os << ' ' << label << '=' << ::testing::PrintToString(value);
}

} // namespace tg::testing
