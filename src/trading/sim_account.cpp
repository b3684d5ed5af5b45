/*
 * Keeps the simulated account and the pending-order queue in the local SQLite database and turns
 * stored rows into JSON views. The sim_state functions take a connection per call. Readers that
 * combine tables (get_task, for_each_task, account_summary) hold a Transaction opened with false
 * as one snapshot, and resets run all their statements before a single commit. Positions are
 * valued from their stored last_price and avg_cost, and a task view gathers one strategy's
 * positions, NAV rows and today's trades. append_tasks_json writes the same views as text,
 * streaming NAV rows straight from the statement. The pending_orders functions check and insert
 * queue rows, list them by status and optional account kind, and cancel rows that are still
 * pending.
 */
#include "trading/sim_account.h"

#include "cloud/calendar.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/machine_settings.h"
#include "trading/local_db.h"

#include <sqlite3.h>

#include <cmath>
#include <map>
#include <memory>

namespace kovra::trading {

namespace {

// Rounds half away from zero by scaling: round_to(3.14159, 2) scales to 314.159, rounds to 314 and
// divides back to 3.14.
double round_to(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

// Only a present numeric field counts; a numeric string such as "12.5", a null or a missing key
// all give the fallback.
double number_or(const Json& row, const char* key, double fallback = 0) {
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : fallback;
}

// A floating value is truncated toward zero by the cast, so 99.9 becomes 99; a missing or
// non-numeric field gives 0.
int64_t integer_or_zero(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

std::string text_or_empty(const Json& row, const char* key) { return json_string(row, key); }

// Both cash fields must be numbers or the row counts as damaged and this throws; missing
// timestamps only degrade to empty text.
Json account_view(const Json& row) {
  if (!row.contains("initial_cash") || !row["initial_cash"].is_number())
    throw RuntimeError("sim_account.initial_cash 为空");
  if (!row.contains("cash") || !row["cash"].is_number()) throw RuntimeError("sim_account.cash 为空");
  Json v = Json::object();
  v["initial_cash"] = row["initial_cash"].get<double>();
  v["cash"] = row["cash"].get<double>();
  v["created_at"] = text_or_empty(row, "created_at");
  v["updated_at"] = text_or_empty(row, "updated_at");
  return v;
}

// last_price stays Json so that an unknown price can be reported as null instead of 0.
struct Valuation {
  Json last_price;
  double market_value = 0;
  double unrealized_pnl = 0;
};

// A missing or non-positive last price leaves market value and P&L at 0 and the price null; P&L
// also needs a positive cost. Example: 300 shares, last 10.5 and cost 10 give market value 3150
// and P&L 150.
Valuation value_position(const Json& row) {
  Valuation v;
  double qty = static_cast<double>(integer_or_zero(row, "quantity"));
  double last = number_or(row, "last_price");
  double cost = number_or(row, "avg_cost");
  v.last_price = last > 0 ? Json(last) : Json(nullptr);
  if (last > 0) v.market_value = round_to(qty * last, 2);
  if (last > 0 && cost > 0) v.unrealized_pnl = round_to((last - cost) * qty, 2);
  return v;
}

// price_asof reports the row's updated_at, and quantity is the integer form from integer_or_zero.
Json position_view(const Json& row) {
  Valuation val = value_position(row);
  Json p = Json::object();
  p["strategy_key"] = text_or_empty(row, "strategy_key");
  p["stock_code"] = text_or_empty(row, "stock_code");
  p["stock_name"] = text_or_empty(row, "stock_name");
  p["quantity"] = integer_or_zero(row, "quantity");
  p["avg_cost"] = number_or(row, "avg_cost");
  p["last_price"] = val.last_price;
  p["market_value"] = val.market_value;
  p["unrealized_pnl"] = val.unrealized_pnl;
  p["opened_at"] = text_or_empty(row, "opened_at");
  p["price_asof"] = text_or_empty(row, "updated_at");
  return p;
}

// The account is the single row with id 1; no row means it was never opened, and a damaged row
// throws from account_view.
std::optional<Json> read_account(sqlite::Connection& conn) {
  auto rows = conn.query("SELECT initial_cash, cash, created_at, updated_at FROM sim_account WHERE id = 1");
  if (rows.empty()) return std::nullopt;
  return account_view(rows.front());
}

// Rows at quantity 0 stay out; order is oldest opened first, with ties broken by stock code.
Json read_positions(sqlite::Connection& conn) {
  Json out = Json::array();
  for (const Json& row : conn.query("SELECT * FROM sim_positions WHERE quantity > 0 ORDER BY opened_at ASC, stock_code ASC"))
    out.push_back(position_view(row));
  return out;
}

// The texts that begin with today's business date "YYYY-MM-DD" are exactly those from the date
// itself up to, not including, the date with its last character raised by one.
std::pair<std::string, std::string> today_range() {
  std::string from = clock::format_date(clock::beijing_today());
  std::string to = from;
  // Raising the last digit gives an exclusive upper bound without calendar arithmetic: a date
  // ending in 9 gets ':' as its last character, which still sorts after every stamp beginning with
  // that date.
  ++to.back();
  return {from, to};
}

// A task's view up to its positions; the NAV rows and today's events follow.
Json task_view_head(sqlite::Connection& conn, const Json& task) {
  const std::string key = text_or_empty(task, "strategy_key");
  Json v = Json::object();
  v["strategy_key"] = key;
  // started_at and last_run_at are copied as their stored JSON values, so a null stays null rather
  // than becoming text.
  v["started_at"] = task.value("started_at", Json());
  v["last_run_at"] = task.value("last_run_at", Json());
  v["total_trades"] = integer_or_zero(task, "total_trades");
  v["win_trades"] = integer_or_zero(task, "win_trades");

  // Unlike read_positions, rows at any quantity are included; they are keyed by stock code, so a
  // later row of the same code replaces an earlier one.
  Json positions = Json::object();
  for (const Json& row : conn.query(
           "SELECT * FROM sim_positions WHERE strategy_key = ? ORDER BY opened_at ASC, stock_code ASC", {key})) {
    Json full = position_view(row);
    Json p = Json::object();
    // Only these fields are kept: strategy_key and stock_code are already given by the enclosing
    // objects.
    for (const char* k : {"stock_name", "quantity", "avg_cost", "last_price", "market_value", "unrealized_pnl", "opened_at"})
      p[k] = full[k];
    positions[text_or_empty(row, "stock_code")] = std::move(p);
  }
  v["positions"] = std::move(positions);
  return v;
}

// Shared by task_view and append_nav_json so both give the same rows in the same order;
// append_nav_json also relies on the six columns matching kKeys by position.
constexpr std::string_view kNavSql =
    "SELECT trade_date, cash, market_value, total_value, nav, daily_return FROM sim_daily_nav "
    "WHERE strategy_key = ? ORDER BY trade_date ASC";

Json today_events(sqlite::Connection& conn, const std::string& key) {
  // Stored time stamps carry +08:00, so the trades of a business day are those whose time
  // stamp begins with its date (SQLite's date() would move them to UTC and lose trades made
  // before 08:00). As a range of text, that is what the index on (strategy_key, ts) finds.
  const auto [day_from, day_to] = today_range();
  Json events = Json::array();
  // The IS NULL branch is needed because reason != 'fixture seed' is NULL for a NULL reason, which
  // would drop those trades.
  for (Json& row : conn.query(
           "SELECT ts, stock_code, stock_name, side, qty, price, amount, commission, reason FROM sim_trades "
           "WHERE strategy_key = ? AND ts >= ? AND ts < ? AND (reason IS NULL OR reason != 'fixture seed') "
           "ORDER BY ts ASC, id ASC",
           {key, day_from, day_to}))
    events.push_back(std::move(row));
  return events;
}

// Three reads (head and positions, every NAV row in date order, today's trades); callers wanting
// one consistent picture hold a snapshot around it, as get_task and for_each_task do.
Json task_view(sqlite::Connection& conn, const Json& task) {
  const std::string key = text_or_empty(task, "strategy_key");
  Json v = task_view_head(conn, task);
  Json nav = Json::array();
  for (Json& row : conn.query(kNavSql, {key})) nav.push_back(std::move(row));
  v["daily_nav"] = std::move(nav);
  v["today_events"] = today_events(conn, key);
  return v;
}

// One strategy's NAV rows written straight to text, byte for byte the dump of the rows the
// query gives (each column as its stored type): a year of days per strategy is most of a task
// list, and a record built per row cost more than reading and writing the row.
void append_nav_json(sqlite::Connection& conn, const std::string& key, std::string& out) {
  // Steps the statement on the raw handle behind conn; the unique_ptr finalizes it on every exit,
  // including each throw below.
  sqlite3* db = conn.handle();
  sqlite3_stmt* raw = nullptr;
  // Masking with 0xFF keeps the primary result code and drops SQLite's extended-code bits.
  if (int rc = sqlite3_prepare_v2(db, kNavSql.data(), int(kNavSql.size()), &raw, nullptr); rc != SQLITE_OK)
    throw sqlite::SqliteError(rc & 0xFF, sqlite3_errmsg(db));
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, &sqlite3_finalize);
  // SQLITE_TRANSIENT makes SQLite copy the key, so the binding does not depend on key's buffer
  // afterwards.
  if (int rc = sqlite3_bind_text(raw, 1, key.data(), int(key.size()), SQLITE_TRANSIENT); rc != SQLITE_OK)
    throw sqlite::SqliteError(rc & 0xFF, sqlite3_errmsg(db));
  // One prefix per selected column, in select order; the first opens the object, each other adds a
  // comma before its name.
  static constexpr const char* kKeys[] = {R"({"trade_date":)", R"(,"cash":)", R"(,"market_value":)",
                                          R"(,"total_value":)", R"(,"nav":)",  R"(,"daily_return":)"};
  out += '[';
  int rc;
  // first becomes false in the loop's increment after each row, so commas go only between objects;
  // the loop stops at the first result that is not a row.
  for (bool first = true; (rc = sqlite3_step(raw)) == SQLITE_ROW; first = false) {
    if (!first) out += ',';
    for (int c = 0; c < int(std::size(kKeys)); ++c) {
      out += kKeys[c];
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_NULL: out += "null"; break;
        case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(raw, c)); break;
        // Floats go through dump_json to print as the tree-built path prints them; integers are
        // written as plain decimal digits.
        case SQLITE_FLOAT: out += dump_json(Json(sqlite3_column_double(raw, c))); break;
        default: {
          // Text and blob columns are both read as text; column_bytes is read after column_text so
          // it measures that text, a null pointer gives an empty string, and dump_json escapes it.
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          out += dump_json(Json(std::string(p ? p : "", size_t(sqlite3_column_bytes(raw, c)))));
        }
      }
    }
    out += '}';
  }
  // Any end other than DONE, such as a busy database, throws; text already appended to out stays
  // there.
  if (rc != SQLITE_DONE) throw sqlite::SqliteError(rc & 0xFF, sqlite3_errmsg(db));
  out += ']';
}

// The same text as dump_json(task_view(conn, task)).
void append_task_view_json(sqlite::Connection& conn, const Json& task, std::string& out) {
  const std::string key = text_or_empty(task, "strategy_key");
  // dump_json of an object ends in its closing brace, so removing one character reopens the object
  // for the two keys added below.
  std::string head = dump_json(task_view_head(conn, task));
  head.pop_back();  // the closing brace: the NAV rows and events follow
  out += head;
  out += R"(,"daily_nav":)";
  append_nav_json(conn, key, out);
  out += R"(,"today_events":)";
  out += dump_json(today_events(conn, key));
  out += '}';
}

// !(cash > 0) rejects zero, negatives and NaN alike, since NaN compares false to everything.
double initial_cash_or_setting(std::optional<double> given) {
  double cash = given ? *given : settings::sim_initial_cash();
  if (!(cash > 0)) throw RuntimeError("initial_cash 必须 > 0");
  return cash;
}

}  // namespace

}  // namespace kovra::trading

