// The account views from fixture files: an IBKR status file written at chosen ages and an
// account database holding end-of-day snapshot rows, read at a fixed business-clock time.
#include "account/account_db.h"
#include "account/cost_overrides.h"
#include "account/portfolio.h"
#include "core/paths.h"
#include "server/route_groups.h"
#include "support/in_process.h"
#include "trading/local_db.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra::test {
namespace {

// The weekday matters to the history check, which must leave the Saturday snapshot out.
constexpr const char* kNow = "2026-05-15T10:00:00+08:00";  // a Friday

// Sets up the account views: routes are registered on the in-process router, the business clock is
// pinned to kNow, and helpers write the IBKR status file and the end-of-day snapshot rows that the
// views read.
class Portfolio : public InProcessRoutes {
 protected:
  void SetUp() override {
    InProcessRoutes::SetUp();
    ::setenv("KOVRA_AUTH_TOKEN", token_for("u1", "live").c_str(), 1);
    // The functions called directly below, outside the router, take the user and mode from
    // KOVRA_AUTH_TOKEN, which is why the sim case resets it.
    account::register_portfolio_routes(router_);
    ASSERT_TRUE(clock::parse_iso(kNow, now_));
    // Captures now_ by value, so the status ages written by write_status line up exactly with the
    // clock the views read.
    clock::set_now_source([t = now_] { return t; });
  }

  // A status written `age` seconds before now.
  void write_status(int age, const Json& asset, const Json& positions, bool connected = true) const {
    Json s = Json::object();
    s["connected"] = connected;
    s["message"] = connected ? "IB Gateway 已连接" : "本机没有 IB Gateway / TWS 端口 (4001/4002/7496/7497)";
    // An age of 89 puts update_time 89 s before the pinned now; the staleness line lies between 89
    // and 91 s.
    s["update_time"] = clock::to_iso(now_ - std::chrono::seconds(age));
    s["asset"] = asset;
    s["positions"] = positions;
    s["quotes"] = Json::object();
    s["orders"] = Json::array();
    s["trades"] = Json::array();
    // quotes, orders and trades stay empty; only connected, asset and positions vary.
    write_raw(paths::ibkr_status_path(), s.dump(2));
  }
  // Each snapshot has cash 1000, frozen cash 500, a market_value of total minus 1000, and a
  // snapshot_at of 16:10 +08:00 on its date. Each position row is stamped with the same date.
  void add_snapshot(const std::string& date, double total, int count, const Json& positions = Json::array()) const {
    const fs::path db = paths::account_db_path();
    fs::create_directories(db.parent_path());
    ASSERT_TRUE(account::save_asset_snapshot(db, Json{{"snapshot_date", date}, {"total_asset", total}, {"cash", 1000.0},
                                                      {"market_value", total - 1000}, {"frozen_cash", 500.0},
                                                      {"positions_count", count}, {"snapshot_at", date + "T16:10:00+08:00"}}).ok());
    for (const auto& p : positions) {
      Json row = p;
      row["snapshot_date"] = date;
      ASSERT_TRUE(account::save_position_snapshot(db, row).ok());
    }
  }
  // market_value is total minus cash, so asset(200000, 50000) has 150000 in positions.
  static Json asset(double total, double cash) {
    return Json{{"total_asset", total}, {"cash", cash}, {"market_value", total - cash}, {"frozen_cash", 0.0}, {"currency", "USD"}};
  }
  // Only the code and market_value vary; volume, prices, profit and currency are fixed.
  static Json position(const std::string& code, double value) {
    return Json{{"stock_code", code}, {"volume", 10}, {"can_use_volume", 10}, {"cost_price", 1.0}, {"current_price", 2.0},
                {"market_value", value}, {"profit", 5.0}, {"profit_ratio", 0.1}, {"currency", "USD"}};
  }
  static account::Overview overview() { return account::portfolio_overview(true, ""); }

