/*
 * Opens the per-user, per-mode SQLite file with its schema, and offers one-shot query, update and
 * insert helpers plus reads of the live ledger tables. open_path is the single way in. It creates
 * the parent directory, opens the file in WAL mode with foreign keys on, and runs the schema
 * script and the qty_pct migration when this process has not yet set up that path or the file did
 * not exist before the open. g_initialised and g_init_mutex are the only shared state; each helper
 * opens its own connection and drops it on return.
 */
#include "trading/local_db.h"

#include "core/log.h"
#include "core/paths.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

namespace kovra::trading::local_db {

namespace {

// Every statement is IF NOT EXISTS, so rerunning the script on an existing file only adds missing
// tables and indexes. An existing table with an older column list is left as it is, which is why
// migrate runs afterwards. CHECK (id = 1) limits sim_account to one row, and plan_reviews holds
// one review per date and stock.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS live_tasks (
  strategy_key  TEXT PRIMARY KEY,
  started_at    TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
  last_eval_at  TEXT,
  total_trades  INTEGER DEFAULT 0,
  win_trades    INTEGER DEFAULT 0,
  realized_pnl  REAL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS live_trades (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  strategy_key  TEXT NOT NULL,
  stock_code    TEXT NOT NULL,
  stock_name    TEXT,
  side          TEXT NOT NULL,
  qty           INTEGER NOT NULL,
  signal_price  REAL NOT NULL,
  fill_price    REAL,
  signal_at     TEXT NOT NULL,
  placed_at     TEXT NOT NULL,
  filled_at     TEXT,
  qmt_order_id  INTEGER,
  status        TEXT DEFAULT 'submitted',
  commission    REAL DEFAULT 0,
  realized_pnl  REAL
);
CREATE INDEX IF NOT EXISTS idx_live_trades_strategy_ts ON live_trades (strategy_key, placed_at DESC);
CREATE TABLE IF NOT EXISTS live_daily_pnl (
  strategy_key    TEXT NOT NULL,
  trade_date      TEXT NOT NULL,
  realized_pnl    REAL DEFAULT 0,
  unrealized_pnl  REAL DEFAULT 0,
  day_return      REAL,
  cumulative_pnl  REAL DEFAULT 0,
  PRIMARY KEY (strategy_key, trade_date)
);
CREATE TABLE IF NOT EXISTS sim_account (
  id            INTEGER PRIMARY KEY CHECK (id = 1),
  initial_cash  REAL NOT NULL DEFAULT 1000000,
  cash          REAL NOT NULL DEFAULT 1000000,
  created_at    TEXT NOT NULL,
  updated_at    TEXT
);
CREATE TABLE IF NOT EXISTS sim_tasks (
  strategy_key  TEXT PRIMARY KEY,
  started_at    TEXT NOT NULL,
  last_run_at   TEXT,
  total_trades  INTEGER DEFAULT 0,
  win_trades    INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sim_positions (
  strategy_key  TEXT NOT NULL,
  stock_code    TEXT NOT NULL,
  stock_name    TEXT,
  quantity      INTEGER NOT NULL,
  avg_cost      REAL NOT NULL,
  last_price    REAL,
  opened_at     TEXT NOT NULL,
  updated_at    TEXT,
  PRIMARY KEY (strategy_key, stock_code)
);
CREATE TABLE IF NOT EXISTS sim_trades (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  strategy_key  TEXT NOT NULL,
  stock_code    TEXT NOT NULL,
  stock_name    TEXT,
  side          TEXT NOT NULL,
  qty           INTEGER NOT NULL,
  price         REAL NOT NULL,
  amount        REAL NOT NULL,
  commission    REAL DEFAULT 0,
  reason        TEXT,
  ts            TEXT NOT NULL,
  realized_pnl  REAL
);
CREATE INDEX IF NOT EXISTS idx_sim_trades_strategy_ts ON sim_trades (strategy_key, ts DESC);
CREATE TABLE IF NOT EXISTS sim_daily_nav (
  strategy_key  TEXT NOT NULL,
  trade_date    TEXT NOT NULL,
  cash          REAL NOT NULL,
  market_value  REAL NOT NULL,
  total_value   REAL NOT NULL,
  nav           REAL NOT NULL,
  daily_return  REAL,
  PRIMARY KEY (strategy_key, trade_date)
);
CREATE TABLE IF NOT EXISTS pending_orders (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  target_kind    TEXT NOT NULL,
  strategy_key   TEXT NOT NULL,
  stock_code     TEXT NOT NULL,
  stock_name     TEXT,
  side           TEXT NOT NULL,
  qty            INTEGER,
  qty_pct        REAL,
  signal_price   REAL NOT NULL,
  signal_at      TEXT NOT NULL,
  target_at      TEXT NOT NULL,
  reason         TEXT,
  status         TEXT DEFAULT 'pending',
  placed_at      TEXT,
  qmt_order_id   INTEGER,
  failed_reason  TEXT
);
CREATE INDEX IF NOT EXISTS idx_pending_orders_target ON pending_orders (target_at, status);
CREATE TABLE IF NOT EXISTS plan_reviews (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  review_date       TEXT NOT NULL,
  stock_code        TEXT NOT NULL,
  stock_name        TEXT,
  verdict           TEXT NOT NULL,
  summary           TEXT,
  reasons_json      TEXT,
  suggested_action  TEXT,
  snapshot_json     TEXT,
  created_at        TEXT NOT NULL,
  seen              INTEGER DEFAULT 0,
  UNIQUE (review_date, stock_code)
);
CREATE INDEX IF NOT EXISTS idx_plan_reviews_date ON plan_reviews (review_date, verdict);
)SQL";

std::mutex g_init_mutex;               // guards g_initialised and serialises schema creation
std::set<std::string> g_initialised;   // files whose schema this process has created

// Files made before pending orders could carry a fraction lack the column.
void migrate(sqlite::Connection& conn) {
  // table_info returns one row per column, with its name. Finding qty_pct ends the check, so the
  // ALTER runs once per file.
  for (const Json& col : conn.query("PRAGMA table_info(pending_orders)")) {
    if (json_string(col, "name") == "qty_pct") return;
  }
  conn.exec("ALTER TABLE pending_orders ADD COLUMN qty_pct REAL");
  log::get("local_db")->info("[local_db] pending_orders 补列 qty_pct");
}

}  // namespace

std::filesystem::path get_db_path(std::string_view mode) { return paths::local_db_path({}, mode); }

sqlite::Connection open_path(const std::filesystem::path& path) {
  std::error_code ec;
  // Directory errors are ignored here; a directory that cannot be created shows up when the open
  // itself fails.
  std::filesystem::create_directories(path.parent_path(), ec);
  // A file removed while the process runs comes back empty: create its schema again.
  const bool existed = std::filesystem::exists(path, ec);
  auto conn = sqlite::Connection::open(path, {.read_only = false, .busy_timeout_ms = kBusyTimeoutMs});
  // WAL lets readers continue while a writer works. foreign_keys is a per-connection setting, so
  // it is set on every open.
  conn.exec("PRAGMA journal_mode=WAL");
  conn.exec("PRAGMA foreign_keys=ON");

  // The lexically normalised path makes "a/./local.db" and "a/local.db" one key.
  const std::string key = path.lexically_normal().string();
  std::lock_guard lock(g_init_mutex);
  // The schema runs when the file is new or its key is unseen. A file deleted after its first open
  // comes back with existed false and is rebuilt although its key is in the set. The mutex is held
  // across the script, so two threads never create one file's schema at once.
  if (!existed || !g_initialised.contains(key)) {
    conn.exec(kSchema);
    migrate(conn);
    g_initialised.insert(key);
  }
  return conn;
}

sqlite::Connection get_connection(std::string_view mode) { return open_path(get_db_path(mode)); }

sqlite::Rows execute_query(std::string_view sql, const sqlite::Params& params) {
  // Each helper opens a connection, runs one statement and closes it when conn leaves scope, so
  // separate calls share no transaction; callers that need one use get_connection.
  auto conn = get_connection();
  return conn.query(sql, params);
}

int64_t execute_update(std::string_view sql, const sqlite::Params& params) {
  auto conn = get_connection();
  return conn.execute(sql, params);
}

int64_t execute_insert(std::string_view sql, const sqlite::Params& params) {
  auto conn = get_connection();
  return conn.insert(sql, params);
}

}  // namespace kovra::trading::local_db

namespace kovra::trading::live_history {

std::optional<Json> get_task(std::string_view strategy_key) {
  auto rows = local_db::execute_query("SELECT * FROM live_tasks WHERE strategy_key = ?",
                                      {std::string(strategy_key)});
  // strategy_key is the primary key, so there is at most one row; none gives nullopt.
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

sqlite::Rows list_recent_trades(std::string_view strategy_key, int limit) {
  // A negative limit is clamped to 0 because SQLite treats a negative LIMIT as no limit. id DESC
  // puts the later-inserted of two trades with the same placed_at first.
  return local_db::execute_query(
      "SELECT * FROM live_trades WHERE strategy_key = ? ORDER BY placed_at DESC, id DESC LIMIT ?",
      {std::string(strategy_key), std::max(limit, 0)});
}

sqlite::Rows list_recent_daily_pnl(std::string_view strategy_key, int days) {
  // Same clamp as the trades. trade_date is text, so the rows come newest first by text order.
  return local_db::execute_query(
      "SELECT * FROM live_daily_pnl WHERE strategy_key = ? ORDER BY trade_date DESC LIMIT ?",
      {std::string(strategy_key), std::max(days, 0)});
}

}  // namespace kovra::trading::live_history
