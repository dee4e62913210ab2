// The JSON output form: configuration items and single strings built from
// the input are encoded, must contain none of the bytes the form escapes
// (<, >, &, U+2028, U+2029, control bytes), and must read back equal to what
// went in once invalid UTF-8 is replaced the way the reader replaces it.
#include "common/item.hpp"
#include "common/json_in.hpp"
#include "common/json_out.hpp"
#include "common/utf8.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

void check(bool ok)
{
    if (!ok)
    {
        std::abort();
    }
}

void checkEscaped(std::string_view out)
{
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const auto b = static_cast<unsigned char>(out[i]);
        check(b >= 0x20 && b != '<' && b != '>' && b != '&');
        check(!(b == 0xE2 && i + 2 < out.size() && out[i + 1] == '\x80' &&
                (out[i + 2] == '\xA8' || out[i + 2] == '\xA9')));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A single string first: the whole input.
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string encoded = tg::jsonString(raw);
    checkEscaped(encoded);
    auto back = tg::parseJson(encoded);
    check(!back.err && back.value.is_string());
    check(back.value.get_string() == tg::sanitizeUtf8(raw));

    // Then the same bytes as sections of keys and values.
    FuzzedDataProvider fdp(data, size);
    tg::Item item;
    tg::Item want; // later duplicates after cleaning replace earlier ones, as in the reader
    const auto sections = fdp.ConsumeIntegralInRange<int>(0, 4);
    for (int s = 0; s < sections; ++s)
    {
        const std::string name = fdp.ConsumeRandomLengthString(32);
        const auto keys = fdp.ConsumeIntegralInRange<int>(0, 4);
        for (int k = 0; k < keys; ++k)
        {
            const std::string key = fdp.ConsumeRandomLengthString(32);
            item[name][key] = fdp.ConsumeRandomLengthString(64);
        }
        item.try_emplace(name);
    }
    for (const auto& [name, section] : item)
    {
        tg::Section clean;
        for (const auto& [key, value] : section)
        {
            clean[tg::sanitizeUtf8(key)] = tg::sanitizeUtf8(value);
        }
        want[tg::sanitizeUtf8(name)] = std::move(clean);
    }
    const std::string out = tg::encodeItem(item);
    checkEscaped(out);
    auto parsed = tg::parseJson(out);
    check(!parsed.err && parsed.value.is_object());
    tg::Item got;
    for (const auto& member : parsed.value.get_object())
    {
        check(member.value().is_object());
        tg::Section& section = got[std::string(member.key())];
        for (const auto& kv : member.value().get_object())
        {
            check(kv.value().is_string());
            section[std::string(kv.key())] = std::string(kv.value().get_string());
        }
    }
    check(got == want);
    return 0;
}