  // Set once in SetUp and shared by the clock source and write_status.
  clock::SysTime now_;
};

TEST_F(Portfolio, LiveStatusAtTheStalenessBoundary) {
  write_status(89, asset(200000, 50000), Json::array({position("AAPL.US", 150000)}));
  account::Overview fresh = overview();
  EXPECT_FALSE(fresh.data["account"].contains("stale"));
  // total_asset_calc equals the status total here.
  EXPECT_EQ(fresh.data["account"]["total_asset_calc"], 200000.0);
  EXPECT_EQ(fresh.summary, "总资产 20.0万 / 持仓 1 只");
  // 150000 of 200000 gives 0.75, and the lower-case code still matches AAPL.US.
  EXPECT_EQ(account::current_position_share("aapl.us"), 0.75);
  EXPECT_EQ(account::holds_stock("AAPL.US"), true);

  write_status(91, asset(200000, 50000), Json::array({position("AAPL.US", 150000)}));
  account::Overview stale = overview();
  const std::string stored = clock::to_iso(now_ - std::chrono::seconds(91));
  // At 91 s the live status is treated as stale, and the summary switches to the snapshot prefix.
  EXPECT_EQ(stale.data["account"]["stale"], true);
  EXPECT_EQ(stale.summary.rfind("[快照 ", 0), 0u) << stale.summary;
  EXPECT_EQ(stale.data["positions_count"], 1);
  EXPECT_EQ(account::holds_stock("AAPL.US"), std::nullopt) << "a stopped mirror says nothing about holdings now";
  // Stale data also yields no list of codes, rather than an empty one.
  EXPECT_EQ(account::position_codes(), std::nullopt);
}

TEST_F(Portfolio, FallBacksToTheLastEndOfDaySnapshot) {
  const Json snap_positions = Json::array({Json{{"stock_code", "00700.HK"}, {"volume", 200.0}, {"can_use_volume", 200.0},
                                                {"avg_price", 300.0}, {"last_price", 350.0}, {"market_value", 70000.0},
                                                {"profit", 10000.0}, {"profit_ratio", 0.16}, {"snapshot_at", "x"}}});
  add_snapshot("2026-05-13", 0, 3);  // no asset value but holdings: skipped
  // This is the snapshot that every case below falls back to: a total of 100000 and one HK
  // position.
  add_snapshot("2026-05-14", 100000, 1, snap_positions);

  struct Case {
    const char* name;
    std::function<void()> status;
    std::string summary;
    size_t positions;
  } cases[] = {
      {"no status file", [] {}, "[快照 2026-05-14T16:10:00+08:00] / 总资产 10.0万 / 持仓 1 只", 1},
      {"link up, summary all zero, no positions",
       [&] { write_status(1, asset(0, 0), Json::array()); },
       "[快照 2026-05-14T16:10:00+08:00] / 总资产 10.0万 / 持仓 1 只", 1},
      {"link up, cash unavailable: snapshot asset, live positions",
       [&] { write_status(1, asset(0, 0), Json::array({position("AAPL.US", 10), position("MSFT.US", 20)})); },
       "[快照 2026-05-14T16:10:00+08:00] / 总资产 10.0万 / 持仓 2 只", 2},
  };
  // The status file is removed before each case, so a case sees only what its own lambda writes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(paths::ibkr_status_path());
    c.status();
    account::Overview o = overview();
    EXPECT_EQ(o.summary, c.summary);
    // The third case keeps the 2 live positions while the total still comes from the snapshot.
    EXPECT_EQ(o.data["positions"].size(), c.positions);
    EXPECT_EQ(o.data["account"]["stale"], true);
  }
  Json eod = account::live_account_view().account;  // the snapshot's own record when nothing is live
  std::filesystem::remove(paths::ibkr_status_path());
  eod = account::live_account_view().account;
  // 1000 cash plus 500 frozen cash makes 1500.
  EXPECT_EQ(eod["cash"], 1500.0) << "cash and frozen cash";
  EXPECT_EQ(eod["offline"], true);
  EXPECT_EQ(eod["days_ago"].is_number(), true);
  // The snapshot row carries no currency, yet a .HK code comes back as HKD.
  EXPECT_EQ(account::live_account_view().positions[0]["currency"], "HKD");
}

