// The user's stock watchlist (watchlist.json) and sector/concept watchlist
// (sector_watchlist.json), one pair per user and mode under the mode's data directory. The
// files are small JSON documents {"items": [...]} read whole and written whole (atomically);
// there is no lock, so of two simultaneous changes the later write wins. A file that does not
// parse, or whose top level is not an object with an "items" list, is unreadable: readers
// answer "nothing" (never an empty list) and no route ever writes over it.
// Stateless functions; any thread may call.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::workspace {

inline constexpr const char* kWatchlistDamaged = "自选股读取失败, 文件损坏, 拒绝覆盖";
inline constexpr const char* kSectorWatchlistDamaged = "自选板块读取失败, 文件损坏, 拒绝覆盖";

enum class WatchlistKind { stocks, sectors };

// The whole document of a watchlist file, other top-level keys kept as found: {"items": []}
// when the file does not exist, nullopt (after logging why) when it exists but is unreadable.
std::optional<Json> read_watchlist_document(const std::filesystem::path& path, WatchlistKind kind);

// The "items" list of a stock watchlist file: an empty list when the file does not exist,
// nullopt (after logging why) when it exists but is unreadable.
std::optional<Json> read_watchlist_items(const std::filesystem::path& path);
// The same for a sector watchlist file.
std::optional<Json> read_sector_watchlist_items(const std::filesystem::path& path);

// Upper-case codes of the active stock entries, in file order; nullopt when the file is
// unreadable (callers must not take that for an empty watchlist). Throws NoUserError when no
// user can be resolved.
std::optional<std::vector<std::string>> load_codes(std::string_view user_id = {},
                                                   std::string_view mode = {});

// The active sector entries as stored, in file order; nullopt when the file is unreadable.
// Throws NoUserError when no user can be resolved.
std::optional<Json> load_items(std::string_view user_id = {}, std::string_view mode = {});

// Whether an entry shows: a missing "is_active" counts as true, any other value by its truth
// (json_truthy).
bool entry_is_active(const Json& entry);

}  // namespace kovra::workspace
