// Loading the settings file: the input is the file's content, loaded into a
// store that already holds one section. Checked:
//  - the load answers true for any content of an existing file;
//  - each section in the file replaces the stored one whole, the others stay;
//  - saving the loaded store and loading that file into an empty store gives
//    the same store back.
#include "common/env.hpp"
#include "common/item.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "temp_root.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>

namespace
{

void check(bool ok)
{
    if (!ok)
    {
        std::abort();
    }
}

const tg::Item kPreset = {{"Preset", {{"Threshold", "92"}, {"BmcPassword", "secret"}}}};

tg::Item storeCopy()
{
    tg::ItemStore& store = tg::itemStore();
    std::shared_lock lock(store.mutex);
    return store.items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::tempRoot();
    const std::string path = tg::fixedPath(tg::kItemsJsonPath);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    tg::ItemStore& store = tg::itemStore();
    {
        std::unique_lock lock(store.mutex);
        store.items = kPreset;
    }
    check(tg::loadItemsJsonFile(path));
    const tg::Item loaded = storeCopy();

    tg::Item fromFile;
    const bool merged = tg::mergeItemsJson(text, fromFile);
    check(merged || fromFile.empty());
    tg::Item want = kPreset;
    for (auto& [name, section] : fromFile)
    {
        want[name] = section;
    }
    check(loaded == want);

    {
        std::unique_lock lock(store.mutex);
        check(!tg::saveItemsJsonFile(store.items));
        store.items.clear();
    }
    check(tg::loadItemsJsonFile(path));
    check(storeCopy() == loaded);
    return 0;
}