namespace kovra::trading::sim_state {

std::optional<Json> get_account() {
  auto conn = local_db::get_connection();
  return read_account(conn);
}

// The check runs first, so an invalid cash throws even when the account exists. INSERT OR IGNORE
// leaves an existing account untouched, so a given cash only matters the first time; the stored
// row is what comes back.
Json ensure_account(std::optional<double> initial_cash) {
  double cash = initial_cash_or_setting(initial_cash);
  auto conn = local_db::get_connection();
  conn.execute(
      "INSERT OR IGNORE INTO sim_account (id, initial_cash, cash, created_at) VALUES (1, ?, ?, ?)",
      {cash, cash, clock::now_iso()});
  auto account = read_account(conn);
  if (!account) throw RuntimeError("ensure_account 写入后读不到 sim_account");
  return *account;
}

// Cash is checked before the transaction opens, so a bad value changes nothing. The upsert keeps
// an existing row's created_at while replacing both cash fields; returns true whenever it reaches
// the end, failures being exceptions.
bool reset_account(std::optional<double> initial_cash) {
  double cash = initial_cash_or_setting(initial_cash);
  const std::string now = clock::now_iso();
  auto conn = local_db::get_connection();
  sqlite::Transaction tx(conn);
  conn.execute(
      "INSERT INTO sim_account (id, initial_cash, cash, created_at, updated_at) VALUES (1, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET initial_cash = excluded.initial_cash, cash = excluded.cash, "
      "updated_at = excluded.updated_at",
      {cash, cash, now, now});
  conn.execute("DELETE FROM sim_positions");
  conn.execute("DELETE FROM sim_trades");
  conn.execute("DELETE FROM sim_daily_nav");
  // Task rows survive with started_at unchanged; only counters and last run are cleared, unlike
  // reset_task, which moves started_at.
  conn.execute("UPDATE sim_tasks SET total_trades = 0, win_trades = 0, last_run_at = NULL");
  tx.commit();
  log::get("sim_state")->info("[sim_state] 模拟账户已重置, initial_cash={:.2f}", cash);
  return true;
}

// Trims the key, opens the account with the default cash when needed, then inserts the task only
// if missing; the result is whatever row get_task finds, new or existing.
Json ensure_task(std::string_view strategy_key) {
  const std::string key = text::trim(strategy_key);
  if (key.empty()) throw RuntimeError("strategy_key 为空");
  ensure_account();
  local_db::execute_update("INSERT OR IGNORE INTO sim_tasks (strategy_key, started_at) VALUES (?, ?)",
                           {key, clock::now_iso()});
  auto task = get_task(key);
  if (!task) throw RuntimeError("ensure_task 写入后读不到 sim_tasks: " + key);
  return *task;
}

// A key that is empty after trimming gives nothing without touching the database; the task row and
// all its parts come from one snapshot that ends with the Transaction object.
std::optional<Json> get_task(std::string_view strategy_key) {
  const std::string key = text::trim(strategy_key);
  if (key.empty()) return std::nullopt;
  auto conn = local_db::get_connection();
  sqlite::Transaction snapshot(conn, false);
  auto rows = conn.query("SELECT * FROM sim_tasks WHERE strategy_key = ?", {key});
  if (rows.empty()) return std::nullopt;
  return task_view(conn, rows.front());
}

namespace {

// Repairs orphans, then calls `each(key, conn, task)` for every task row, newest `started_at`
// first, inside one read snapshot. Two
// rows with the same key text (a null key beside an empty one) give one view, at the place of
// the first and with the task row of the last, as one object keyed by strategy would hold them.
template <typename F>
void for_each_task(F&& each) {
  auto conn = local_db::get_connection();
  // Orphans are strategy keys with positions or trades but no task row; UNION also drops duplicate
  // keys.
  auto orphans = conn.query(
      "SELECT strategy_key FROM sim_positions WHERE strategy_key NOT IN (SELECT strategy_key FROM sim_tasks) "
      "UNION SELECT strategy_key FROM sim_trades WHERE strategy_key NOT IN (SELECT strategy_key FROM sim_tasks)");
  for (const Json& row : orphans) {
    const std::string key = text_or_empty(row, "strategy_key");
    // Repair runs before the snapshot, each insert on its own; INSERT OR IGNORE leaves a row that
    // appeared in the meantime as it is.
    conn.execute("INSERT OR IGNORE INTO sim_tasks (strategy_key, started_at) VALUES (?, ?)", {key, clock::now_iso()});
    log::get("sim_state")->info("[sim_state] 补建孤儿持仓的 task 行: {}", key);
  }
  sqlite::Transaction snapshot(conn, false);
  std::vector<std::pair<std::string, Json>> tasks;
  std::map<std::string, size_t> index;
  // index maps key text to its slot: rows A, B, A2 give slot A holding A2, then slot B.
  for (Json& task : conn.query("SELECT * FROM sim_tasks ORDER BY started_at DESC, strategy_key ASC")) {
    std::string key = text_or_empty(task, "strategy_key");
    auto [it, fresh] = index.emplace(key, tasks.size());
    if (fresh) tasks.emplace_back(std::move(key), std::move(task));
    else tasks[it->second].second = std::move(task);
  }
  // each runs while the snapshot is still open, so every view in one listing comes from the same
  // state.
  for (const auto& [key, task] : tasks) each(key, conn, task);
}

}  // namespace

// Builds every view as one tree before returning; append_tasks_json gives the same object without
// holding it.
Json list_tasks() {
  Json out = Json::object();
  for_each_task([&](const std::string& key, sqlite::Connection& conn, const Json& task) {
    out[key] = task_view(conn, task);
  });
  return out;
}

// count doubles as the comma guard, being 0 only before the first task; keys are escaped through
// dump_json.
size_t append_tasks_json(std::string& out) {
  size_t count = 0;
  out += '{';
  for_each_task([&](const std::string& key, sqlite::Connection& conn, const Json& task) {
    if (count++ > 0) out += ',';
    out += dump_json(Json(key));
    out += ':';
    append_task_view_json(conn, task, out);
  });
  out += '}';
  return count;
}

// An unknown key updates no task row but still deletes any rows stored under it, and returns true;
// the account's cash is not read or written.
bool reset_task(std::string_view strategy_key) {
  const std::string key = text::trim(strategy_key);
  if (key.empty()) return false;
  auto conn = local_db::get_connection();
  sqlite::Transaction tx(conn);
  conn.execute(
      "UPDATE sim_tasks SET started_at = ?, last_run_at = NULL, total_trades = 0, win_trades = 0 "
      "WHERE strategy_key = ?",
      {clock::now_iso(), key});
  conn.execute("DELETE FROM sim_positions WHERE strategy_key = ?", {key});
  conn.execute("DELETE FROM sim_trades WHERE strategy_key = ?", {key});
  conn.execute("DELETE FROM sim_daily_nav WHERE strategy_key = ?", {key});
  tx.commit();
  log::get("sim_state")->info("[sim_state] 策略 {} 已重置", key);
  return true;
}

Json list_all_positions() {
  auto conn = local_db::get_connection();
  return read_positions(conn);
}

// Market value sums the position views' already rounded values, and positions without a price add
// 0.
std::optional<Json> account_summary() {
  auto conn = local_db::get_connection();
  sqlite::Transaction snapshot(conn, false);  // account and positions from one snapshot
  auto account = read_account(conn);
  if (!account) return std::nullopt;
  double market_value = 0;
  for (const Json& p : read_positions(conn)) market_value += p["market_value"].get<double>();
  // Both reads are done here, so the snapshot is released before the arithmetic.
  snapshot.commit();
  double initial = (*account)["initial_cash"].get<double>();
  double cash = (*account)["cash"].get<double>();
  double total = cash + market_value;
  double profit = total - initial;
  Json s = Json::object();
  s["initial_cash"] = round_to(initial, 2);
  s["cash"] = round_to(cash, 2);
  s["market_value"] = round_to(market_value, 2);
  s["total_asset"] = round_to(total, 2);
  s["profit"] = round_to(profit, 2);
  // A fraction to six decimals: initial 100000 and total 103500 give profit 3500 and ratio 0.035;
  // an initial of 0 gives 0 instead of dividing.
  s["profit_ratio"] = initial != 0 ? round_to(profit / initial, 6) : 0.0;
  s["updated_at"] = (*account)["updated_at"];
  return s;
}

}  // namespace kovra::trading::sim_state

