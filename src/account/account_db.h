// The account database `account.db` of the live IBKR account (machine-level, shared by every
// local user and both modes): the user's cost-price overrides (cost_overrides.h) and the
// end-of-day snapshot tables that the portfolio view reads for its history curves and for its
// fall-back when the live link shows nothing.
//
// Reads never create the database or a table: a missing file or table is not_found with one of
// the two messages below, so a view can tell "no database yet" from "no snapshot table yet".
// Other database errors are io_failure with SQLite's message as the cause. Every call opens its
// own connection; any thread may call.
#pragma once

#include "core/json.h"
#include "core/sqlite_db.h"
#include "core/status.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra::account {

namespace fs = std::filesystem;

inline constexpr const char* kNoAccountDbMessage = "还没有账户数据库";
inline constexpr const char* kNoSnapshotTableMessage = "历史快照表还没建立";

// Creates the tables when missing (idempotent).
void ensure_cost_override_table(sqlite::Connection& conn);
void ensure_snapshot_tables(sqlite::Connection& conn);

// Rows of `asset_snapshots`: snapshot_date, total_asset, cash, market_value, frozen_cash,
// positions_count, snapshot_at. Rows of `position_snapshots`: snapshot_date, stock_code,
// volume, can_use_volume, avg_price, last_price, market_value, profit, profit_ratio,
// snapshot_at. Numbers come back as numbers (null when the stored value is null).

// The newest asset row (by date) whose total_asset is above 0 or whose positions_count is 0;
// nullopt when there is none.
Result<std::optional<Json>> latest_asset_snapshot(const fs::path& db);
// Position rows of one date, largest market value first.
Result<std::vector<Json>> position_snapshots_on(const fs::path& db, const std::string& date);
// Asset rows from `since` (YYYY-MM-DD) on, Monday to Friday only, oldest first.
Result<std::vector<Json>> asset_snapshot_history(const fs::path& db, const std::string& since);
// Position rows of one stock code from `since` on, Monday to Friday only, oldest first.
Result<std::vector<Json>> position_snapshot_history(const fs::path& db, const std::string& stock_code,
                                                    const std::string& since);

// Writers of the end-of-day rows (insert or replace by date, or by date and code). Nothing in
// the server writes them yet; tests and a future end-of-day job do.
Status save_asset_snapshot(const fs::path& db, const Json& row);
Status save_position_snapshot(const fs::path& db, const Json& row);

}  // namespace kovra::account
