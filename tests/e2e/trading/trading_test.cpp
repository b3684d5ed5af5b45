// The live and sim trading routes of the real binary over HTTP.
#include "support/harness.h"

#include "core/sqlite_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kovra::test {
namespace {

// One server is started for the whole suite and shared by its tests, so each test uses its own
// user name in token_for to keep its data apart.
class TradingE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(ServerOptions{.extra_args = {"--no-agent"}}); }
  static void TearDownTestSuite() { delete server_; }

  // The per-user database for a mode, under the server's data root.
  static fs::path local_db(const std::string& user, const std::string& mode) {
    return server_->data_root() / "users" / user / mode / "data" / "local.db";
  }
  static Server* server_;
};
Server* TradingE2e::server_ = nullptr;

TEST_F(TradingE2e, OrdersAreRefusedAndAFreshAccountIsNotOpenedByReading) {
  const std::string token = token_for("fresh", "sim");
  // Live orders are refused with 403 and a fixed message.
  HttpResult order = server_->post("/api/local/live/order", Json{{"stock_code", "00700.HK"}, {"qty", 100}}, token);
  EXPECT_EQ(order.status, 403);
  EXPECT_EQ(order.json()["msg"], "本仓库不下单, IBKR 只读持仓. 请到券商 APP 手动挂.");

  HttpResult account = server_->get("/api/local/sim/account", token);
  ASSERT_EQ(account.status, 200);
  // Reading the account of a new user reports exists false rather than opening one; without a
  // token the same read is 401.
  EXPECT_EQ(account.json()["data"], (Json{{"exists", false}}));
  EXPECT_EQ(server_->get("/api/local/sim/account").status, 401);

  // 5000 is below the allowed initial cash and is refused; a reset with an empty body opens the
  // account at the default 1000000.
  HttpResult low = server_->post("/api/local/sim/account/reset", Json{{"initial_cash", 5000}}, token);
  EXPECT_EQ(low.status, 400);
  HttpResult reset = server_->send("POST", "/api/local/sim/account/reset", "", token);
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json()["data"]["initial_cash"], 1000000.0);
}

TEST_F(TradingE2e, AttachFindDetachAndCancelAPendingOrder) {
  const std::string token = token_for("flow", "sim");
  HttpResult attach = server_->post(
      "/api/local/sim/attach", Json{{"stock_code", "00700.hk"}, {"strategy_key", "Grid"}, {"mode", "advise"}}, token);
  ASSERT_EQ(attach.status, 200) << attach.body;
  HttpResult found = server_->get("/api/local/sim/routes/by-stock?code=00700.hk", token);
  // The code is sent lowercase and stored uppercase, and the by-stock lookup accepts either; the
  // live side has no route for it, so its data is null.
  EXPECT_EQ(found.json()["data"]["stock_code"], "00700.HK");
  EXPECT_EQ(server_->get("/api/local/live/routes/by-stock?code=00700.HK", token).json()["data"], nullptr);

  {
    // The pending row is inserted straight into the user's database; the connection lives only
    // inside this block.
    auto conn = sqlite::Connection::open(local_db("flow", "sim"));
    conn.insert(
        "INSERT INTO pending_orders (target_kind, strategy_key, stock_code, side, signal_price, signal_at, target_at) "
        "VALUES ('sim', 'Grid', '00700.HK', 'buy', 300, '2026-05-15T10:00:00+08:00', '2026-05-18T09:30:00+08:00')");
  }
  HttpResult pending = server_->get("/api/local/sim/pending", token);
  ASSERT_EQ(pending.json()["data"]["count"], 1);
  // dump() of the numeric id gives its decimal text for the URL.
  const std::string id = pending.json()["data"]["pending"][0]["id"].dump();
  EXPECT_EQ(server_->send("POST", "/api/local/sim/pending/" + id + "/cancel", "", token).status, 200);
  // A second cancel finds no pending item in a cancellable state and gets 404.
  HttpResult again = server_->send("POST", "/api/local/sim/pending/" + id + "/cancel", "", token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["msg"], "该待执行项不存在或状态已变");

  EXPECT_EQ(server_->send("DELETE", "/api/local/sim/detach?stock_code=00700.HK", "", token).json()["msg"], "已卸载");
  EXPECT_EQ(server_->send("DELETE", "/api/local/sim/detach?stock_code=00700.HK", "", token).status, 404);
}