namespace kovra::trading::pending_orders {

namespace {

auto logger() { return log::get("pending_orders"); }

bool valid_kind(std::string_view kind) { return kind == "live" || kind == "sim"; }

// The day is what cloud::next_trading_day returns for today's Beijing date and this code, at 09:30
// with a fixed +08:00 offset.
std::string due_time_for(const std::string& code) {
  auto day = cloud::next_trading_day(clock::beijing_today(), {}, code);
  return clock::format_date(day) + "T09:30:00+08:00";
}

// The caller's SQL must end in a 'status = ?' condition: its value is appended after the caller's
// params, and the optional kind filter after that, so placeholders stay in order. A blank status
// means 'pending'.
Json select_rows(std::string sql, sqlite::Params params, std::string_view target_kind, std::string_view status) {
  std::string st = text::trim(status);
  params.push_back(st.empty() ? "pending" : st);
  if (!target_kind.empty()) {
    sql += " AND target_kind = ?";
    params.push_back(std::string(target_kind));
  }
  sql += " ORDER BY target_at ASC, id ASC";
  Json out = Json::array();
  for (Json& row : local_db::execute_query(sql, params)) out.push_back(std::move(row));
  return out;
}

}  // namespace

// Refusals log and return 0 rather than throw. The code is trimmed and upper-cased, as
// cancel_pending_for_stock normalizes it, and the price need only be nonzero and finite.
int64_t queue_pending(const NewOrder& o) {
  const std::string code = text::to_upper_ascii(text::trim(o.stock_code));
  const std::string key = text::trim(o.strategy_key);
  if (!valid_kind(o.target_kind)) {
    logger()->warn("[pending_orders] target_kind 非法: '{}', 不入队", o.target_kind);
    return 0;
  }
  if (o.side != "buy" && o.side != "sell") {
    logger()->warn("[pending_orders] side 非法: '{}', 不入队", o.side);
    return 0;
  }
  if (key.empty() || code.empty() || o.signal_price == 0 || !std::isfinite(o.signal_price)) {
    logger()->warn("[pending_orders] strategy_key / stock_code / signal_price 缺失, 不入队 ({} {} {})", key,
                   code, o.signal_price);
    return 0;
  }
  // An empty target_at string counts as not given; qty and qty_pct are stored as NULL when absent,
  // and nothing here requires either.
  const std::string target_at = o.target_at && !o.target_at->empty() ? *o.target_at : due_time_for(code);
  Json qty = o.qty ? Json(*o.qty) : Json(nullptr);
  Json qty_pct = o.qty_pct ? Json(*o.qty_pct) : Json(nullptr);
  // stock_name and reason are stored as given, untrimmed, and every new row starts as 'pending'.
  int64_t id = local_db::execute_insert(
      "INSERT INTO pending_orders (target_kind, strategy_key, stock_code, stock_name, side, qty, qty_pct, "
      "signal_price, signal_at, target_at, reason, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
      {o.target_kind, key, code, o.stock_name, o.side, qty, qty_pct, o.signal_price, clock::now_iso(), target_at,
       o.reason});
  logger()->info("[pending_orders] queued #{} kind={} strategy={} {} {} @{:.3f} due {}", id, o.target_kind, key,
                 o.side, code, o.signal_price, target_at);
  return id;
}

Json list_all(std::string_view target_kind, std::string_view status) {
  return select_rows("SELECT * FROM pending_orders WHERE status = ?", {}, target_kind, status);
}

Json list_by_strategy(std::string_view strategy_key, std::string_view target_kind, std::string_view status) {
  const std::string key = text::trim(strategy_key);
  if (key.empty()) return Json::array();
  return select_rows("SELECT * FROM pending_orders WHERE strategy_key = ? AND status = ?", {key}, target_kind,
                     status);
}

// Only a still pending row changes, so a repeated cancel returns false; the kind here is not
// checked, so an unknown kind matches no row.
bool mark_cancelled(int64_t id, std::string_view reason, std::string_view target_kind) {
  std::string sql =
      "UPDATE pending_orders SET status = 'cancelled', failed_reason = ? WHERE id = ? AND status = 'pending'";
  sqlite::Params params = {std::string(reason), id};
  if (!target_kind.empty()) {
    sql += " AND target_kind = ?";
    params.push_back(std::string(target_kind));
  }
  return local_db::execute_update(sql, params) > 0;
}

// Unlike mark_cancelled, a nonempty kind must be live or sim or nothing is cancelled; the code is
// normalized as queue_pending stores it.
int64_t cancel_pending_for_stock(std::string_view stock_code, std::string_view target_kind, std::string_view reason) {
  const std::string code = text::to_upper_ascii(text::trim(stock_code));
  if (code.empty()) return 0;
  std::string sql =
      "UPDATE pending_orders SET status = 'cancelled', failed_reason = ? WHERE stock_code = ? AND status = 'pending'";
  sqlite::Params params = {std::string(reason), code};
  if (!target_kind.empty()) {
    if (!valid_kind(target_kind)) {
      logger()->warn("[pending_orders] target_kind 非法: '{}', 不撤", target_kind);
      return 0;
    }
    sql += " AND target_kind = ?";
    params.push_back(std::string(target_kind));
  }
  int64_t n = local_db::execute_update(sql, params);
  if (n > 0) logger()->info("[pending_orders] 撤销 {} 的 {} 条待执行: {}", code, n, reason);
  return n;
}

}  // namespace kovra::trading::pending_orders
