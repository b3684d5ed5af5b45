// The plans routes of the real binary over HTTP, on the cloud stand-in (which serves the
// market regime stamped into saved plans).
#include "support/harness.h"

#include "core/files.h"
#include "core/sqlite_db.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

// A plan that passes every check. Its meta comment carries status, intent and horizon, the stop at
// 360 matches kStopStages, and tests insert sections before the plan_footer marker.
const std::string kPlan =
    "# 腾讯控股 (00700.HK) · 交易计划\n"
    "> 状态: 进行中 · 意图: 持有 · 周期: 波段\n"
    "<!-- meta: status=active intent=hold time_horizon=swing -->\n"
    "\n"
    "## 当前操作建议\n"
    "**继续持有** — 回踩 MA20 企稳前不加仓\n"
    "理由: 回购持续, 估值处于区间下沿\n"
    "\n"
    "## 仓位计划\n"
    "- 目标区间: 10% ~ 15%\n"
    "- 来源: AI 建议\n"
    "\n"
    "## 出场计划\n"
    "### 止损\n"
    "#### 跌破 360 全清\n"
    "- 触发: 价格 <= 360 元\n"
    "- 动作: 市价卖出 100%\n"
    "- 说明: 硬止损\n"
    "\n"
    "## 加仓计划\n"
    "暂不加仓\n"
    "\n"
    "## 判断逻辑\n"
    "回购与版号恢复支撑中期盈利修复。\n"
    "<!-- plan_footer -->\n";

// One stop stage that sells the whole position (qty_pct 1.0) once the price falls below 360.
const Json kStopStages = Json::parse(R"({"stages": [
  {"id": "sl_abs", "trigger": "price_below", "value": 360, "action": "sell_pct", "qty_pct": 1.0}]})");

// Body for with-attach. strategy_key makes the call attach a route as well as write the plan; the
// cases below show that max_position_pct and stop_loss_pct are then required.
Json attach_body(const std::string& plan = kPlan) {
  return Json{{"stock_code", "00700.HK"},   {"stock_name", "腾讯控股"},  {"plan_md", plan},
              {"strategy_key", "PriceTarget"}, {"custom_params", kStopStages}, {"max_position_pct", 0.15},
              {"stop_loss_pct", 0.08}};
}

// Paths mirror the per-user layout users/<user>/<mode>: the plan lives under
// projects/stocks/<code>-<name>, and routes under data/routes.json.
class PlansE2e : public ServerOnStub<PlansE2e> {
 protected:
  static fs::path user_dir(const std::string& user, const std::string& mode) {
    return server_->data_root() / "users" / user / mode;
  }
  static fs::path plan_file(const std::string& user, const std::string& mode = "live") {
    return user_dir(user, mode) / "projects" / "stocks" / "00700.HK-腾讯控股" / "交易计划.md";
  }
  // Returns an empty object when routes.json cannot be read, so a user with no routes compares
  // equal to {}.
  static Json routes(const std::string& user, const std::string& mode = "live") {
    JsonFile f = read_json_file(user_dir(user, mode) / "data" / "routes.json");
    return f.ok() ? f.value["routes"] : Json::object();
  }
  // An absent file reads as "<missing>", so before/after comparisons also catch a file being
  // created or removed.
  static std::string file_text(const fs::path& p) { return read_file(p).value_or("<missing>"); }
};

