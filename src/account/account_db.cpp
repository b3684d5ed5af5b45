/*
 * Stores and reads the end-of-day asset and position snapshots in SQLite, and holds the table
 * definitions, including the cost-override table. Every reader goes through read_db, which checks
 * that the file and the table exist before running one query on a read-only connection, and turns
 * each failure into a Result error. Every writer goes through write_db, which creates the folder
 * and both snapshot tables and then runs one INSERT OR REPLACE. Each call opens its own
 * connection, so calls share no state. The column lists and the weekday filter are SQL fragments
 * spliced into the queries.
 */
#include "account/account_db.h"

#include "core/log.h"

namespace kovra::account {

namespace {

// Shared by every SELECT on the table, so the latest row and the history rows come back with the
// same fields in the same order.
constexpr const char* kAssetColumns =
    "snapshot_date, total_asset, cash, market_value, frozen_cash, positions_count, snapshot_at";
constexpr const char* kPositionColumns =
    "snapshot_date, stock_code, volume, can_use_volume, avg_price, last_price, market_value, profit, "
    "profit_ratio, snapshot_at";
// strftime('%w') is 0 for Sunday and 6 for Saturday; a malformed date gives NULL and drops out.
constexpr const char* kWeekdayOnly = "CAST(strftime('%w', snapshot_date) AS INTEGER) BETWEEN 1 AND 5";

// Looks the table up in sqlite_master by exact name, passed as a bound parameter rather than
// spliced into the SQL.
bool has_table(sqlite::Connection& conn, const char* name) {
  return !conn.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).empty();
}

// Runs `read` on a read-only connection, telling a missing database or table from other errors.
template <class T, class F>
Result<T> read_db(const fs::path& db, const char* table, F read) {
  std::error_code ec;
  // A missing file is reported before any open is tried; an existence check that fails with an
  // error code counts as missing too.
  if (!fs::exists(db, ec)) return Error::not_found(kNoAccountDbMessage);
  try {
    auto conn = sqlite::Connection::open(db, {.read_only = true});
    // Reached only when the file exists, so this not_found means the database is there but has no
    // such table yet.
    if (!has_table(conn, table)) return Error::not_found(kNoSnapshotTableMessage);
    return read(conn);
  } catch (const std::exception& e) {
    // Any exception from opening, the table check or `read` lands here, is logged under the table
    // name, and keeps SQLite's text as the cause.
    log::get("ibkr")->warn("[account_db] 读 {} 失败: {}", table, e.what());
    return Error::io("查询失败", e.what());
  }
}

// Opens read-write, so the database file is created when absent. A failure to create the folder is
// ignored here and surfaces as the open's exception instead. The tables are ensured before the
// statement so that a first write into a fresh file succeeds.
Status write_db(const fs::path& db, const char* sql, const sqlite::Params& params) {
  try {
    std::error_code ec;
    fs::create_directories(db.parent_path(), ec);
    auto conn = sqlite::Connection::open(db);
    ensure_snapshot_tables(conn);
    conn.execute(sql, params);
    return {};
  } catch (const std::exception& e) {
    return Error::io("写快照失败", e.what());
  }
}

// Uses find so that a missing key gives a JSON null, which binds as SQL NULL, instead of indexing
// a const object with a key it lacks.
Json field(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? Json(nullptr) : *it;
}

}  // namespace

// One row per stock_code; updated_at falls back to the local time of the insert when it is not
// given.
void ensure_cost_override_table(sqlite::Connection& conn) {
  conn.exec(
      "CREATE TABLE IF NOT EXISTS position_cost_overrides ("
      " stock_code TEXT PRIMARY KEY,"
      " cost_price REAL NOT NULL,"
      " note TEXT DEFAULT '',"
      " updated_at TEXT DEFAULT (datetime('now', 'localtime')))");
}

