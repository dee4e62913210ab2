// Sensor event data decoding: any bytes give either a path or a message,
// never both, and never a crash.
#include "protection/event_data.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const tg::DecodedEvent d =
        tg::decodeEventData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (d.path && !d.message.empty())
    {
        std::abort();
    }
    return 0;
}