TEST_F(PlansE2e, APassingPlanWritesPlanAndRouteWithTheRegimeStamp) {
  const std::string token = token_for("pass");
  HttpResult r = server_->post("/api/local/plans/with-attach", attach_body(), token);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["msg"], "已写 .md + 挂 route");
  EXPECT_EQ(j["data"]["route"]["strategy_key"], "PriceTarget");
  EXPECT_EQ(j["mutation"], (Json{{"type", "plan_attach"}, {"stock_code", "00700.HK"}, {"stock_name", "腾讯控股"},
                                 {"had_route", false}, {"mode", "live"}}));
  EXPECT_TRUE(j["lint_issues"].is_array());

  const std::string saved = file_text(plan_file("pass"));
  // The regime block goes right after the meta line, separated by blank lines, and starts with a
  // date stamp.
  EXPECT_NE(saved.find("<!-- meta: status=active intent=hold time_horizon=swing -->\n\n\n<!-- regime: date="),
            std::string::npos) << saved;
  // Level 1 with exposure 0.6 is rendered as the yellow-light line with 60% exposure, followed by
  // the engine details.
  EXPECT_NE(saved.find(" level=1 expo=0.6 -->\n> 📊 制定时市场状态: **黄灯** · 建议暴露 60% — JM趋势=牛、VIX=中波动、广度=谨慎 (引擎 "),
            std::string::npos) << saved;
  // The block ends just before the first section heading.
  EXPECT_NE(saved.find(")\n\n## 当前操作建议"), std::string::npos) << saved;
  Json route = routes("pass")["00700.HK"];
  EXPECT_EQ(route["max_position_pct"], 0.15);
  EXPECT_EQ(route["custom_params"], kStopStages);

  // a second save on the same day replaces the block: the file is byte for byte the same
  ASSERT_EQ(server_->post("/api/local/plans/with-attach", attach_body(), token).status, 200);
  EXPECT_EQ(file_text(plan_file("pass")), saved);
  int regime_calls = 0;
  for (const auto& req : stub_->requests())
    if (json_string(req, "path") == "/api/trade/market-regime/history") ++regime_calls;
  EXPECT_EQ(regime_calls, 1) << "the regime of the day is asked once";

  // get parses the stored block into regime_at_creation and also reports the current regime.
  Json got = server_->get("/api/local/plans/get?stock_code=00700.HK", token).json()["data"];
  EXPECT_EQ(got["regime_at_creation"]["level"], 1);
  EXPECT_EQ(got["regime_at_creation"]["expo"], 0.6);
  EXPECT_EQ(got["regime_at_creation"]["risk_level_cn"], "黄灯");
  EXPECT_EQ(got["regime_current"]["risk_level"], 1);
}

