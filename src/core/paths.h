// The data root (~/.kovra-trade-hk) and every place under it. Directory functions create the
// directory (and parents) when called; file functions create the parent directory where noted,
// never the file. Arguments user_id / mode may be omitted: they resolve from the caller's
// identity on every call (see identity.h). Stateless; any thread may call.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <string_view>

namespace kovra::paths {

namespace fs = std::filesystem;

fs::path home_dir();
fs::path root_shared();
fs::path auth_token_path();
fs::path settings_path();
// settings.json's place without creating the data root: for the read on every settings request
fs::path settings_path_to_read();
fs::path trade_calendar_path();
fs::path stock_names_cache_path();
fs::path update_staging_root();
fs::path ibkr_status_path();
fs::path builtin_strategies_root();
fs::path deepagents_runtime_root();
fs::path account_data_root(std::string_view account_id = {});
fs::path account_db_path(std::string_view account_id = {});

fs::path user_root(std::string_view user_id = {});
fs::path picks_path(std::string_view user_id = {});
fs::path integrations_root(std::string_view user_id = {});
fs::path user_agent_workspace(std::string_view user_id = {});
fs::path mode_root(std::string_view user_id = {}, std::string_view mode = {});
fs::path data_root(std::string_view user_id = {}, std::string_view mode = {});
fs::path routes_path(std::string_view user_id = {}, std::string_view mode = {});
fs::path state_path(std::string_view user_id = {}, std::string_view mode = {});
fs::path watchlist_path(std::string_view user_id = {}, std::string_view mode = {});
fs::path sector_watchlist_path(std::string_view user_id = {}, std::string_view mode = {});
fs::path local_db_path(std::string_view user_id = {}, std::string_view mode = {});
fs::path preferences_path(std::string_view user_id = {}, std::string_view mode = {});
fs::path projects_root(std::string_view user_id = {}, std::string_view mode = {});
fs::path projects_stocks_root(std::string_view user_id = {}, std::string_view mode = {});
fs::path sessions_root(std::string_view user_id = {}, std::string_view mode = {});

// settings.json as an object: missing -> {}, damaged -> {} with a warning. Never throws.
Json read_settings_file();

}  // namespace kovra::paths
