#pragma once
// The three ways the service builds a message from several operands.
//
//  - line style: operands joined with one space each (the caller's sink adds
//    the line end);
//  - print style: operands joined without separator, except that a space goes
//    between two neighbouring operands neither of which is text;
//  - format style: fmt's "{}" templates (the caller writes them in place).
//
// Operands are written in their natural form: texts raw, errors as their
// text, integers in decimal, floating-point numbers in the shortest form that
// reads back the same (97, 100, 96.9, 1e+21), booleans as true/false.
//
// Also here: the letter-case helpers for code that does not link Beast
// (code that does uses boost::beast::iequals). Both know ASCII letters only,
// whatever the locale.

#include "common/error.hpp"

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace tg
{

// Shortest round-trip form of a double: fixed notation while the decimal
// exponent is within [-4, 21), else scientific with a signed two-digit exponent.
std::string formatFloat(double v);

// a and b equal when ASCII letters are compared without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// text with its ASCII capitals lowered.
std::string asciiLower(std::string_view text);
// An ASCII letter or digit.
inline bool isAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

namespace detail
{

struct Operand
{
    std::string text;
    bool isText;
};

template <class T> Operand operand(const T& v)
{
    using D = std::decay_t<T>;
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
    {
        return {std::string(std::string_view(v)), true};
    }
    else if constexpr (std::is_same_v<D, Error>)
    {
        return {v.text(), false};
    }
    else if constexpr (std::is_same_v<D, bool>)
    {
        return {v ? "true" : "false", false};
    }
    else if constexpr (std::is_floating_point_v<D>)
    {
        return {formatFloat(static_cast<double>(v)), false};
    }
    else
    {
        static_assert(std::is_integral_v<D>, "unsupported operand type");
        return {std::to_string(v), false};
    }
}

} // namespace detail

// Operands joined with one space each.
template <class... Args> std::string lineStyle(const Args&... args)
{
    std::string out;
    bool first = true;
    ((out += (first ? "" : " "), out += detail::operand(args).text, first = false), ...);
    return out;
}

// Operands joined without separator; a space between two non-text neighbours.
template <class... Args> std::string printStyle(const Args&... args)
{
    std::string out;
    bool prevNonText = false;
    bool first = true;
    auto add = [&](const detail::Operand& op)
    {
        if (!first && prevNonText && !op.isText)
        {
            out += ' ';
        }
        out += op.text;
        prevNonText = !op.isText;
        first = false;
    };
    (add(detail::operand(args)), ...);
    return out;
}

} // namespace tg
