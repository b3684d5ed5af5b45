// The notification feeds over a mode's local.db, dispatched through the real router.
#include "server/route_groups.h"
#include "support/in_process.h"
#include "trading/local_db.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra::test {
namespace {

// Registers only the notification routes on the in-process router and pins the clock, so each
// feed's idea of today and every ts_unix value can be repeated.
class Notifications : public InProcessRoutes {
 protected:
  void SetUp() override {
    InProcessRoutes::SetUp();
    account::register_notifications_routes(router_);
    clock::SysTime t;
    ASSERT_TRUE(clock::parse_iso("2026-05-15T16:00:00+08:00", t));
    // The lambda captures the parsed instant by value, so every later clock read returns the same
    // moment.
    clock::set_now_source([t] { return t; });
  }
  // Dispatches as user u1 in the given mode, asserts a 200 and returns only the data member of the
  // answer.
  Json get(const std::string& target, const std::string& mode) const {
    Answer a = dispatch("GET", target, "", token_for("u1", mode));
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["data"];
  }
  // Opens the same local.db file that the routes read for u1 in that mode, under the fixture's
  // temporary home.
  sqlite::Connection db(const std::string& mode) const {
    return trading::local_db::open_path(home_.path() / ".kovra-trade-hk" / "users" / "u1" / mode / "data" / "local.db");
  }
};

TEST_F(Notifications, TodaysLiveTradesWithTheirPriceAndStatusWords) {
  auto conn = db("live");
  const char* insert =
      "INSERT INTO live_trades (strategy_key, stock_code, stock_name, side, qty, signal_price, fill_price, signal_at, "
      "placed_at, status) VALUES ('k', ?, ?, ?, ?, ?, ?, 'x', ?, ?)";
  // A NULL fill_price leaves the signal price as the only price for this row.
  conn.insert(insert, {"00700.HK", "腾讯控股", "buy", 200, 352.4, nullptr, "2026-05-15T10:00:00+08:00", "submitted"});
  conn.insert(insert, {"AAPL.US", "", "sell", 10, 190.0, 191.5, "2026-05-15 11:00:00", "filled"});
  conn.insert(insert, {"09988.HK", "阿里巴巴", "buy", 100, 80.0, 80.5, "2026-05-14T15:00:00+08:00", "filled"});
  // placed_at here is not an ISO time, yet it starts with today's date, so the row still counts;
  // its ts_unix comes out as 0.
  conn.insert(insert, {"MSFT.US", "微软", "sell", 5, 400.0, nullptr, "2026-05-15 收盘后", "odd"});

  Json feed = get("/api/local/notifications/trade", "live");
  // Items come newest id first: the odd row (id 4), the AAPL row (id 2), then the first row (id
  // 1).
  ASSERT_EQ(feed["count"], 3) << feed.dump(2) << " (yesterday's trade is left out)";
  // With no fill, the signal price is shown, and an unknown status is echoed verbatim in the
  // parentheses.
  EXPECT_EQ(feed["items"][0]["reason"], "卖出 5股 @ 400.0 (odd)");
  EXPECT_EQ(feed["items"][0]["ts_unix"], 0);
  // An empty stock_name falls back to the code.
  EXPECT_EQ(feed["items"][1]["stock_name"], "AAPL.US");
  // The fill price 191.5 wins over the signal price 190.0, and a known status is turned into a
  // status word.
  EXPECT_EQ(feed["items"][1]["reason"], "卖出 10股 @ 191.5 (已成交)");
  EXPECT_EQ(feed["items"][2]["price"], 352.4);
  EXPECT_EQ(feed["items"][2]["reason"], "买入 200股 @ 352.4 (已委托)");
  EXPECT_EQ(feed["items"][2]["ts_unix"], 1778810400);

  // Of today's rows, only id 4 is above 2; id 3 is yesterday's and stays out.
  EXPECT_EQ(get("/api/local/notifications/trade?since_id=2", "live")["count"], 1);
  // A limit of 0 still yields one item, so the limit is raised to at least 1.
  EXPECT_EQ(get("/api/local/notifications/trade?limit=0", "live")["count"], 1);
  // Query values that cannot be parsed fall back to the defaults and return all three rows.
  EXPECT_EQ(get("/api/local/notifications/trade?limit=zz&since_id=zz", "live")["count"], 3);
  EXPECT_EQ(get("/api/local/notifications/trade", "sim")["count"], 0) << "modes do not mix";
  // A request with no bearer token gets 401 before any database is read.
  EXPECT_EQ(dispatch("GET", "/api/local/notifications/trade", "", "").status, 401);
}

TEST_F(Notifications, SimTradesAndReviewsThatNeedAttention) {
  auto conn = db("sim");
  conn.insert(
      "INSERT INTO sim_trades (strategy_key, stock_code, stock_name, side, qty, price, amount, reason, ts) "
      "VALUES ('k', '00700.HK', NULL, 'buy', 100, 350, 35000, '触发 MA20', '2026-05-14T09:31:00+08:00')");
  conn.insert(
      "INSERT INTO sim_trades (strategy_key, stock_code, stock_name, side, qty, price, amount, reason, ts) "
      "VALUES ('k', '00700.HK', NULL, 'buy', 100, 350, 35000, '触发 MA20', '2026-05-15T09:31:00+08:00')");
  Json trades = get("/api/local/notifications/trade", "sim");
  // Only today's sim trade appears; the first insert is yesterday's.
  ASSERT_EQ(trades["count"], 1);
  // A NULL stock_name falls back to the code, and the row's own reason column is passed through.
  EXPECT_EQ(trades["items"][0]["stock_name"], "00700.HK");
  EXPECT_EQ(trades["items"][0]["reason"], "触发 MA20");

  const char* review =
      "INSERT INTO plan_reviews (review_date, stock_code, stock_name, verdict, summary, reasons_json, created_at) "
      "VALUES (?, ?, '', ?, NULL, ?, ?)";
  conn.insert(review, {"2026-05-08", "A.US", "needs_adjust", "[\"a\"]", "2026-05-08T17:00:00+08:00"});
  conn.insert(review, {"2026-05-07", "B.US", "invalidated", "[]", "2026-05-07T17:00:00+08:00"});
  conn.insert(review, {"2026-05-14", "C.US", "still_valid", "[]", "2026-05-14T17:00:00+08:00"});
  // D has a reasons_json and a created_at that cannot be parsed; both must degrade rather than
  // fail the feed.
  conn.insert(review, {"2026-05-14", "D.US", "invalidated", "not json", "yesterday"});
  Json reviews = get("/api/local/notifications/plan-review", "sim");
  // C, which is still valid, is left out, and B, one day older than A, falls outside the lookback;
  // that leaves D and A.
  ASSERT_EQ(reviews["count"], 2) << reviews.dump(2);
  // For D, the bad JSON gives an empty reasons list, the NULL summary becomes "", the empty name
  // falls back to the code, and the raw created_at is kept as ts with ts_unix 0.
  EXPECT_EQ(reviews["items"][0], Json::parse(R"({"id": 4, "stock_code": "D.US", "stock_name": "D.US",
      "verdict": "invalidated", "summary": "", "reasons": [], "suggested_action": "", "review_date": "2026-05-14",
      "ts": "yesterday", "ts_unix": 0})"));
  EXPECT_EQ(reviews["items"][1]["reasons"], Json::array({"a"}));
  // A since_id above every row gives an empty list with count 0, not an error.
  EXPECT_EQ(get("/api/local/notifications/repo?since_id=9", "sim"), (Json{{"items", Json::array()}, {"count", 0}}));
}

}  // namespace
}  // namespace kovra::test
