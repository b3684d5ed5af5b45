/*
 * Reads the per-user watchlist files and filters their entries. read_watchlist_document is the one
 * place that tells a missing file, which becomes an empty document, from an unreadable one, which
 * becomes nullopt after a warning. The two items readers unwrap its "items" list. load_codes and
 * load_items call them on the resolved user's path and keep only the entries that entry_is_active
 * accepts. Nullopt passes through every layer unchanged, so a caller can refuse to act on a
 * damaged file instead of mistaking it for an empty list.
 */
#include "workspace/watchlist.h"

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra::workspace {

std::optional<Json> read_watchlist_document(const std::filesystem::path& path, WatchlistKind kind) {
  // The tag picks both the logger and the prefix of each warning, so stock and sector problems are
  // logged apart.
  const std::string tag = kind == WatchlistKind::stocks ? "watchlist" : "sector_watchlist";
  JsonFile file = read_json_file(path);
  if (file.state == FileState::missing) return Json{{"items", Json::array()}};
  if (file.state == FileState::damaged) {
    log::get(tag)->warn("[{}] {} 损坏 ({}) — 按不可判处理, 不会用空列表覆盖", tag, path.string(),
                        file.error);
    return std::nullopt;
  }
  const Json& doc = file.value;
  // A file that parses still counts as unreadable unless its top level is an object whose "items"
  // is an array; for example {"items": {}} or a bare list both give nullopt.
  if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array()) {
    log::get(tag)->warn("[{}] {} 结构非法 — 按不可判处理, 不会用空列表覆盖", tag, path.string());
    return std::nullopt;
  }
  return std::move(file.value);
}

std::optional<Json> read_watchlist_items(const std::filesystem::path& path) {
  auto doc = read_watchlist_document(path, WatchlistKind::stocks);
  if (!doc) return std::nullopt;
  return std::move((*doc)["items"]);
}

std::optional<Json> read_sector_watchlist_items(const std::filesystem::path& path) {
  auto doc = read_watchlist_document(path, WatchlistKind::sectors);
  if (!doc) return std::nullopt;
  return std::move((*doc)["items"]);
}

bool entry_is_active(const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("is_active");
  return it == entry.end() || json_truthy(*it);
}

std::optional<std::vector<std::string>> load_codes(std::string_view user_id, std::string_view mode) {
  auto items = read_watchlist_items(paths::watchlist_path(user_id, mode));
  if (!items) return std::nullopt;
  std::vector<std::string> codes;
  for (const auto& entry : *items) {
    if (!entry_is_active(entry)) continue;
    std::string code = text::to_upper_ascii(json_string(entry, "stock_code"));
    if (!code.empty()) codes.push_back(std::move(code));
  }
  return codes;
}

std::optional<Json> load_items(std::string_view user_id, std::string_view mode) {
  auto items = read_sector_watchlist_items(paths::sector_watchlist_path(user_id, mode));
  if (!items) return std::nullopt;
  Json active = Json::array();
  for (auto& entry : *items)
    if (entry_is_active(entry)) active.push_back(std::move(entry));
  return active;
}

}  // namespace kovra::workspace