TEST_F(PlansE2e, APlanFailingAnyCheckWritesNothing) {
  const std::string token = token_for("refused");
  ASSERT_EQ(server_->post("/api/local/plans/with-attach", attach_body(), token).status, 200);
  const std::string plan_before = file_text(plan_file("refused"));
  const Json routes_before = routes("refused");

  // changed differs from the saved plan, so any write by a refused request would change the file
  // and be caught.
  std::string changed = kPlan;
  changed.replace(changed.find("硬止损"), std::string("硬止损").size(), "改过的说明");
  auto with = [&](std::function<void(Json&)> edit) {
    Json b = attach_body(changed);
    edit(b);
    return b;
  };
  // bad_skeleton renames a required section heading; no_target drops the target range line, which
  // lint reports as PLAN_002.
  std::string bad_skeleton = changed;
  bad_skeleton.replace(bad_skeleton.find("## 出场计划"), std::string("## 出场计划").size(), "## 出场计划 (止盈止损)");
  std::string no_target = changed;
  no_target.replace(no_target.find("- 目标区间: 10% ~ 15%\n"), std::string("- 目标区间: 10% ~ 15%\n").size(), "");

  // Request-shape errors answer 400 and route or lint failures answer 422. msg is matched by
  // prefix only, because some messages append details.
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string msg_prefix;
    const char* issue;  // the one lint issue expected first, if any
  } cases[] = {
      {"no code", with([](Json& b) { b.erase("stock_code"); }), 400, "stock_code 必填", nullptr},
      {"no name", with([](Json& b) { b["stock_name"] = "  "; }), 400, "stock_name 必填 (写 .md 需要中文名做目录)", nullptr},
      {"plan not text", with([](Json& b) { b["plan_md"] = 5; }), 400, "plan_md 必填 (markdown 原文)", nullptr},
      {"skeleton", with([&](Json& b) { b["plan_md"] = bad_skeleton; }), 400, "交易计划结构不合法: ", nullptr},
      {"no position cap", with([](Json& b) { b.erase("max_position_pct"); }), 422, "max_position_pct 必填", "ROUTE_002"},
      {"no stop loss", with([](Json& b) { b["stop_loss_pct"] = nullptr; }), 422, "stop_loss_pct 必填", "ROUTE_003"},
      {"validator", with([](Json& b) { b["max_position_pct"] = "lots"; }), 422, "挂载参数校验失败: max_position_pct=", nullptr},
      {"lint error", with([&](Json& b) { b["plan_md"] = no_target; }), 422, "lint 校验未通过, 修了 error 再提交", "PLAN_002"},
      {"route without stop stage", with([](Json& b) {
         // A take-profit stage with no stop stage, which lint flags as ROUTE_001.
         b["custom_params"] = Json::parse(R"({"stages": [
           {"id": "tp_1", "trigger": "price_above", "value": 360, "action": "sell_pct", "qty_pct": 0.5}]})");
       }), 422,
       "lint 校验未通过", "ROUTE_001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = server_->post("/api/local/plans/with-attach", c.body, token);
    ASSERT_EQ(r.status, c.status) << r.body;
    Json j = r.json();
    EXPECT_TRUE(json_string(j, "msg").starts_with(c.msg_prefix)) << j["msg"];
    if (c.issue) {
      bool found = false;
      for (const auto& i : j["lint_issues"]) found = found || i["code"] == c.issue;
      EXPECT_TRUE(found) << j["lint_issues"].dump();
    }
    // A validator failure also lists per-field errors in data.errors.
    if (std::string(c.name) == "validator") {
      EXPECT_EQ(j["data"]["errors"][0]["field"], "max_position_pct");
    }
    EXPECT_EQ(file_text(plan_file("refused")), plan_before);
    EXPECT_EQ(routes("refused"), routes_before);
  }
}

TEST_F(PlansE2e, WithoutAStrategyKeyTheRouteIsLeftAloneAndAReplacementReplacesIt) {
  const std::string token = token_for("keep");
  ASSERT_EQ(server_->post("/api/local/plans/with-attach", attach_body(), token).status, 200);
  const Json route = routes("keep")["00700.HK"];

  // Without strategy_key only the plan is written, and the existing route is kept. had_route
  // reports it, and lint's first issue is XREF_002.
  Json plain = attach_body();
  plain.erase("strategy_key");
  HttpResult r = server_->post("/api/local/plans/with-attach", plain, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["msg"], "已写 .md (route 未变更)");
  EXPECT_EQ(r.json()["data"]["route"], nullptr);
  EXPECT_EQ(r.json()["mutation"]["had_route"], true);
  EXPECT_EQ(r.json()["lint_issues"][0]["code"], "XREF_002");
  EXPECT_EQ(routes("keep")["00700.HK"], route);

  // A different strategy_key replaces the route. The string "3" becomes priority 3, and a
  // limit_offset_pct that will not convert falls back to 0.005.
  Json other = attach_body();
  other["strategy_key"] = "Grid";
  other["priority"] = "3";
  other["limit_offset_pct"] = "not a number";
  r = server_->post("/api/local/plans/with-attach", other, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["mutation"]["had_route"], true);
  Json replaced = routes("keep")["00700.HK"];
  EXPECT_EQ(replaced["strategy_key"], "Grid");
  EXPECT_EQ(replaced["priority"], 3);
  EXPECT_EQ(replaced["limit_offset_pct"], 0.005) << "a value that does not convert takes the default";
}

