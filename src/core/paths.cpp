/*
 * Builds every path under the hidden data folder in the home directory. Directory functions go
 * through ensure_dir, so each call creates the folder on demand; file functions create only their
 * parent. Per-user paths resolve the user, and the mode, through identity on every call, nesting
 * as users/<user>/<mode>/data, so they throw NoUserError when no user is found. read_settings_file
 * turns every damaged settings.json into an empty object with a warning.
 */
#include "core/paths.h"

#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

#include <cstdlib>

namespace kovra::paths {

namespace {

constexpr const char* kRootName = ".kovra-trade-hk";

// Errors are ignored and the path is returned either way; a failure shows up when a file under it
// is opened.
fs::path ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // another thread creating it at the same moment is fine
  return dir;
}

}  // namespace

// Tried in order: a non-empty KOVRA_HOME, the system's home folder, then the current directory.
fs::path home_dir() {
  // KOVRA_HOME stands in for the home folder: tests give each server a home of its own, also
  // to a Windows build run under Wine, which hides HOME from the programs it runs.
  if (const char* home = std::getenv("KOVRA_HOME"); home && *home) return fs::path(home);
  if (auto home = platform::system_home_dir()) return *home;
  return fs::current_path();
}

fs::path root_shared() { return ensure_dir(home_dir() / kRootName); }
fs::path auth_token_path() { return root_shared() / "auth_token"; }
fs::path settings_path() { return root_shared() / "settings.json"; }
// Same place as settings_path, but the root is not created.
fs::path settings_path_to_read() { return home_dir() / kRootName / "settings.json"; }
fs::path trade_calendar_path() { return root_shared() / "trade_calendar.json"; }
fs::path stock_names_cache_path() { return ensure_dir(root_shared() / "cache") / "stock_names.json"; }
fs::path update_staging_root() { return ensure_dir(root_shared() / "update_staging"); }
// Lies under the "ibkr" account's folder, which this call creates.
fs::path ibkr_status_path() { return account_data_root("ibkr") / "ibkr_status.json"; }
fs::path builtin_strategies_root() { return ensure_dir(root_shared() / "strategies"); }
fs::path deepagents_runtime_root() { return ensure_dir(root_shared() / "agents" / "deepagents"); }

fs::path account_data_root(std::string_view account_id) {
  std::string id = text::trim(account_id);
  // A blank or all-space account id, e.g. " ", maps to _accounts/ibkr.
  if (id.empty()) id = "ibkr";
  return ensure_dir(root_shared() / "_accounts" / id);
}

fs::path account_db_path(std::string_view account_id) {
  return account_data_root(account_id) / "account.db";
}

fs::path user_root(std::string_view user_id) {
  // resolve_user_id checks the id is a single plain segment before it is joined, so the result
  // stays under users/.
  return ensure_dir(root_shared() / "users" / identity::resolve_user_id(user_id));
}
fs::path picks_path(std::string_view user_id) { return user_root(user_id) / "picks.json"; }
fs::path integrations_root(std::string_view user_id) {
  return ensure_dir(user_root(user_id) / "integrations");
}
fs::path user_agent_workspace(std::string_view user_id) {
  return ensure_dir(user_root(user_id) / "agents" / "deepagents");
}

fs::path mode_root(std::string_view user_id, std::string_view mode) {
  std::string user = identity::resolve_user_id(user_id);
  // The user resolves before the mode; user "u1" with no explicit mode and no mode claim gives
  // users/u1/live.
  return ensure_dir(root_shared() / "users" / user / identity::resolve_mode(mode));
}
fs::path data_root(std::string_view user_id, std::string_view mode) {
  return ensure_dir(mode_root(user_id, mode) / "data");
}
fs::path routes_path(std::string_view u, std::string_view m) { return data_root(u, m) / "routes.json"; }
fs::path state_path(std::string_view u, std::string_view m) { return data_root(u, m) / "state.json"; }
fs::path watchlist_path(std::string_view u, std::string_view m) {
  return data_root(u, m) / "watchlist.json";
}
fs::path sector_watchlist_path(std::string_view u, std::string_view m) {
  return data_root(u, m) / "sector_watchlist.json";
}
fs::path local_db_path(std::string_view u, std::string_view m) { return data_root(u, m) / "local.db"; }
fs::path preferences_path(std::string_view u, std::string_view m) {
  return data_root(u, m) / "preferences.md";
}
fs::path projects_root(std::string_view u, std::string_view m) {
  return ensure_dir(mode_root(u, m) / "projects");
}
fs::path projects_stocks_root(std::string_view u, std::string_view m) {
  return ensure_dir(projects_root(u, m) / "stocks");
}
fs::path sessions_root(std::string_view u, std::string_view m) {
  return ensure_dir(mode_root(u, m) / "agents" / "deepagents" / "sessions");
}

Json read_settings_file() {
  fs::path path = settings_path();
  std::error_code ec;
  // A missing file gives {} without a warning; only a file that exists and fails is reported.
  if (!fs::exists(path, ec)) return Json::object();
  std::string error;
  auto content = read_file(path);
  if (!content) {
    error = "cannot read file";
  } else {
    // A leading byte-order mark is removed before the UTF-8 check, so files saved with one still
    // parse.
    std::string_view body = strip_bom(*content);
    if (!text::is_valid_utf8(body)) {
      error = "invalid UTF-8";
    } else if (auto parsed = parse_json(body); !parsed) {
      error = "invalid JSON";
    } else if (!json_truthy(*parsed)) {
      return Json::object();
    } else if (!parsed->is_object()) {
      error = "top level is not an object";
    } else {
      return *parsed;
    }
  }
  log::get("paths")->warn("[paths] settings.json 读取失败 ({}): {} -- 返空 dict", path.string(), error);
  return Json::object();
}

}  // namespace kovra::paths