TEST_F(Portfolio, WithoutSnapshotsTheLinkShowsPlaceholderOrNothing) {
  write_status(1, asset(0, 0), Json::array({position("AAPL.US", 10)}));
  account::Overview o = overview();
  // A zero total with live positions, and no snapshot to fall back on, marks the asset as
  // unavailable.
  EXPECT_EQ(o.data["account"]["asset_unavailable"], true);
  EXPECT_EQ(o.summary, "[IBKR 已连, 资产接口暂不可用] / 持仓 1 只");
  // Without a total no share can be computed, so the answer is empty rather than 0.
  EXPECT_EQ(account::current_position_share("AAPL.US"), std::nullopt);

  write_status(1, nullptr, Json::array(), false);
  o = overview();
  // A disconnected status with a null asset leaves the account null, and the summary only counts
  // positions.
  EXPECT_EQ(o.data["account"], nullptr);
  EXPECT_EQ(o.summary, "持仓 0 只");
}

TEST_F(Portfolio, SimulatedAccountNotOpenedAndPriceAges) {
  ::setenv("KOVRA_AUTH_TOKEN", token_for("u1", "sim").c_str(), 1);
  account::Overview o = overview();
  // With no sim_account row, every money field is null and exists is false.
  EXPECT_EQ(o.data["account"], Json::parse(R"({"total_asset": null, "cash": null, "market_value": null,
                                                "frozen_cash": null, "exists": false})"));
  EXPECT_EQ(o.summary, "模拟账户尚未开户 / 持仓 0 只");

  auto conn = trading::local_db::get_connection("sim");
  // Cash of 60000 plus two positions of 100 at a last price of 350 (35000 each) gives the 130000
  // total checked below.
  conn.execute("INSERT INTO sim_account (id, initial_cash, cash, created_at) VALUES (1, 100000, 60000, 'x')");
  const char* insert =
      "INSERT INTO sim_positions (strategy_key, stock_code, stock_name, quantity, avg_cost, last_price, opened_at, updated_at) "
      "VALUES (?, '00700.HK', '腾讯控股', 100, 300, 350, 'x', ?)";
  conn.execute(insert, {"A", "2026-05-15 09:58:00"});  // 120 s old
  conn.execute(insert, {"B", "2026-05-15T09:57:59"});  // 121 s old
  account::AccountView view = account::sim_account_view();
  ASSERT_EQ(view.positions.size(), 2u);
  // A price 120 s old is still realtime and one 121 s old is stale. Both timestamp shapes, with a
  // space or a T and no offset, are read as +08:00 times.
  EXPECT_EQ(view.positions[0]["price_source"], "realtime");
  EXPECT_EQ(view.positions[1]["price_source"], "stale");
  // (350 - 300) * 100 = 5000, and 50 / 300 = 0.16667, which rounds to 0.1667 at four places.
  EXPECT_EQ(view.positions[0]["profit"], 5000.0);
  EXPECT_EQ(view.positions[0]["profit_ratio"], 0.1667);
  EXPECT_EQ(view.account["total_asset"], 130000.0);
  // 70000 of 130000 is 0.53846, which rounds to 0.5385.
  EXPECT_EQ(account::current_position_share("00700.HK"), 0.5385) << "both strategies' holdings count";
  EXPECT_EQ(overview().summary, "总资产 13.0万 / 持仓 2 只");
}

