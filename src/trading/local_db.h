// The local trading database: one SQLite file `local.db` per user and mode holding the
// simulated account, the live trade ledger, pending orders and plan reviews. Every helper
// opens its own connection and closes it when done; nothing is pooled or shared, so any thread
// may call. A connection runs in WAL mode with foreign keys on and waits up to
// kBusyTimeoutMs for another writer before failing with the busy error. The schema is created
// the first time a file is opened in the process. Database errors (sqlite::SqliteError)
// surface to the caller unchanged.
#pragma once

#include "core/sqlite_db.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace kovra::trading::local_db {

// Writers here are short (a handful of statements). Five seconds covers a reset racing
// the archivist's writes with room to spare while still answering an HTTP request promptly.
inline constexpr int kBusyTimeoutMs = 5000;

// `local.db` of the current user and the given mode (default: the caller's mode, else live).
std::filesystem::path get_db_path(std::string_view mode = {});

// An initialised connection for callers that run several statements in one transaction.
sqlite::Connection get_connection(std::string_view mode = {});

// Opens a connection to any file of this schema (creates the schema on first use).
sqlite::Connection open_path(const std::filesystem::path& path);

sqlite::Rows execute_query(std::string_view sql, const sqlite::Params& params = {});
int64_t execute_update(std::string_view sql, const sqlite::Params& params = {});
int64_t execute_insert(std::string_view sql, const sqlite::Params& params = {});

}  // namespace kovra::trading::local_db

// Reads of the live trade ledger (rows are written by an order executor outside this server).
namespace kovra::trading::live_history {

std::optional<Json> get_task(std::string_view strategy_key);
sqlite::Rows list_recent_trades(std::string_view strategy_key, int limit = 50);
sqlite::Rows list_recent_daily_pnl(std::string_view strategy_key, int days = 90);

}  // namespace kovra::trading::live_history
