#pragma once
// The configuration endpoint's fixed texts: its socket, paths and reply
// headers, the settings files, the lines it prints while it waits for the
// secure storage and loads or saves the settings, the plugin status it sets,
// and the reply bodies users read.
//
// These texts are fixed. Peers, operators' tooling and tests match them byte
// for byte, typos, doubled spaces and trailing spaces included: do not
// correct them.

#include <string>
#include <string_view>

namespace tg
{

// The endpoint's socket: directory + instance name + socket name.
inline constexpr const char* kEndpointSocketDir = "/run/sdk/apache/";
inline constexpr const char* kEndpointSocketName = "/http.socket";
// Routes: prefix + plugin id + route.
inline constexpr const char* kPluginId = "5307-aa103";
inline constexpr const char* kEndpointPrefix = "/kovra/plugins/Plugin.Integrated.";
inline constexpr const char* kConfigRoute = "/config";
inline constexpr const char* kStatusRoute = "/status";
// Reply headers.
inline constexpr const char* kJsonContentType = "application/json;charset=utf-8";
inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";
inline constexpr const char* kNoSniffHeader = "X-Content-Type-Options";
inline constexpr const char* kNoSniff = "nosniff";

// The secure storage: the settings file and the storage-ready marker.
inline constexpr const char* kItemsJsonPath = "/mnt/storage/items.json";
inline constexpr const char* kStorageReadyPath = "/mnt/storage/ready";
// What a password value is shown as.
inline constexpr const char* kMask = "*******";

// The wait for the secure storage and the load of the settings file.
inline constexpr std::string_view kStorageMarkerFound = "File found!! Exit ";
inline constexpr std::string_view kStorageMarkerMissing = "File not found!! Retry ";
inline constexpr std::string_view kStorageFound = "Plugin Secure storage found";
inline constexpr std::string_view kStorageNotFound = "Plugin Secure storage NOT FOUND!!!";
inline constexpr std::string_view kSettingsLoaded = "Successfully loaded items.json file";
inline constexpr std::string_view kSettingsFileMissing = "items.json File not found!!!";
// The masked store in its natural map form follows in line style.
inline constexpr std::string_view kLoadedEntries = " load config entries :  ";

// A settings file that could not be read or holds no settings: the path,
// the cause and what was done follow in line style.
inline constexpr std::string_view kSettingsFile = "settings file";
inline constexpr std::string_view kSettingsNotRead = "not read:";
inline constexpr std::string_view kSettingsLeftAlone =
    "- the file is left as it is and read again every 5 s; changes are refused until then";
inline constexpr std::string_view kSettingsCorrupt = "corrupt:";
inline constexpr std::string_view kSettingsNotAnObject = "the top level is not an object";
inline constexpr std::string_view kSettingsCorruptNotKept =
    "- no free name to keep it under, starting from defaults; the next change replaces it";
// The 503 reply to a change while the settings file is unreadable (one line).
inline constexpr std::string_view kChangeRefused = "settings not changed: settings file";
inline constexpr std::string_view kChangeRefusedEnd = "- try again once it can be read";

// Changes: printed before the save; the plugin status after a saved post.
inline constexpr std::string_view kSaveEntries = "Save config entries ";
inline constexpr std::string_view kRemoveEntries = "Remove config entries ";
inline constexpr std::string_view kConfigChanged = "CONFIG-CHANGED";

// A save whose new content is in place but whose directory flush failed:
// the reason follows in line style.
inline constexpr std::string_view kSavedUnsynced = "warning: settings saved, but";

// Reply bodies of a refused post: the error follows in line style, then a
// line feed; the second is the whole line.
inline constexpr std::string_view kInvalidEntry = "Invalid config entry ";
inline constexpr std::string_view kTooManyKeys = "Invalid config entry, max items exceeded";

// The status reply, built without escaping and read back as JSON, and the
// line printed with it.
inline std::string statusObjectText(std::string_view status)
{
    return "{\"PluginStatus\" : \"" + std::string(status) + "\"}";
}
inline constexpr std::string_view kStatusLine = "getStatus ";

// A path with no route.
inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

} // namespace tg