// Below 15 is low, 15 up to just under 20 is normal, 20 and above is high, and 30 is extreme; no
// VIX gives unknown.
TEST(MarketMood, VixBoundaries) {
  struct Case {
    std::optional<double> vix;
    const char* level;
    const char* text;
  } cases[] = {{14.999, "low", "偏低风险"}, {15, "normal", "中性"},   {19.99, "normal", "中性"},
               {20, "high", "偏高风险"},     {30, "extreme", "极端恐慌"}, {std::nullopt, "unknown", "数据不可用"}};
  for (const auto& c : cases) {
    Json m = account::market_mood(c.vix);
    EXPECT_EQ(m["level"], c.level);
    EXPECT_EQ(m["level_text"], c.text);
  }
  // The VIX is rounded to two decimals.
  EXPECT_EQ(account::market_mood(17.456)["vix"], 17.46);
  EXPECT_EQ(account::market_mood(std::nullopt)["hint"], "");
}

TEST_F(Portfolio, HistoryLeavesWeekendsOutAndSummarises) {
  add_snapshot("2026-05-08", 100000, 0);
  add_snapshot("2026-05-09", 999999, 0);  // a Saturday
  add_snapshot("2026-05-14", 110000, 0);
  Answer a = dispatch("GET", "/api/local/portfolio/history?days=10", "", token_for("u1"));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // Only the two weekday rows count; the Saturday row's 999999 is left out even though it lies
  // inside the window.
  EXPECT_EQ(a.body["data"]["count"], 2);
  // 100000 to 110000 is +10000, i.e. +10.00% of the first value, shown in units of 10000.
  EXPECT_EQ(a.body["summary"], "近 10 天: 2 个交易日记录, 资产 10.0万 → 11.0万 (+1.0万 / +10.00%)");
  a = dispatch("GET", "/api/local/portfolio/history?stock_code=aapl.us", "", token_for("u1"));
  // The lower-case code is upper-cased in the summary, and without days the window is 30 days.
  EXPECT_EQ(a.body["summary"], "AAPL.US 近 30 天无持仓快照");
}

TEST_F(Portfolio, CostOverridesAreSavedListedAndCleared) {
  const std::string t = token_for("u1");
  // Each body is posted in turn, so later cases see the effects of earlier ones: MSFT.US is set,
  // then cleared by an empty cost_price. The first case shows that the code is trimmed and
  // upper-cased and that a numeric string is accepted as the price.
  struct Case {
    Json body;
    int status;
    std::string msg_or_summary;
  } cases[] = {
      {Json{{"stock_code", " aapl.us "}, {"cost_price", "185.5"}, {"note", "x"}}, 200, "已设 AAPL.US 成本为 185.5"},
      {Json{{"stock_code", "MSFT.US"}, {"cost_price", 300}}, 200, "已设 MSFT.US 成本为 300.0"},
      {Json{{"stock_code", "MSFT.US"}, {"cost_price", ""}}, 200, "已清除 MSFT.US 的成本覆盖"},
      {Json{{"stock_code", ""}, {"cost_price", 1}}, 400, "stock_code 必填"},
      {Json{{"stock_code", "A.US"}, {"cost_price", "abc"}}, 400, "cost_price 必须是数字"},
  };
  for (const auto& c : cases) {
    Answer a = dispatch("POST", "/api/local/portfolio/cost-override", c.body.dump(), t);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    // Success answers carry their text in summary; refusals carry it in msg.
    EXPECT_EQ(c.status == 200 ? a.body["summary"] : a.body["msg"], c.msg_or_summary);
  }
  Answer list = dispatch("GET", "/api/local/portfolio/cost-overrides", "", t);
  // Only AAPL.US remains, because the MSFT.US override was cleared.
  EXPECT_EQ(list.body["data"], (Json{{"overrides", {{"AAPL.US", 185.5}}}, {"count", 1}}));
  EXPECT_EQ(list.body["summary"], "已配置 1 只股的成本覆盖");
  // The routes refuse a request without a token.
  EXPECT_EQ(dispatch("GET", "/api/local/portfolio/cost-overrides", "", "").status, 401);
  EXPECT_EQ(dispatch("GET", "/api/local/portfolio/overview", "", "").body["msg"], "未登录, 缺 Authorization: Bearer 头");
}

}  // namespace
}  // namespace kovra::test
