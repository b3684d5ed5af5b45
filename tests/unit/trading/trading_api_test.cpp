/*
 * Drives the local trading HTTP API through the fixture's send and post helpers, each returning an
 * Answer with a status and a parsed body that holds code, msg and data. The tests cover the order
 * endpoints that refuse every request, authentication, live mode switching and version upgrades,
 * the sim attach, update and detach flow, the sim account, pending orders, trade queries and the
 * trade archive read from the account database. Setup and checks often bypass HTTP and call
 * routes_store, local_db or pending_orders directly, so the API's answers can be compared with
 * what is actually stored.
 */
#include "trading/local_db.h"
#include "trading/routes_store.h"
#include "trading/sim_account.h"

#include "core/paths.h"
#include "fixture.h"

namespace kovra::test {
namespace {

namespace rs = trading::routes_store;

class TradingApi : public TradingFixture {
 protected:
  // Builds PriceTarget custom params with one stop-loss stage at stop; a non-positive stop such as
  // -1 fails validation.
  static Json price_target(double stop = 242) {
    return Json{{"stages", Json::array({Json{{"id", "sl_1"}, {"trigger", "price_below"}, {"value", stop},
                                             {"action", "sell_pct"}, {"qty_pct", 1.0}}})}};
  }
};

TEST_F(TradingApi, OrderEndpointsAlwaysRefuse) {
  // The body is empty, valid or unparsable, and every one gets the same 403, so the refusal does
  // not depend on the body.
  for (const std::string body : {"", "{\"stock_code\":\"00700.HK\",\"qty\":100}", "not json"}) {
    Answer a = send("POST", "/api/local/live/order", body);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body["msg"], "本仓库不下单, IBKR 只读持仓. 请到券商 APP 手动挂.");
  }
  Answer c = send("POST", "/api/local/live/cancel-order", "{}");
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(c.body["code"], 403);
  EXPECT_EQ(c.body["msg"], "本仓库不撤单, IBKR 只读持仓. 请到券商 APP 手动撤.");
}

TEST_F(TradingApi, RequestsWithoutAUserAre401) {
  // The empty last argument sends no token, which yields 401.
  Answer a = send("GET", "/api/local/sim/account", "", "");
  EXPECT_EQ(a.status, 401);
}

TEST_F(TradingApi, LiveModeSwitchKeepsTheLockedVersionAndUpgradeMovesIt) {
  add_strategy("Grid", R"({"version": "v1"})");
  ASSERT_TRUE(rs::attach_route("00700.HK", "腾讯", "Grid", "live"));
  const Json before = rs::get_route("00700.HK", "live").value();
  // The catalogue now says v2, but the attached route still holds v1.
  add_strategy("Grid", R"({"version": "v2"})");  // the strategy is edited later

  set_time("2026-05-16T10:00:00+08:00");
  // The code is upper-cased and the mode trimmed and lower-cased to "auto". Switching the mode
  // leaves the locked version v1 and attached_at untouched.
  Answer a = post("/api/local/live/update-mode", Json{{"stock_code", "00700.hk"}, {"mode", " AUTO "}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["msg"], "已切到自动下单");
  EXPECT_EQ(a.body["data"]["mode"], "auto");
  EXPECT_EQ(a.body["data"]["strategy_version"], "v1");
  EXPECT_EQ(a.body["data"]["attached_at"], before["attached_at"]);

  struct Refusal {
    Json body;
    int status;
    const char* msg;
  };
  // An empty body lacks the code, "manual" is neither advise nor auto, and a code not attached to
  // live gives 404.
  const Refusal refusals[] = {
      {Json::object(), 400, "stock_code 必填"},
      {Json{{"stock_code", "00700.HK"}, {"mode", "manual"}}, 400, "mode 必须是 advise 或 auto"},
      {Json{{"stock_code", "AAPL.US"}, {"mode", "advise"}}, 404, "该股没挂在实盘上"},
  };
  for (const auto& r : refusals) {
    Answer x = post("/api/local/live/update-mode", r.body);
    EXPECT_EQ(x.status, r.status);
    EXPECT_EQ(x.body["msg"], r.msg);
  }

  // The upgrade takes the catalogue's current version, reports the old one beside it and leaves
  // the mode at auto.
  Answer up = post("/api/local/live/upgrade-version", Json{{"stock_code", "00700.hk"}});
  ASSERT_EQ(up.status, 200) << up.body.dump();
  EXPECT_EQ(up.body["msg"], "已升级到 v2");
  EXPECT_EQ(up.body["data"], (Json{{"stock_code", "00700.HK"}, {"strategy_key", "Grid"}, {"old_version", "v1"},
                                    {"strategy_version", "v2"}}));
  EXPECT_EQ(rs::get_route("00700.HK", "live").value()["mode"], "auto");

  // Without a version anywhere: refused, nothing changes.
  add_strategy("Bare", R"({"name": "no version"})");
  ASSERT_TRUE(rs::attach_route("AAPL.US", "", "Bare", "live"));
  // The file bytes are saved so the refused upgrade can be shown to write nothing.
  const std::string file_before = read_file(data_dir("live") / "routes.json").value();
  Answer none = post("/api/local/live/upgrade-version", Json{{"stock_code", "AAPL.US"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["msg"], "策略 meta.json 没写 version 字段, 无法自动升级");
  EXPECT_EQ(read_file(data_dir("live") / "routes.json").value(), file_before);
  // A version given in the body is used even though the catalogue has none.
  Answer explicit_version = post("/api/local/live/upgrade-version", Json{{"stock_code", "AAPL.US"}, {"version", "v9"}});
  EXPECT_EQ(explicit_version.body["data"]["strategy_version"], "v9");
  EXPECT_EQ(post("/api/local/live/upgrade-version", Json{{"stock_code", "MSFT.US"}}).status, 404);
}

TEST_F(TradingApi, SimAttachChecksModeValidationAndOpensTheAccount) {
  // The live mode is pointed to plan-with-attach.
  Answer live = post("/api/local/sim/attach", Json{{"stock_code", "00700.HK"}, {"strategy_key", "PriceTarget"}},
                     token_for("u1", "live"));
  EXPECT_EQ(live.status, 400);
  EXPECT_TRUE(live.body["msg"].get<std::string>().starts_with("当前是 live 模式, 不能调 sim/attach"));
  EXPECT_NE(live.body["msg"].get<std::string>().find("POST /api/local/plans/with-attach"), std::string::npos);

  EXPECT_EQ(post("/api/local/sim/attach", Json{{"stock_code", "00700.HK"}}).body["msg"], "stock_code 和 strategy_key 必填");

  // Both faults are reported in one message, as the prefix followed by the summary form. The stop
  // -1 is rendered as -1.0, and the full entries are returned under data.errors.
  Answer invalid = post("/api/local/sim/attach", Json{{"stock_code", "00700.HK"}, {"strategy_key", "PriceTarget"},
                                                      {"max_position_pct", 30}, {"custom_params", price_target(-1)}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body["msg"],
            "参数校验失败: max_position_pct=30 应是 0~1.0 比例 (例 0.30 表示 30%, 不是 30%); "
            "custom_params.stages[0].value=-1.0 价位类 trigger value 应大于 0 (绝对价)");
  EXPECT_EQ(invalid.body["data"]["errors"].size(), 2u);
  EXPECT_FALSE(trading::sim_state::get_account());  // refused before anything was opened

  Answer bad_mode = post("/api/local/sim/attach", Json{{"stock_code", "00700.HK"}, {"strategy_key", "Grid"},
                                                       {"mode", "Manual"}});
  EXPECT_EQ(bad_mode.status, 400);
  EXPECT_TRUE(bad_mode.body["msg"].get<std::string>().starts_with("mode='manual' 非法"));

  // A max_position_pct of 0 counts as unset and takes the 0.3 default, the name is trimmed and the
  // sim mode defaults to auto. This attach replaces the Grid record left for 00700.HK.
  Answer ok = post("/api/local/sim/attach", Json{{"stock_code", "00700.hk"}, {"strategy_key", "PriceTarget"},
                                                 {"stock_name", " 腾讯 "}, {"max_position_pct", 0},
                                                 {"custom_params", price_target()}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["msg"], "已挂到模拟盘");
  EXPECT_EQ(ok.body["data"]["mode"], "auto");
  EXPECT_EQ(ok.body["data"]["max_position_pct"], 0.3);  // falsy values take the defaults
  EXPECT_EQ(ok.body["data"]["stock_name"], "腾讯");
  Json tasks = send("GET", "/api/local/sim/tasks").body["data"];
  EXPECT_EQ(tasks["count"], 2);  // Grid (from the refused mode) and PriceTarget
  Json account = send("GET", "/api/local/sim/account").body["data"];
  EXPECT_EQ(account["exists"], true);
  // The first successful attach opens the account with 1000000 in total assets.
  EXPECT_EQ(account["total_asset"], 1000000.0);

  // A request whose token names no mode proceeds.
  EXPECT_EQ(post("/api/local/sim/attach", Json{{"stock_code", "AAPL.US"}, {"strategy_key", "Grid"}},
                 make_token(Json{{"sub", "u1"}}))
                .status,
            200);

  // Parameter updates are validated against the route's strategy.
  Answer upd = post("/api/local/sim/update-custom-params",
                    Json{{"stock_code", "00700.HK"}, {"custom_params", Json{{"stages", Json::array()}}}});
  EXPECT_EQ(upd.status, 400);
  EXPECT_EQ(upd.body["data"]["errors"][0]["field"], "custom_params.stages");
  // A non-object custom_params is refused with its own message, ahead of validation.
  EXPECT_EQ(post("/api/local/sim/update-custom-params", Json{{"stock_code", "00700.HK"}, {"custom_params", "x"}})
                .body["msg"],
            "custom_params 必须是对象");
  EXPECT_EQ(post("/api/local/sim/update-custom-params", Json{{"stock_code", "MSFT.US"}, {"custom_params", Json::object()}})
                .status,
            404);
  Answer good = post("/api/local/sim/update-custom-params",
                     Json{{"stock_code", "00700.HK"}, {"custom_params", price_target(250)}});
  ASSERT_EQ(good.status, 200);
  EXPECT_EQ(good.body["data"]["custom_params"], price_target(250));

  EXPECT_EQ(post("/api/local/sim/update-mode", Json{{"stock_code", "00700.HK"}, {"mode", "advise"}}).body["msg"],
            "已切到 advise");
  Answer by_stock = send("GET", "/api/local/sim/routes/by-stock?code=00700.hk");
  EXPECT_EQ(by_stock.body["data"]["mode"], "advise");
  // The two routes are 00700.HK and AAPL.US.
  EXPECT_EQ(send("GET", "/api/local/sim/routes").body["data"]["count"], 2);
  EXPECT_EQ(send("GET", "/api/local/sim/status").body["data"]["routes_count"], 2);
  // Sim status carries no circuit_breaker block.
  EXPECT_FALSE(send("GET", "/api/local/sim/status").body["data"].contains("circuit_breaker"));
  EXPECT_EQ(send("DELETE", "/api/local/sim/detach?stock_code=00700.HK").body["msg"], "已卸载");
  // The first delete removes the route, so the second finds it gone.
  EXPECT_EQ(send("DELETE", "/api/local/sim/detach?stock_code=00700.HK").body["msg"], "该股没挂在模拟盘上");
}

TEST_F(TradingApi, SimAccountIsNotOpenedByReadingAndResetChecksTheCash) {
  Answer a = send("GET", "/api/local/sim/account");
  ASSERT_EQ(a.status, 200);
  // Reading a missing account reports exists false and, as the query shows, adds no row.
  EXPECT_EQ(a.body["data"], (Json{{"exists", false}}));
  EXPECT_EQ(trading::local_db::execute_query("SELECT * FROM sim_account").size(), 0u);

  // 5000 is below the 10000 minimum; text that is not a number is refused the same way.
  Answer low = post("/api/local/sim/account/reset", Json{{"initial_cash", 5000}});
  EXPECT_EQ(low.status, 400);
  EXPECT_EQ(low.body["msg"], "模拟初始资金须在 10000 ~ 10000000 元之间 (1 万 ~ 1000 万)");
  EXPECT_EQ(post("/api/local/sim/account/reset", Json{{"initial_cash", "lots"}}).status, 400);

  // With no body, reset takes its initial cash from the settings file.
  write_raw(home_.path() / ".kovra-trade-hk" / "settings.json", R"({"trade": {"simInitialCash": 50000}})");
  Answer reset = send("POST", "/api/local/sim/account/reset");
  ASSERT_EQ(reset.status, 200) << reset.body.dump();
  EXPECT_EQ(reset.body["data"], (Json{{"reset", true}, {"initial_cash", 50000.0}}));
  EXPECT_EQ(send("GET", "/api/local/sim/account").body["data"]["cash"], 50000.0);
  // The text "20000.456" is parsed and rounded to two decimals, giving 20000.46.
  EXPECT_EQ(post("/api/local/sim/account/reset", Json{{"initial_cash", "20000.456"}}).body["data"]["initial_cash"],
            20000.46);
}

TEST_F(TradingApi, PendingOrdersAreListedAndCancelledPerAccount) {
  namespace po = trading::pending_orders;
  // The same order is queued once for sim and once for live, so each account's listing and
  // cancelling can be checked on its own.
  po::NewOrder o{.target_kind = "sim", .strategy_key = "Grid", .stock_code = "00700.HK", .side = "buy",
                 .signal_price = 300, .target_at = "2026-05-18T09:30:00+08:00"};
  int64_t sim_id = po::queue_pending(o);
  o.target_kind = "live";
  int64_t live_id = po::queue_pending(o);

  Json listed = send("GET", "/api/local/sim/pending?strategy_key=Grid").body["data"];
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["pending"][0]["id"], sim_id);

  const std::string sim_cancel = "/api/local/sim/pending/" + std::to_string(sim_id) + "/cancel";
  // A sim id cancelled through the live path gives 404, since each account only sees its own
  // items.
  EXPECT_EQ(send("POST", "/api/local/live/pending/" + std::to_string(sim_id) + "/cancel").status, 404);
  EXPECT_EQ(send("POST", sim_cancel).body["msg"], "已取消");
  // The item is no longer pending, so a second cancel gives 404; a non-numeric id does the same.
  Answer again = send("POST", sim_cancel);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["msg"], "该待执行项不存在或状态已变");
  EXPECT_EQ(send("POST", "/api/local/sim/pending/abc/cancel").status, 404);
  EXPECT_EQ(send("GET", "/api/local/live/pending").body["data"]["pending"][0]["id"], live_id);
  EXPECT_EQ(send("GET", "/api/local/sim/pending?status=cancelled").body["data"]["count"], 1);
}

TEST_F(TradingApi, TradeQueriesNeedAFilter) {
  // Live trade queries need strategy_key, while sim trade queries accept either filter.
  EXPECT_EQ(send("GET", "/api/local/live/trades").body["msg"], "strategy_key 必填");
  EXPECT_EQ(send("GET", "/api/local/sim/trades").body["msg"], "strategy_key 和 stock_code 至少传一个");
  EXPECT_EQ(send("GET", "/api/local/live/routes/by-strategy").body["msg"], "key 必填");
  EXPECT_EQ(send("GET", "/api/local/live/routes/by-stock").body["msg"], "code 必填");
  trading::local_db::execute_insert(
      "INSERT INTO sim_trades (strategy_key, stock_code, side, qty, price, amount, ts) "
      "VALUES ('Grid', '00700.HK', 'buy', 100, 10, 1000, '2026-05-15T09:40:00+08:00')");
  // The code is upper-cased before matching, and the filters combine: adding the key Other finds
  // nothing.
  EXPECT_EQ(send("GET", "/api/local/sim/trades?stock_code=00700.hk").body["data"]["count"], 1);
  EXPECT_EQ(send("GET", "/api/local/sim/trades?stock_code=00700.hk&strategy_key=Other").body["data"]["count"], 0);
}

TEST_F(TradingApi, TradeArchiveReadsTheBrokerDatabase) {
  // Before the archive table exists the answer is still 200, with zero trades over the default
  // 90-day window.
  Answer empty = send("GET", "/api/local/live/trades-archive");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["data"]["summary"], "近 90 天, 成交 0 笔");
  EXPECT_EQ(empty.body["data"]["count"], 0);

  {
    auto conn = sqlite::Connection::open(paths::account_db_path());
    conn.exec(
        "CREATE TABLE ibkr_trades_archive (traded_id TEXT, order_id TEXT, stock_code TEXT, side TEXT, "
        "traded_price REAL, traded_volume INTEGER, traded_amount REAL, traded_time TEXT, trade_date TEXT, "
        "archived_at TEXT, account TEXT)");
    // Columns are traded_id, stock_code, side, trade_date and traded_amount; the sides mix upper
    // and lower case.
    const char* rows[][5] = {
        {"1", "00700.HK", "BUY", "2026-05-14", "61234.5"},
        {"2", "00700.HK", "sell", "2026-05-15", "40000"},
        {"3", "AAPL.US", "BUY", "2026-05-15", "1000"},
        {"4", "00700.HK", "BUY", "2026-01-01", "5"},  // older than the window
    };
    for (const auto& r : rows) {
      conn.execute(
          "INSERT INTO ibkr_trades_archive (traded_id, stock_code, side, trade_date, traded_time, traded_amount) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {r[0], r[1], r[2], r[3], std::string(r[3]) + " 10:00:00", std::stod(r[4])});
    }
  }
  // Row 4 is outside the window, so rows 1 and 2 remain. Their total is 61234.5 + 40000 =
  // 101234.5, shown in units of 10000 as 10.12, and the buy and sell counts are 1 each despite the
  // mixed case.
  Json d = send("GET", "/api/local/live/trades-archive?stock_code=00700.hk").body["data"];
  ASSERT_EQ(d["count"], 2);
  EXPECT_EQ(d["trades"][0]["traded_id"], "2");  // newest first
  EXPECT_FALSE(d["trades"][0].contains("account"));
  EXPECT_EQ(d["total_amount"], 101234.5);
  EXPECT_EQ(d["summary"], "近 90 天, 00700.HK, 成交 2 笔 (买 1 卖 1), 累计金额 10.12 万");
  // side=sell matches only row 2; days=1000 widens the window enough to take all four rows.
  EXPECT_EQ(send("GET", "/api/local/live/trades-archive?side=sell").body["data"]["count"], 1);
  EXPECT_EQ(send("GET", "/api/local/live/trades-archive?days=1000").body["data"]["count"], 4);
}

TEST_F(TradingApi, LiveStatusAndBreakerReset) {
  // Unreadable state shows as tripped in status, and the breaker reset route clears it.
  write_raw(data_dir("live") / "state.json", "{broken");
  Json status = send("GET", "/api/local/live/status").body["data"];
  EXPECT_EQ(status["circuit_breaker"]["tripped"], true);
  EXPECT_EQ(status["trader_available"], false);
  EXPECT_EQ(status["routes_count"], 0);
  EXPECT_EQ(send("POST", "/api/local/live/circuit-breaker/reset").body["msg"], "熔断已重置");
  EXPECT_EQ(send("GET", "/api/local/live/status").body["data"]["circuit_breaker"]["tripped"], false);
}

}  // namespace
}  // namespace kovra::test