// Another writer holding the database briefly (the archivist, say) delays a reset instead of
// failing it, and the reset still lands whole.
TEST_F(TradingE2e, ResetWaitsForAnotherWriterAndLandsWhole) {
  const std::string token = token_for("busy", "sim");
  ASSERT_EQ(server_->post("/api/local/sim/attach", Json{{"stock_code", "AAPL.US"}, {"strategy_key", "Grid"}}, token).status,
            200);
  auto conn = sqlite::Connection::open(local_db("busy", "sim"));
  // Cash set to 1 and a held position give the reset something to undo.
  conn.execute("UPDATE sim_account SET cash = 1");
  conn.execute(
      "INSERT INTO sim_positions (strategy_key, stock_code, quantity, avg_cost, last_price, opened_at) "
      "VALUES ('Grid', 'AAPL.US', 10, 100, 110, 'x')");

  // The thread holds a write transaction on the same database for 800 ms; the test thread does not
  // touch conn again until after the join.
  std::thread holder([&conn] {
    sqlite::Transaction tx(conn);
    conn.execute("UPDATE sim_account SET updated_at = 'held'");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    tx.commit();
  });
  // The 100 ms pause lets the holder open its transaction before the reset is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HttpResult reset = server_->send("POST", "/api/local/sim/account/reset", "", token);
  holder.join();
  ASSERT_EQ(reset.status, 200) << reset.body;
  Json account = server_->get("/api/local/sim/account", token).json()["data"];
  // Cash back at 1000000 with market value 0 shows that the account and the position were reset
  // together.
  EXPECT_EQ(account["cash"], 1000000.0);
  EXPECT_EQ(account["market_value"], 0.0);
}

// A falsy optional field of an attach (absent, null, 0, "", empty) takes its default.
TEST_F(TradingE2e, FalsyAttachFieldsTakeTheDefaults) {
  const std::string token = token_for("falsy", "sim");
  const char* optional[] = {"stock_name", "strategy_kind", "custom_params", "mode", "max_position_pct",
                            "stop_loss_pct", "priority", "tick_period"};
  struct Case {
    const char* code;
    Json empty;
  } cases[] = {{"00700.HK", ""}, {"AAPL.US", 0}, {"2330.TW", nullptr}};
  for (const auto& c : cases) {
    Json body{{"stock_code", c.code}, {"strategy_key", "Grid"}};
    // Every optional key gets the same falsy value; each case uses its own stock so the
    // attachments do not collide.
    for (const char* key : optional) body[key] = c.empty;
    HttpResult attach = server_->post("/api/local/sim/attach", body, token);
    ASSERT_EQ(attach.status, 200) << c.empty.dump() << " " << attach.body;
    Json route = server_->get(std::string("/api/local/sim/routes/by-stock?code=") + c.code, token).json()["data"];
    EXPECT_EQ(route["strategy_kind"], "builtin") << c.empty.dump();
    EXPECT_EQ(route["custom_params"], Json::object()) << c.empty.dump();
    EXPECT_EQ(route["mode"], "auto") << c.empty.dump();
    EXPECT_EQ(route["max_position_pct"], 0.3) << c.empty.dump();
    EXPECT_EQ(route["stop_loss_pct"], 0.1) << c.empty.dump();
    EXPECT_EQ(route["priority"], 2) << c.empty.dump();
    EXPECT_EQ(route["tick_period"], "1d") << c.empty.dump();
  }
}

}  // namespace
}  // namespace kovra::test
