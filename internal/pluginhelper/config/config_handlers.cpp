/*
 * Answers the endpoint's requests by reading or replacing the shared item store, and ties each
 * path to its handler. A posted body goes through parseItem, must hold one section of bounded
 * size, and is merged into a copy of the store that is saved and then committed; removal does the
 * same with an empty Item. Both try the late settings load before asking whether changes are
 * refused. The server runs handlers on more than one thread, so whatever they share is reached
 * under the store's two locks or through pluginStatus().
 */
#include "pluginhelper/config/config_handlers.hpp"

#include "common/json_in.hpp"
#include "common/json_out.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "pluginhelper/config/messages.hpp"
#include "pluginhelper/config/metrics_handler.hpp"
#include "pluginhelper/config/operator_handlers.hpp"
#include "pluginhelper/config/page_handlers.hpp"
#include "status/plugin_status.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace tg
{
namespace
{

// The where text brings its own leading " in ", or is empty for the top level: a number under key
// k of section a ends the message with "as text in a.k".
Error typeError(const boost::json::value& v, std::string_view where, std::string_view wanted)
{
    std::string text = "cannot read ";
    text += jsonKindName(v);
    text += " as ";
    text += wanted;
    text += where;
    return makeError(std::move(text));
}

// The err may be the empty Error, as when a post has the wrong number of sections.
void invalidEntry(Reply& w, const Error& err)
{
    w.status = 400;
    w.body = lineStyle(kInvalidEntry, err) + "\n";
}

// The change was not saved, so it was not made: 500 with the reason as one
// line of text.
void saveFailed(Reply& w, const Error& err)
{
    std::string reason = err.text();
    // A reason of "a\nb" becomes "a b", so the only line break left is the one appended below.
    for (char& c : reason)
    {
        if (c == '\n' || c == '\r')
        {
            c = ' ';
        }
    }
    w.status = 500;
    w.setHeader("Content-Type", kTextPlain);
    w.body = reason + "\n";
}

// The settings file could not be read: no change is saved over it. 503
// with the reason as one line of text.
void changeRefused(Reply& w, const std::string& reason)
{
    w.status = 503;
    w.setHeader("Content-Type", kTextPlain);
    w.body = reason + "\n";
}

} // namespace

Result<Item> parseItem(std::string_view body)
{
    auto parsed = parseJson(body);
    if (parsed.err)
    {
        return {{}, parsed.err};
    }
    Item item;
    // A null body is an empty Item here, not an error; createItem then turns it down because it
    // has no section.
    if (parsed.value.is_null())
    {
        return {std::move(item), Error()};
    }
    const auto* top = parsed.value.if_object();
    if (top == nullptr)
    {
        return {{}, typeError(parsed.value, "", "configuration items")};
    }
    for (const auto& member : *top)
    {
        const std::string name(member.key());
        Section section;
        if (const auto* obj = member.value().if_object())
        {
            for (const auto& kv : *obj)
            {
                const auto* str = kv.value().if_string();
                // Null counts as a wrong type at this level, although a whole section may be null.
                // The first bad value ends the parse, so no partial Item is returned.
                if (str == nullptr)
                {
                    return {
                        {},
                        typeError(kv.value(), " in " + name + "." + std::string(kv.key()), "text")};
                }
                section[std::string(kv.key())] = std::string(*str);
            }
        }
        else if (!member.value().is_null())
        {
            return {{}, typeError(member.value(), " in " + name, "section")};
        }
        item[name] = std::move(section);
    }
    return {std::move(item), Error()};
}

void createItem(Reply& w, const Request& r)
{
    // Checked before parsing, because the server hands over whatever part of the body arrived
    // before the read failed.
    if (r.bodyError)
    {
        invalidEntry(w, makeError(*r.bodyError));
        return;
    }
    auto parsed = parseItem(r.body);
    if (parsed.err)
    {
        invalidEntry(w, parsed.err);
        return;
    }
    const Item& posted = parsed.value;
    // Both {} (none) and {"a":{},"b":{}} (two) are refused here, before any lock is taken.
    if (posted.size() != 1)
    {
        invalidEntry(w, Error());
        return;
    }
    // Ten keys pass, eleven are refused.
    if (posted.begin()->second.size() > kMaxKeysPerSection)
    {
        w.status = 400;
        w.body = std::string(kTooManyKeys) + "\n";
        return;
    }
    Error saveErr;
    {
        // The change lock keeps other changes out; the store lock, which
        // every settings refresh needs, is held only to copy and to commit,
        // never across the save's file sync or a log line.
        std::lock_guard<std::mutex> change(itemStore().changeMutex);
        // Must come before the copy below: sections loaded here become part of it, so the save
        // keeps them.
        loadLateSettingsLocked(true);
        if (const std::string refused = changeRefusedLocked(); !refused.empty())
        {
            // Saving now would write over settings that were never read.
            changeRefused(w, refused);
            return;
        }
        // No other change can run between this copy and the commit, so of two posts arriving
        // together the second builds on the first's result.
        Item next;
        {
            std::shared_lock lock(itemStore().mutex);
            next = itemStore().items;
        }
        // The section is replaced, not merged: with k1 and k2 stored, posting only k1 drops k2.
        next[posted.begin()->first] = posted.begin()->second;
        // Printed before the save, so this line alone does not prove that the change was stored.
        printLine(lineStyle(kSaveEntries));
        saveErr = saveItemsJsonFile(next);
        if (!saveErr)
        {
            commitLocked(std::move(next));
        }
    }
    if (saveErr)
    {
        saveFailed(w, saveErr);
        return;
    }
    w.status = 201;
    // Echoes only the posted section, masked; the store received the values as posted.
    w.body = encodeItem(maskedCopy(posted)) + "\n";
    pluginStatus().set(std::string(kConfigChanged));
}

// Nothing checks for an empty store, so a repeated delete saves again and is answered in the same
// way.
void deleteItem(Reply& w, const Request& /*r*/)
{
    Error saveErr;
    {
        std::lock_guard<std::mutex> change(itemStore().changeMutex);
        loadLateSettingsLocked(true);
        if (const std::string refused = changeRefusedLocked(); !refused.empty())
        {
            changeRefused(w, refused);
            return;
        }
        printLine(lineStyle(kRemoveEntries));
        // Saving the empty store also drops a late load still pending: the
        // user removed every setting, a late settings file is not wanted.
        saveErr = saveItemsJsonFile(Item());
        if (!saveErr)
        {
            commitLocked(Item());
        }
    }
    if (saveErr)
    {
        saveFailed(w, saveErr);
        return;
    }
    w.status = 200;
    pluginStatus().set(kInitialPluginStatus);
}

void getAllItems(Reply& w, const Request& /*r*/)
{
    w.setHeader("Content-Type", kJsonContentType);
    ItemStore& store = itemStore();
    // Held until the body is built, so a commit cannot alter the items while they are copied.
    std::shared_lock lock(store.mutex);
    w.status = 200;
    w.body = encodeItem(maskedCopy(store.items)) + "\n";
}

void getStatus(Reply& w, const Request& /*r*/)
{
    const std::string status = pluginStatus().replaceQuotesAndGet();
    // Built without escaping on purpose: the status is read back as JSON text.
    const std::string text = statusObjectText(status);
    printLine(lineStyle(kStatusLine, text));

    std::optional<std::map<std::string, std::string>> result;
    auto parsed = parseJson(text);
    if (parsed.err)
    {
        // A status that breaks the JSON text is logged and leaves result unset, so the client
        // still gets 200, with null as the body.
        printLine(parsed.err.text());
    }
    else if (const auto* obj = parsed.value.if_object())
    {
        std::map<std::string, std::string> m;
        // One member that is not a string discards the whole map: {"PluginStatus":"x","n":1} is
        // answered with null.
        bool allStrings = true;
        for (const auto& kv : *obj)
        {
            const auto* str = kv.value().if_string();
            allStrings = allStrings && str != nullptr;
            if (str != nullptr)
            {
                m[std::string(kv.key())] = std::string(*str);
            }
        }
        if (allStrings)
        {
            result = std::move(m);
        }
    }
    w.setHeader("Content-Type", kJsonContentType);
    w.status = 200;
    w.body = (result ? encodeStringMap(*result) : std::string("null")) + "\n";
}

Router makeConfigRouter(const std::string& pluginId)
{
    // Joined without a separator, so id 7 gives paths that start with "Plugin.Integrated.7" after
    // the plugins directory; the bare prefix serves the status page.
    const std::string prefix = kEndpointPrefix + pluginId;
    Router router;
    router.handle("POST", prefix + kConfigRoute, createItem);
    router.handle("DELETE", prefix + kConfigRoute, deleteItem);
    router.handle("GET", prefix + kConfigRoute, getAllItems);
    router.handle("GET", prefix + kStatusRoute, getStatus);
    router.handle("GET", prefix + "/health", getHealth);
    router.handle("GET", prefix + "/shutdowns", getShutdowns);
    router.handle("GET", prefix + "/metrics", getMetrics);
    router.handle("GET", prefix + "/history", getHistory);
    router.handle("GET", prefix, getStatusPage);
    return router;
}

} // namespace tg
