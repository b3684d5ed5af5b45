/*
 * Tests for the per-user SQLite store behind simulated and live trading: schema migration, a
 * separate database file for each mode, the sim account and task views, the filter for today's
 * events, the JSON dump of tasks, transactional resets and the pending order queue. Each test runs
 * on TradingFixture's temporary HOME with the clock fixed, so stamps the code writes are
 * predictable. The helpers insert raw rows through local_db, so the views are tested against data
 * the trading code did not write. The database a store call uses follows the mode in
 * KOVRA_AUTH_TOKEN.
 */
#include "trading/local_db.h"
#include "trading/sim_account.h"

#include "cloud/calendar.h"
#include "fixture.h"

#include <atomic>
#include <thread>

namespace kovra::test {
namespace {

namespace db = trading::local_db;
namespace sim = trading::sim_state;
namespace po = trading::pending_orders;
using sqlite::SqliteError;

class LocalDb : public TradingFixture {
 protected:
  // `last` is Json so a test can pass null for a missing price; the fixed updated_at is what the
  // views report as price_asof.
  void add_position(const std::string& key, const std::string& code, int qty, double cost, Json last,
                    const std::string& opened = "2026-05-10T10:00:00+08:00") {
    db::execute_update(
        "INSERT INTO sim_positions (strategy_key, stock_code, stock_name, quantity, avg_cost, last_price, opened_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {key, code, nullptr, qty, cost, last, opened, "2026-05-15T09:45:00+08:00"});
  }
  // Every trade is a buy of 100 at 10; only the owner, stock, reason and stamp vary.
  void add_trade(const std::string& key, const std::string& code, const std::string& ts,
                 const std::string& reason = "signal") {
    db::execute_insert(
        "INSERT INTO sim_trades (strategy_key, stock_code, side, qty, price, amount, reason, ts) "
        "VALUES (?, ?, 'buy', 100, 10, 1000, ?, ?)",
        {key, code, reason, ts});
  }
  // The table name is pasted into the SQL, so only the fixed names used in these tests are passed.
  int64_t count(const std::string& table) {
    return db::execute_query("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<int64_t>();
  }
};

TEST_F(LocalDb, OldFileGetsTheFractionColumnOnce) {
  // The path is resolved for the mode in the environment token, sim here.
  const fs::path path = db::get_db_path();
  ASSERT_EQ(path, data_dir("sim") / "local.db");
  {
    // Scoped so the old-style connection closes before get_connection opens and migrates the file.
    auto old = sqlite::Connection::open(path);
    old.exec(
        "CREATE TABLE pending_orders (id INTEGER PRIMARY KEY AUTOINCREMENT, target_kind TEXT NOT NULL, "
        "strategy_key TEXT NOT NULL, stock_code TEXT NOT NULL, stock_name TEXT, side TEXT NOT NULL, qty INTEGER, "
        "signal_price REAL NOT NULL, signal_at TEXT NOT NULL, target_at TEXT NOT NULL, reason TEXT, "
        "status TEXT DEFAULT 'pending', placed_at TEXT, qmt_order_id INTEGER, failed_reason TEXT)");
  }
  // Opening twice shows qty_pct is added exactly once and the second open adds nothing; each
  // connection also has WAL and foreign keys on.
  for (int i = 0; i < 2; ++i) {
    auto conn = db::get_connection();
    int found = 0;
    for (const Json& col : conn.query("PRAGMA table_info(pending_orders)")) found += col["name"] == "qty_pct";
    EXPECT_EQ(found, 1);
    EXPECT_EQ(conn.query("PRAGMA journal_mode")[0]["journal_mode"], "wal");
    EXPECT_EQ(conn.query("PRAGMA foreign_keys")[0]["foreign_keys"], 1);
  }
}

TEST_F(LocalDb, SchemaRefusesASecondAccountRowAndModesUseSeparateFiles) {
  sim::ensure_account();
  // The schema itself refuses a second account row, whatever ensure_account does.
  EXPECT_THROW(db::execute_insert(
                   "INSERT INTO sim_account (id, initial_cash, cash, created_at) VALUES (2, 1, 1, 'x')"),
               SqliteError);
  EXPECT_NE(db::get_db_path("live"), db::get_db_path("sim"));

  auto live = db::get_connection("live");
  // Inserted out of order, so the listing must sort by placed_at itself.
  for (const char* placed : {"2026-05-13T10:00:00+08:00", "2026-05-15T10:00:00+08:00", "2026-05-14T10:00:00+08:00"}) {
    live.insert(
        "INSERT INTO live_trades (strategy_key, stock_code, side, qty, signal_price, signal_at, placed_at) "
        "VALUES ('Grid', '00700.HK', 'buy', 100, 300, ?, ?)",
        {placed, placed});
  }
  live.insert("INSERT INTO live_tasks (strategy_key) VALUES ('Grid')");
  // The caller's mode here is sim: the live rows are not visible.
  EXPECT_TRUE(trading::live_history::list_recent_trades("Grid").empty());
  EXPECT_FALSE(trading::live_history::get_task("Grid"));

  ::setenv("KOVRA_AUTH_TOKEN", token_for("u1", "live").c_str(), 1);
  // With a live token the same calls read the live file; the limit of 2 keeps the two newest of
  // three, newest first.
  auto trades = trading::live_history::list_recent_trades("Grid", 2);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0]["placed_at"], "2026-05-15T10:00:00+08:00");
  EXPECT_EQ(trades[1]["placed_at"], "2026-05-14T10:00:00+08:00");
  EXPECT_TRUE(trading::live_history::list_recent_trades("Other").empty());
  auto task = trading::live_history::get_task("Grid");
  ASSERT_TRUE(task);
  EXPECT_EQ((*task)["total_trades"], 0);
  EXPECT_EQ((*task)["started_at"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS" from the database
}

TEST_F(LocalDb, AccountOpensOnlyWhenAskedAndResetKeepsItsBirthDate) {
  // Reading never creates the account row.
  EXPECT_FALSE(sim::get_account());
  EXPECT_EQ(count("sim_account"), 0);

  // 1000000 is the settings default; created_at is the fixed clock and updated_at starts empty.
  Json account = sim::ensure_account();
  EXPECT_EQ(account["initial_cash"], 1000000.0);
  EXPECT_EQ(account["cash"], 1000000.0);
  EXPECT_EQ(account["created_at"], "2026-05-15T10:00:00+08:00");
  EXPECT_EQ(account["updated_at"], "");
  EXPECT_EQ(sim::ensure_account(5)["initial_cash"], 1000000.0);  // an existing row is left alone
  // A starting cash of zero is refused by throwing.
  EXPECT_THROW(sim::ensure_account(0), RuntimeError);

  sim::ensure_task("Grid");
  db::execute_update("UPDATE sim_account SET cash = 400000");
  db::execute_update("UPDATE sim_tasks SET total_trades = 4, win_trades = 2, last_run_at = 'x'");
  add_position("Grid", "00700.HK", 100, 300, 310.0);
  add_trade("Grid", "00700.HK", "2026-05-15T09:40:00+08:00");
  db::execute_update("INSERT INTO sim_daily_nav VALUES ('Grid', '2026-05-14', 1, 1, 1, 1, 0)");

  // Reset a day later: cash and initial cash take the new amount, created_at stays, updated_at is
  // the new time, and positions, trades and NAV rows are deleted; the task keeps started_at while
  // its counters and last_run_at are cleared.
  set_time("2026-05-16T09:00:00+08:00");
  ASSERT_TRUE(sim::reset_account(200000));
  account = sim::get_account().value();
  EXPECT_EQ(account["cash"], 200000.0);
  EXPECT_EQ(account["initial_cash"], 200000.0);
  EXPECT_EQ(account["created_at"], "2026-05-15T10:00:00+08:00");
  EXPECT_EQ(account["updated_at"], "2026-05-16T09:00:00+08:00");
  EXPECT_EQ(count("sim_positions") + count("sim_trades") + count("sim_daily_nav"), 0);
  Json task = sim::get_task("Grid").value();
  EXPECT_EQ(task["total_trades"], 0);
  EXPECT_TRUE(task["last_run_at"].is_null());
  EXPECT_EQ(task["started_at"], "2026-05-15T10:00:00+08:00");
}

TEST_F(LocalDb, PositionViewsAndTaskViews) {
  sim::ensure_task("Grid");
  add_position("Grid", "00700.HK", 100, 300, 310.5, "2026-05-11T10:00:00+08:00");
  add_position("Grid", "AAPL.US", 0, 150, 160.0, "2026-05-09T10:00:00+08:00");
  add_position("Grid", "09988.HK", 200, 80, nullptr, "2026-05-12T10:00:00+08:00");

  // Quantity 0 is left out. 100 × 310.5 gives a market value of 31050, and 31050 − 100 × 300 gives
  // 1050 unrealised; a null name reads as "" and a null price gives a market value of 0.
  Json all = sim::list_all_positions();
  ASSERT_EQ(all.size(), 2u);  // the emptied position is not held
  EXPECT_EQ(all[0]["stock_code"], "00700.HK");
  EXPECT_EQ(all[0]["market_value"], 31050.0);
  EXPECT_EQ(all[0]["unrealized_pnl"], 1050.0);
  EXPECT_EQ(all[0]["stock_name"], "");
  EXPECT_EQ(all[0]["price_asof"], "2026-05-15T09:45:00+08:00");
  EXPECT_TRUE(all[1]["last_price"].is_null());
  EXPECT_EQ(all[1]["market_value"], 0.0);

  Json task = sim::get_task("Grid").value();
  // The task view still lists the emptied position, keyed by stock code.
  EXPECT_EQ(task["positions"].size(), 3u);
  EXPECT_EQ(task["positions"]["AAPL.US"]["quantity"], 0);

  // Today's events: by the business date of the stamp, without demonstration rows.
  set_time("2026-05-15T02:30:00+08:00");
  add_trade("Grid", "AAPL.US", "2026-05-15T02:00:00+08:00");  // US session, after midnight here
  add_trade("Grid", "00700.HK", "2026-05-15T01:00:00+08:00", "fixture seed");
  add_trade("Grid", "00700.HK", "2026-05-14T15:00:00+08:00");
  Json events = sim::get_task("Grid").value()["today_events"];
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["stock_code"], "AAPL.US");

  // 1000000 cash + 31050 market value = 1031050; profit against the initial 1000000 is 31050, so
  // the ratio is 31050 / 1000000 = 0.03105.
  auto summary = sim::account_summary().value();
  EXPECT_EQ(summary["market_value"], 31050.0);
  EXPECT_EQ(summary["total_asset"], 1031050.0);
  EXPECT_EQ(summary["profit"], 31050.0);
  EXPECT_EQ(summary["profit_ratio"], 0.03105);
}

TEST_F(LocalDb, OrphanedStrategiesGetTaskRowsAndTaskResetLeavesCashAlone) {
  sim::ensure_task("Grid");
  add_trade("X", "00700.HK", "2026-05-15T09:40:00+08:00");
  add_position("Y", "AAPL.US", 10, 100, 110.0);
  add_position("Grid", "00700.HK", 100, 300, 310.0);
  db::execute_update("UPDATE sim_account SET cash = 700000");

  // Strategies that have trades or positions but no task row still appear, with started_at from
  // the fixed clock.
  Json tasks = sim::list_tasks();
  EXPECT_TRUE(tasks.contains("X"));
  EXPECT_TRUE(tasks.contains("Y"));
  EXPECT_TRUE(tasks.contains("Grid"));
  EXPECT_EQ(tasks["X"]["started_at"], "2026-05-15T10:00:00+08:00");

  // A blank key is refused by returning false, whereas ensure_task("") throws.
  EXPECT_FALSE(sim::reset_task(" "));
  // reset_task clears only Y's positions; Grid's positions and the account cash stay.
  ASSERT_TRUE(sim::reset_task("Y"));
  EXPECT_TRUE(sim::get_task("Y").value()["positions"].empty());
  EXPECT_EQ(sim::get_task("Grid").value()["positions"].size(), 1u);
  EXPECT_EQ(sim::get_account().value()["cash"], 700000.0);
  EXPECT_THROW(sim::ensure_task(""), RuntimeError);
}

TEST_F(LocalDb, TodaysEventsAreTheTradesStampedWithTheBusinessDate) {
  // a date ending in 9: the end of its range is "2026-05-1:", the character after "9"
  set_time("2026-05-19T10:00:00+08:00");
  sim::ensure_task("Grid");
  const struct {
    const char* ts;
    bool today;
  } trades[] = {{"2026-05-19T00:00:00+08:00", true},  {"2026-05-19T23:59:59+08:00", true},
                {"2026-05-19", true},                 {"2026-05-19 08:00:00", true},
                {"2026-05-18T23:59:59+08:00", false}, {"2026-05-20T00:00:00+08:00", false},
                {"2026-05-1", false},                 {"2026-05-1:00", false},
                {"2026-05-19T01:00:00Z", true},       {"2026-05-190", true}};
  // Matching goes by the date prefix of the stamp: anything beginning "2026-05-19" counts, even
  // "2026-05-190" and a Z stamp, while "2026-05-1" and "2026-05-1:00" stay out although they sort
  // next to that range.
  for (const auto& t : trades) add_trade("Grid", "00700.HK", t.ts);
  // Another strategy's trade from today must not appear.
  add_trade("Other", "00700.HK", "2026-05-19T09:00:00+08:00");
  std::vector<std::string> want;
  for (const auto& t : trades)
    if (t.today) want.push_back(t.ts);
  // Events are expected in ascending stamp order.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  const Json task = sim::get_task("Grid").value();  // held: a range-for would not keep the temporary
  for (const auto& e : task["today_events"]) got.push_back(e["ts"]);
  EXPECT_EQ(got, want);
}

TEST_F(LocalDb, TaskTextIsTheTaskListDumped) {
  sim::ensure_task("Grid");
  set_time("2026-05-15T11:00:00+08:00");
  // Dip is created an hour after Grid, so the two tasks have different started_at values.
  sim::ensure_task("Dip");
  add_position("Grid", "00700.HK", 100, 300, 310.5);
  // Orphan has a position but no task row.
  add_position("Orphan", "AAPL.US", 10, 100, nullptr);
  add_trade("Grid", "00700.HK", "2026-05-15T09:40:00+08:00");
  db::execute_update("INSERT INTO sim_daily_nav VALUES ('Grid', '2026-05-14', 1.5, 2, 3.25, 1.0001, -0.002)");
  db::execute_update("INSERT INTO sim_daily_nav VALUES ('Grid', '2026-05-13', 1, 1, 1, 1, NULL)");
  // a hand-edited row: text where numbers belong, a quote to escape, the largest finite real
  db::execute_update("INSERT INTO sim_daily_nav VALUES ('Grid', '2026-05-12', '现\"金', 0.1, 1e308, '', 0.30000000000000004)");
  std::string repaired;
  // A first dump, before the odd task rows exist, shows an orphan strategy gets a full entry under
  // its own name.
  sim::append_tasks_json(repaired);
  EXPECT_NE(repaired.find(R"("Orphan":{"strategy_key":"Orphan")"), std::string::npos) << repaired;
  // a null key beside an empty one: one entry, as in an object keyed by strategy
  db::execute_update("INSERT INTO sim_tasks (strategy_key, started_at, total_trades) VALUES (NULL, 'a', 1)");
  db::execute_update("INSERT INTO sim_tasks (strategy_key, started_at, total_trades) VALUES ('', 'b', 2)");

  std::string text = "[";
  // append_tasks_json appends to the given text and returns the entry count; the text must equal
  // the dumped list_tasks, so both paths agree on escapes and number format.
  size_t count = sim::append_tasks_json(text);
  Json tasks = sim::list_tasks();
  EXPECT_EQ(text, "[" + dump_json(tasks));
  EXPECT_EQ(count, tasks.size());
  EXPECT_EQ(count, 4u);  // Dip, Grid, Orphan and ""
  // daily_nav comes oldest first, and text stored in a numeric column comes back as text.
  EXPECT_EQ(tasks["Grid"]["daily_nav"][0]["trade_date"], "2026-05-12");
  EXPECT_EQ(tasks["Grid"]["daily_nav"][0]["cash"], "现\"金");

  Json answer = send("GET", "/api/local/sim/tasks").body;
  // The route wraps the same tasks and count in code, msg and data.
  EXPECT_EQ(answer, Json({{"code", 200}, {"msg", "ok"}, {"data", {{"tasks", tasks}, {"count", 4}}}}));
}

TEST_F(LocalDb, AccountResetFailingHalfWayChangesNothing) {
  sim::ensure_task("Grid");
  db::execute_update("UPDATE sim_account SET cash = 400000");
  add_position("Grid", "00700.HK", 100, 300, 310.0);
  add_trade("Grid", "00700.HK", "2026-05-15T09:40:00+08:00");
  db::execute_update("INSERT INTO sim_daily_nav VALUES ('Grid', '2026-05-14', 1, 1, 1, 1, 0)");
  // The last delete of the reset fails, after cash, positions and trades were already changed.
  db::execute_update(
      "CREATE TRIGGER fail_nav BEFORE DELETE ON sim_daily_nav BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");

  // The trigger aborts the reset's last delete, so the whole reset must roll back: cash, positions
  // and trades all read as before.
  EXPECT_THROW(sim::reset_account(), SqliteError);
  EXPECT_EQ(sim::get_account().value()["cash"], 400000.0);
  EXPECT_EQ(count("sim_positions"), 1);
  EXPECT_EQ(count("sim_trades"), 1);
  // A task reset also reaches the trigger and rolls back, keeping the position.
  EXPECT_THROW(sim::reset_task("Grid"), SqliteError);
  EXPECT_EQ(count("sim_positions"), 1);

  // Through the API the same failure is a 500, and the account reads as before.
  Answer a = post("/api/local/sim/account/reset", Json::object());
  // Through the route the same failure becomes a 500.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(send("GET", "/api/local/sim/account").body["data"]["cash"], 400000.0);
  a = post("/api/local/sim/reset", Json{{"strategy_key", "Grid"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["msg"], "重置失败");
}

TEST_F(LocalDb, ReadersNeverSeeResetCashBesidePositions) {
  sim::ensure_task("Grid");
  // Cash and the position are written in one transaction, so no reader sees one without the other.
  auto seed = [] {
    auto conn = db::get_connection();
    sqlite::Transaction tx(conn);
    conn.execute("UPDATE sim_account SET cash = 500000");
    conn.execute(
        "INSERT OR REPLACE INTO sim_positions (strategy_key, stock_code, quantity, avg_cost, last_price, opened_at) "
        "VALUES ('Grid', '00700.HK', 100, 300, 310, 'x')");
    tx.commit();
  };
  seed();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  // Counts a summary that shows the reset cash of 1000000 next to a position that still has a
  // value, which could only be read between the steps of a reset.
  std::thread reader([&] {
    while (!done) {
      auto s = sim::account_summary();
      if (s && (*s)["cash"] == 1000000.0 && (*s)["market_value"].get<double>() > 0) ++torn;
      ++reads;
    }
  });
  // Fifty rounds of reset and reseed race the reader.
  for (int i = 0; i < 50; ++i) {
    sim::reset_account(1000000);
    seed();
  }
  done = true;
  reader.join();
  // A read count above zero shows the reader actually ran during the resets.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(LocalDb, PendingOrdersQueueAndCancelOnlyOnce) {
  // The lowercase code lets the test check that it is stored upper-cased.
  po::NewOrder o{.target_kind = "sim", .strategy_key = "Grid", .stock_code = "00700.hk", .stock_name = "腾讯",
                 .side = "buy", .signal_price = 300, .reason = "entry", .qty = 100,
                 .target_at = "2026-05-18T09:30:00+08:00"};
  // queue_pending returns 0 when it refuses an order; each variant changes one field of a valid
  // order.
  auto refused = [&](auto change) {
    po::NewOrder bad = o;
    change(bad);
    return po::queue_pending(bad) == 0;
  };
  EXPECT_TRUE(refused([](auto& b) { b.signal_price = 0; }));
  EXPECT_TRUE(refused([](auto& b) { b.side = "hold"; }));
  EXPECT_TRUE(refused([](auto& b) { b.target_kind = "paper"; }));
  EXPECT_TRUE(refused([](auto& b) { b.strategy_key = ""; }));
  // Refused orders write no rows.
  EXPECT_EQ(count("pending_orders"), 0);

  int64_t first = po::queue_pending(o);
  // The second order falls due a day earlier and carries a fraction.
  o.target_at = "2026-05-17T09:30:00+08:00";
  o.qty_pct = 0.5;
  int64_t second = po::queue_pending(o);
  ASSERT_GT(first, 0);
  Json rows = po::list_all("sim");
  ASSERT_EQ(rows.size(), 2u);
  // list_all sorts by due time, so the later insert comes first.
  EXPECT_EQ(rows[0]["id"], second);  // earlier due time first
  EXPECT_EQ(rows[0]["qty_pct"], 0.5);
  EXPECT_TRUE(rows[1]["qty_pct"].is_null());
  EXPECT_EQ(rows[1]["stock_code"], "00700.HK");
  // signal_at is filled in from the fixed clock.
  EXPECT_EQ(rows[1]["signal_at"], "2026-05-15T10:00:00+08:00");
  EXPECT_TRUE(po::list_all("live").empty());
  EXPECT_EQ(po::list_by_strategy("Grid", "sim").size(), 2u);

  // The account kind must match: a sim order cannot be cancelled as live, and a second cancel
  // finds no pending row.
  EXPECT_FALSE(po::mark_cancelled(first, "user", "live"));  // not an order of that account
  EXPECT_TRUE(po::mark_cancelled(first, "user"));
  EXPECT_FALSE(po::mark_cancelled(first, "again"));
  EXPECT_EQ(po::list_all("sim", "cancelled")[0]["failed_reason"], "user");
  // The lowercase code still matches the remaining pending order; an unknown target kind cancels
  // none.
  EXPECT_EQ(po::cancel_pending_for_stock("00700.hk", "sim", "plan cancelled"), 1);
  EXPECT_EQ(po::cancel_pending_for_stock("00700.HK", "paper", "x"), 0);

  // Without a due time the order is due at 09:30 on the market's next trading day, from the
  // calendar (here the Monday after this Friday is a holiday), not from weekday arithmetic.
  Json calendar = {{"by_exchange", {{"SEHK", {{"open_days", {"2026-05-14", "2026-05-15", "2026-05-19"}},
                                              {"from", "2026-05-01"}, {"to", "2026-05-31"}}}}},
                   {"fetched_at", clock::unix_seconds(clock::now())}};
  // 2026-05-18 is missing from open_days, so the next open day after Friday the 15th is the 19th.
  write_raw(home_.path() / ".kovra-trade-hk" / "trade_calendar.json", calendar.dump());
  o.target_at.reset();
  int64_t id = po::queue_pending(o);
  ASSERT_GT(id, 0);
  // Due at 09:30 +08:00 on that open day.
  EXPECT_EQ(db::execute_query("SELECT target_at FROM pending_orders WHERE id = ?", {id})[0]["target_at"],
            "2026-05-19T09:30:00+08:00");
}

}  // namespace
}  // namespace kovra::test