TEST_F(PlansE2e, PlansOfOneModeAreInvisibleToTheOther) {
  // The same user under two modes; a plan saved in sim must not appear in live.
  const std::string sim = token_for("modes", "sim"), live = token_for("modes", "live");
  ASSERT_EQ(server_->post("/api/local/plans/with-attach", attach_body(), sim).status, 200);
  EXPECT_TRUE(fs::exists(plan_file("modes", "sim")));
  EXPECT_TRUE(routes("modes", "sim").contains("00700.HK"));
  EXPECT_FALSE(routes("modes", "live").contains("00700.HK"));

  EXPECT_EQ(server_->get("/api/local/plans/list", sim).json()["data"].size(), 1u);
  EXPECT_EQ(server_->get("/api/local/plans/list", live).json()["data"].size(), 0u);
  EXPECT_EQ(server_->get("/api/local/plans/exists?stock_code=00700.HK", live).json()["data"]["exists"], false);
  EXPECT_EQ(server_->get("/api/local/plans/get?stock_code=00700.HK", live).status, 404);
  // Without a token the list route answers 401.
  EXPECT_EQ(server_->get("/api/local/plans/list").status, 401);
}

TEST_F(PlansE2e, ProbesCancelAndDelete) {
  const std::string token = token_for("probe");
  // a project directory without a plan: absent, and nothing is created
  fs::path dir = user_dir("probe", "live") / "projects" / "stocks" / "09988.HK-阿里巴巴";
  fs::create_directories(dir);
  Json e = server_->get("/api/local/plans/exists?stock_code=09988.HK", token).json()["data"];
  // A project directory without a plan reports exists false and a null path.
  EXPECT_EQ(e, (Json{{"exists", false}, {"path", nullptr}}));
  EXPECT_FALSE(fs::exists(user_dir("probe", "live") / "projects" / "stocks" / "00700.HK-腾讯控股"));

  // Cancelling when nothing exists still succeeds, with both flags false and no pending orders
  // cancelled.
  Json nothing = server_->post("/api/local/plans/cancel", Json{{"stock_code", "00700.HK"}, {"stock_name", "腾讯控股"}}, token).json();
  EXPECT_EQ(nothing["msg"], "已取消监听并删除计划");
  EXPECT_EQ(nothing["data"], (Json{{"stock_code", "00700.HK"}, {"route_removed", false}, {"md_deleted", false}, {"pending_cancelled", 0}}));

  ASSERT_EQ(server_->post("/api/local/plans/with-attach", attach_body(), token).status, 200);
  // The entry 7 is not an object and is skipped. Results are keyed by stock code.
  Json batch = server_->post("/api/local/plans/exists-batch",
                             Json{{"stocks", Json::array({Json{{"stock_code", "00700.HK"}}, Json{{"stock_code", "09988.HK"}}, 7})}},
                             token).json();
  EXPECT_EQ(batch["data"]["results"], (Json{{"00700.HK", true}, {"09988.HK", false}}));
  // A non-array stocks value is rejected with a message.
  EXPECT_EQ(server_->post("/api/local/plans/exists-batch", Json{{"stocks", "x"}}, token).json()["msg"], "stocks 必须是数组");

  // delete takes the file only; cancel takes the route (and the file when there is one)
  HttpResult del = server_->send("DELETE", "/api/local/plans?stock_code=00700.HK&stock_name=腾讯控股", "", token);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(fs::exists(plan_file("probe")));
  EXPECT_TRUE(routes("probe").contains("00700.HK"));
  // A second delete finds no file and says so.
  EXPECT_EQ(server_->send("DELETE", "/api/local/plans?stock_code=00700.HK", "", token).json()["msg"], "交易计划文件不存在");
  // Cancel works without stock_name and removes the route left behind by the delete.
  Json cancelled = server_->post("/api/local/plans/cancel", Json{{"stock_code", "00700.HK"}}, token).json()["data"];
  EXPECT_EQ(cancelled["route_removed"], true);
  EXPECT_FALSE(routes("probe").contains("00700.HK"));
}

