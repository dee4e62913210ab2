#pragma once
// The four handlers of the configuration and status endpoint and the router
// that serves them under "/kovra/plugins/Plugin.Integrated." + plugin id:
//
//   POST   .../config  createItem   replace one posted section, save, 201
//   DELETE .../config  deleteItem   remove every section, save, 200
//   GET    .../config  getAllItems  masked copy of the whole store
//   GET    .../status  getStatus    {"PluginStatus":...} or null
//
// Post and delete hold the store's change lock from their change through
// the save: they build the new store on a copy, save the copy, and put it in
// the store only once the settings file holds it (a failed directory flush
// after the rename is a warning line, not a failure). The store lock itself
// is held only to copy and to commit, so a settings refresh never waits for
// a file sync or a log line. A failed save is answered 500 with the reason
// as one line of text and changes nothing: not the store, not the settings
// file, not the plugin status. The plugin status is set only after the
// change lock is released: no handler holds two of these locks together.
// Listing only reads: it never loads a late settings file.

#include "common/error.hpp"
#include "common/item.hpp"
#include "pluginhelper/config/messages.hpp"
#include "pluginhelper/config/router.hpp"

#include <string>
#include <string_view>

namespace tg
{

inline constexpr std::size_t kMaxKeysPerSection = 10;

// A posted body as an Item: an object whose members are objects (or null,
// a section without keys) whose members are strings.
Result<Item> parseItem(std::string_view body);

void createItem(Reply& w, const Request& r);
void deleteItem(Reply& w, const Request& r);
void getAllItems(Reply& w, const Request& r);
void getStatus(Reply& w, const Request& r);

// The four routes, in this order: POST, DELETE, GET .../config, GET .../status.
Router makeConfigRouter(const std::string& pluginId);

} // namespace tg
