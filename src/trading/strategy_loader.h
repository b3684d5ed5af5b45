// The strategy catalogue: the strategies installed on this machine, in the directory
// `strategies` under the data root. Built-in ones lie in `strategies/_builtin/<key>/`, user
// ones in `strategies/<key>/`; a directory counts only when it holds `strategy.py`. The server
// only reads the catalogue. Stateless (every call reads the disk); any thread may call.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::trading::strategy_loader {

// Entries {key, is_builtin, ...meta.json fields}: built-in first, then user strategies, each
// group sorted by key. Throws std::filesystem::filesystem_error when the catalogue cannot be listed.
std::vector<Json> list_strategies();

// The user strategy's directory when it exists, else the built-in one. Nothing for a key that
// is not a single plain directory name (a key never reaches outside the catalogue).
std::optional<std::filesystem::path> strategy_dir(std::string_view key);

struct VersionRead {
  std::optional<std::string> version;  // the trimmed `version` of meta.json, when there is one
  std::string error;                   // why there is none
};
VersionRead read_current_version(std::string_view key);

// The strategy's current version, or nothing (missing, unreadable or empty).
std::optional<std::string> current_version(std::string_view key);

}  // namespace kovra::trading::strategy_loader
