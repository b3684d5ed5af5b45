// The project catalogue: the naming of project directories under the user's `projects`
// directory (one per stock, sector, theme, strategy, reflection), project keys, the metadata
// file `_project.json` (schema 1), summaries, listing, ensure-on-demand and rename, and the
// stock-name lookup in the cloud. Metadata and files have no lock: whole-file writes, the last
// writer wins. The stock-name memory is shared by all threads (guarded inside). Any thread may
// call; the path functions resolve the caller's user and mode.
#pragma once

#include "core/files.h"
#include "core/json.h"
#include "workspace/outcome.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::workspace {

namespace fs = std::filesystem;

inline constexpr const char* kMetaFileName = "_project.json";
inline constexpr const char* kPlanFileName = "交易计划.md";
inline constexpr int kMetaSchemaVersion = 1;

// "【已结】", "【已结案】", "【已关闭】": a directory so named is a closed project.
bool has_closed_prefix(std::string_view name);
std::string strip_closed_prefix(std::string_view name);

// stocks, sectors, themes, strategies, reflections, _unclassified — in listing order.
const std::vector<std::string>& type_dirs();
// "stock" -> "stocks", ...; also accepts "_unclassified" and the directory names themselves.
std::optional<std::string> type_dir_for(std::string_view type);
// "stocks" -> "stock", ...
std::string type_for_dir(std::string_view type_dir);

// Letters, digits, "._-", CJK ideographs, "【】()": the names this catalogue creates.
bool matches_dirname_pattern(std::string_view name);
// A stock code typed bare, such as 00700.HK or AAPL.US (case-insensitive).
bool is_bare_stock_code(std::string_view name);

struct ProjectRef {
  std::string type_dir;
  std::string dirname;
  fs::path dir;
  std::string key() const { return type_dir + "/" + dirname; }
};
// A project key "<type dir>/<dir name>", or nullopt when invalid or outside `projects`.
std::optional<ProjectRef> parse_project_key(std::string_view key);

// Metadata derived from the directory name alone (for hand-made directories).
Json default_meta(std::string_view type_dir, std::string_view dirname);

struct MetaLoad {
  Json meta;                         // what the caller should use (the file, or defaults)
  FileState state = FileState::ok;   // of _project.json as found on disk
};
// Reads the metadata; a missing file is generated and written (when `persist`); a damaged one
// is never overwritten — the defaults are used in memory only.
MetaLoad load_meta(const fs::path& dir, std::string_view type_dir, std::string_view dirname,
                   bool persist = true);
// Sets updated_at to now and writes the whole file.
Status save_meta(const fs::path& dir, Json meta);
// After a file change made through the system: move updated_at, never over a damaged file.
void touch_meta(const fs::path& dir, std::string_view type_dir, std::string_view dirname,
                const char* failure_log_format);

Json build_summary(const ProjectRef& ref);

// GET /list: type filter ("all", a type, a type directory, "learning") and archived flag.
Outcome list_projects(std::string_view type, bool include_archived);

// Creates a project if needed; success data {key, created, summary}; failure {msg, code}.
Outcome ensure_project_core(std::string_view type, std::string_view name, std::string_view code = {},
                            std::string_view context = {}, std::string_view source = {});

// Renames a project directory inside its type directory; closing deletes the plan file.
Outcome rename_project(std::string_view key, std::string_view new_dirname);

// The display name of a stock from the cloud, or "" (remembered for the process when found).
std::string fetch_stock_name_from_cloud(std::string_view code);
// Forgets remembered names (tests).
void clear_stock_name_memory();

}  // namespace kovra::workspace