TEST_F(PlansE2e, AcceptingASignalMarksThePlanAndQueuesTheOrderIgnoringQueuesNothing) {
  const std::string token = token_for("signals", "sim");
  ASSERT_EQ(server_->post("/api/local/plans/with-attach", attach_body(), token).status, 200);
  std::string text = file_text(plan_file("signals", "sim"));
  // Two unchecked signal items, each followed by its ps-id comment. The section is inserted before
  // the footer and written straight to disk.
  const std::string section =
      "## 待确认信号\n"
      "<!-- pending-signals: 自动维护, 用户/AI 不要手改, Phase 3.3 会加 [接受]/[忽略] 按钮 -->\n"
      "### 2026-05-02\n"
      "- [ ] **15:30 · PriceTarget·模拟** · 建议**买入** @ ¥352.4 (约 200 股) · 理由: 跌到 MA20 附近\n"
      "<!-- ps-id: sim-1 -->\n"
      "- [ ] **15:40 · PriceTarget·模拟** · 建议**卖出** @ ¥360 · 理由: 止损\n"
      "<!-- ps-id: sim-2 -->\n";
  text.insert(text.find("<!-- plan_footer -->"), section);
  ASSERT_TRUE(write_text_file(plan_file("signals", "sim"), text).ok());

  Json listed = server_->get("/api/local/plans/pending-signals/all", token).json()["data"];
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["by_stock"], (Json{{"00700.HK", 2}}));
  // Sorted newest first, so sim-2 (15:40) comes before sim-1 (15:30).
  EXPECT_EQ(listed["items"][0]["ps_id"], "sim-2");  // newest first

  // Accepting sim-1 checks its box, adds an accepted note and queues a sim buy. The quantity of
  // 200 comes from the item, and the reason gains an acceptance prefix.
  Json accept{{"stock_code", "00700.HK"}, {"stock_name", "腾讯控股"}, {"ps_id", "sim-1"}};
  HttpResult a = server_->post("/api/local/plans/pending-signal/accept", accept, token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["data"]["item"]["state"], "done");
  EXPECT_GT(a.json()["data"]["pending_id"].get<int64_t>(), 0);
  EXPECT_NE(file_text(plan_file("signals", "sim")).find("- [x] **15:30"), std::string::npos);
  EXPECT_NE(file_text(plan_file("signals", "sim")).find("已接受 @ "), std::string::npos);
  Json pending = server_->get("/api/local/sim/pending", token).json()["data"]["pending"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["target_kind"], "sim");
  EXPECT_EQ(pending[0]["side"], "buy");
  EXPECT_EQ(pending[0]["qty"], 200);
  EXPECT_EQ(pending[0]["reason"], "(用户从 Nilo 交易计划接受) 跌到 MA20 附近");

  // A second accept of the same item answers 409.
  EXPECT_EQ(server_->post("/api/local/plans/pending-signal/accept", accept, token).status, 409);
  accept["ps_id"] = "nope";
  EXPECT_EQ(server_->post("/api/local/plans/pending-signal/accept", accept, token).json()["msg"], "找不到对应信号 (ps_id=nope)");

  // Ignoring marks the item as ignored and queues nothing, so one pending order remains and the
  // stock has no open signals.
  Json ignore{{"stock_code", "00700.HK"}, {"stock_name", "腾讯控股"}, {"ps_id", "sim-2"}};
  HttpResult i = server_->post("/api/local/plans/pending-signal/ignore", ignore, token);
  ASSERT_EQ(i.status, 200) << i.body;
  EXPECT_NE(file_text(plan_file("signals", "sim")).find("已忽略 @ "), std::string::npos);
  EXPECT_EQ(server_->get("/api/local/sim/pending", token).json()["data"]["pending"].size(), 1u);
  EXPECT_EQ(server_->get("/api/local/plans/pending-signals?stock_code=00700.HK", token).json()["data"]["count"], 0);
}

}  // namespace
}  // namespace kovra::test
