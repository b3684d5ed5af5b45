/*
 * Reads the strategy catalogue from disk on each call. strategy_keys_in scans one directory for
 * subdirectories holding strategy.py, entry_for merges each one's meta.json into an entry, and
 * list_strategies lists the built-in directory before the user root. strategy_dir resolves a key
 * to the user directory when it exists, else the built-in path, and read_current_version reads
 * that directory's meta.json for a version.
 */
#include "trading/strategy_loader.h"

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

#include <algorithm>

namespace kovra::trading::strategy_loader {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBuiltinDir = "_builtin";

auto logger() { return log::get("strategy_loader"); }

// A leading dot covers "." and ".." and hidden names; separators, colons and control characters
// are refused so root / key stays one level inside the root.
bool is_safe_key(std::string_view key) {
  if (key.empty() || key == "." || key == ".." || key.front() == '.') return false;
  for (unsigned char c : key) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20) return false;
  }
  return true;
}

// Strategy directories directly under `dir`, sorted by name.
std::vector<std::string> strategy_keys_in(const fs::path& dir) {
  std::vector<std::string> keys;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return keys;
  // The iterator takes no error code, so an unreadable directory throws filesystem_error;
  // per-entry checks use ec and skip instead.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // _builtin is skipped so the scan of the root does not list the built-in directory as a user
    // strategy.
    if (name.empty() || name.front() == '.' || name == kBuiltinDir) continue;
    if (!entry.is_directory(ec)) continue;
    if (!fs::is_regular_file(entry.path() / "strategy.py", ec)) continue;
    keys.push_back(std::move(name));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

Json entry_for(const fs::path& dir, const std::string& key, bool builtin) {
  Json entry = Json::object();
  entry["key"] = key;
  entry["is_builtin"] = builtin;
  fs::path meta = dir / "meta.json";
  JsonFile file = read_json_file(meta);
  // A missing meta.json is no error and leaves only key and is_builtin; meta fields are copied
  // over these, so a meta field of the same name replaces them.
  if (file.state == FileState::damaged || (file.ok() && !file.value.is_object())) {
    logger()->warn("[strategy_loader] 读 meta.json 失败 {}: {}", meta.string(),
                   file.ok() ? "not an object" : file.error);
  } else if (file.ok()) {
    for (auto it = file.value.begin(); it != file.value.end(); ++it) entry[it.key()] = it.value();
  }
  return entry;
}

}  // namespace

std::vector<Json> list_strategies() {
  const fs::path root = paths::builtin_strategies_root();
  std::vector<Json> out;
  for (const auto& key : strategy_keys_in(root / kBuiltinDir))
    out.push_back(entry_for(root / kBuiltinDir / key, key, true));
  for (const auto& key : strategy_keys_in(root)) out.push_back(entry_for(root / key, key, false));
  return out;
}

std::optional<fs::path> strategy_dir(std::string_view key) {
  if (!is_safe_key(key)) return std::nullopt;
  const fs::path root = paths::builtin_strategies_root();
  std::error_code ec;
  fs::path user = root / std::string(key);
  if (fs::is_directory(user, ec)) return user;
  // The built-in path is returned without checking that it exists.
  return root / kBuiltinDir / std::string(key);
}

VersionRead read_current_version(std::string_view key) {
  auto dir = strategy_dir(text::trim(key));
  if (!dir) return {std::nullopt, "策略 key 非法"};
  fs::path meta = *dir / "meta.json";
  JsonFile file = read_json_file(meta);
  if (file.state == FileState::missing) return {std::nullopt, "meta.json 不存在"};
  if (file.state == FileState::damaged || !file.value.is_object()) {
    std::string error = file.ok() ? "not an object" : file.error;
    logger()->warn("[strategy_loader] _current_version 读 meta 失败 {}: {}", meta.string(), error);
    return {std::nullopt, error};
  }
  auto it = file.value.find("version");
  std::string version;
  if (it != file.value.end() && it->is_string()) version = text::trim(it->get<std::string>());
  else if (it != file.value.end() && it->is_number()) version = dump_json(*it);
  if (version.empty()) return {std::nullopt, "meta.json 没写 version"};
  return {version, ""};
}

std::optional<std::string> current_version(std::string_view key) {
  return read_current_version(key).version;
}

}  // namespace kovra::trading::strategy_loader