// Both tables in one exec. The primary keys (date, and date plus code) are what make the writers'
// INSERT OR REPLACE overwrite a day's row instead of adding a second one.
void ensure_snapshot_tables(sqlite::Connection& conn) {
  conn.exec(
      "CREATE TABLE IF NOT EXISTS asset_snapshots ("
      " snapshot_date TEXT PRIMARY KEY, total_asset REAL, cash REAL, market_value REAL,"
      " frozen_cash REAL DEFAULT 0, positions_count INTEGER DEFAULT 0, snapshot_at TEXT);"
      "CREATE TABLE IF NOT EXISTS position_snapshots ("
      " snapshot_date TEXT NOT NULL, stock_code TEXT NOT NULL, volume REAL, can_use_volume REAL,"
      " avg_price REAL, last_price REAL, market_value REAL, profit REAL, profit_ratio REAL,"
      " snapshot_at TEXT, PRIMARY KEY (snapshot_date, stock_code))");
}

Result<std::optional<Json>> latest_asset_snapshot(const fs::path& db) {
  return read_db<std::optional<Json>>(db, "asset_snapshots", [](sqlite::Connection& conn) {
    // Skips a day whose total is 0 or below while positions are held: total_asset 0 with
    // positions_count 3 is passed over, while total_asset 0 with positions_count 0 is kept. A NULL
    // total_asset is kept only when positions_count is 0.
    auto rows = conn.query(std::string("SELECT ") + kAssetColumns +
                           " FROM asset_snapshots WHERE total_asset > 0 OR positions_count = 0"
                           " ORDER BY snapshot_date DESC LIMIT 1");
    return rows.empty() ? std::optional<Json>() : std::optional<Json>(std::move(rows.front()));
  });
}

Result<std::vector<Json>> position_snapshots_on(const fs::path& db, const std::string& date) {
  return read_db<std::vector<Json>>(db, "position_snapshots", [&](sqlite::Connection& conn) {
    return conn.query(std::string("SELECT ") + kPositionColumns +
                          " FROM position_snapshots WHERE snapshot_date = ? ORDER BY market_value DESC",
                      {date});
  });
}

Result<std::vector<Json>> asset_snapshot_history(const fs::path& db, const std::string& since) {
  return read_db<std::vector<Json>>(db, "asset_snapshots", [&](sqlite::Connection& conn) {
    // `since` is compared as text, which orders correctly only for zero-padded YYYY-MM-DD dates.
    return conn.query(std::string("SELECT ") + kAssetColumns + " FROM asset_snapshots WHERE snapshot_date >= ? AND " +
                          kWeekdayOnly + " ORDER BY snapshot_date ASC",
                      {since});
  });
}

Result<std::vector<Json>> position_snapshot_history(const fs::path& db, const std::string& stock_code,
                                                    const std::string& since) {
  return read_db<std::vector<Json>>(db, "position_snapshots", [&](sqlite::Connection& conn) {
    return conn.query(std::string("SELECT ") + kPositionColumns +
                          " FROM position_snapshots WHERE stock_code = ? AND snapshot_date >= ? AND " +
                          kWeekdayOnly + " ORDER BY snapshot_date ASC",
                      {stock_code, since});
  });
}

// frozen_cash and positions_count default to 0 when the key is absent; every other missing field
// is stored as NULL. A row repeated for the same date replaces the earlier one.
Status save_asset_snapshot(const fs::path& db, const Json& row) {
  return write_db(db,
                  "INSERT OR REPLACE INTO asset_snapshots (snapshot_date, total_asset, cash, market_value,"
                  " frozen_cash, positions_count, snapshot_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {field(row, "snapshot_date"), field(row, "total_asset"), field(row, "cash"),
                   field(row, "market_value"), row.value("frozen_cash", Json(0.0)),
                   row.value("positions_count", Json(0)), field(row, "snapshot_at")});
}

// snapshot_date and stock_code are NOT NULL, so a row lacking either makes the insert throw, which
// comes back as an io error.
Status save_position_snapshot(const fs::path& db, const Json& row) {
  return write_db(db,
                  "INSERT OR REPLACE INTO position_snapshots (snapshot_date, stock_code, volume,"
                  " can_use_volume, avg_price, last_price, market_value, profit, profit_ratio, snapshot_at)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {field(row, "snapshot_date"), field(row, "stock_code"), field(row, "volume"),
                   field(row, "can_use_volume"), field(row, "avg_price"), field(row, "last_price"),
                   field(row, "market_value"), field(row, "profit"), field(row, "profit_ratio"),
                   field(row, "snapshot_at")});
}

}  // namespace kovra::account
