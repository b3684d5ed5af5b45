/*
 * Tests lint_plan, which checks a plan's markdown and its trading route, each alone and against
 * each other, and returns a JSON array of issues with code, severity, audience, message and hint.
 * Helpers build plan text from five editable sections and routes from stage objects. lint() passes
 * both in with auto_load off, so only the given inputs are checked. Codes group by source: PLAN_
 * for the text, ROUTE_ for stages, XREF_ for plan against route, BIZ_ for holdings.
 */
#include "plans/plan_lint.h"
#include "plans/plan_md_io.h"
#include "plans_fixture.h"
#include "trading/routes_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kovra::plans {
namespace {

// The defaults give a plan with no issues when paired with good_route(); each case edits one
// field.
struct Sections {
  std::string action = "**继续持有** — 等回踩 MA20";
  std::string position = "- 目标区间: 5% ~ 10%";
  std::string exit = "### 止损\n#### 跌破 160 全清\n- 触发: 价格 <= 160 元\n- 动作: 市价卖出 100%";
  std::string add = "暂不加仓";
  std::string thesis = "看好";
};

// Title, meta comment and the five H2 headings in fixed order, with each section's text under its
// heading.
std::string plan_text(const Sections& s) {
  return "# 测试 (00700.HK) · 交易计划\n<!-- meta: status=active intent=hold -->\n## 当前操作建议\n" + s.action +
         "\n## 仓位计划\n" + s.position + "\n## 出场计划\n" + s.exit + "\n## 加仓计划\n" + s.add +
         "\n## 判断逻辑\n" + s.thesis + "\n";
}

// only_if is set only when non-empty, so the default leaves the key absent.
Json stage(const std::string& id, const std::string& trigger, const Json& value, const std::string& action,
           const std::string& only_if = "") {
  Json s = {{"id", id}, {"trigger", trigger}, {"value", value}, {"action", action}};
  if (!only_if.empty()) s["only_if"] = only_if;
  return s;
}

// Takes the stages as any JSON value so a non-list can be tested.
Json route_with_stages_value(const Json& stages) {
  return {{"stock_code", "00700.HK"}, {"strategy_key", "PriceTarget"}, {"custom_params", {{"stages", stages}}}};
}
Json route_with(const std::vector<Json>& stages) { return route_with_stages_value(Json(stages)); }

// A route that agrees with the default plan: a stop at 160.
Json good_route() { return route_with({stage("sl_1", "price_below", 160, "sell_pct")}); }

// auto_load is off, so nothing is read from disk; the position presence and share stay unset
// unless passed.
Json lint(const std::optional<std::string>& text, const std::optional<Json>& route,
          std::optional<bool> has_position = std::nullopt, std::optional<double> share = std::nullopt) {
  LintInput in;
  in.stock_code = "00700.HK";
  in.plan_text = text;
  in.route = route;
  in.auto_load = false;
  in.has_position = has_position;
  in.current_position_pct = share;
  return lint_plan(in);
}

// Codes keep the order lint_plan returned, so the expected lists also check order.
std::vector<std::string> codes(const Json& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i["code"]);
  return out;
}

const Json* find(const Json& issues, const std::string& code) {
  for (const auto& i : issues)
    if (i["code"] == code) return &i;
  return nullptr;
}

using Codes = std::vector<std::string>;

TEST(PlanLint, CleanPlanAndRouteGiveNothing) {
  // A 5 % holding lies inside the 5 %–10 % target, so no BIZ issue fires either.
  Json issues = lint(plan_text({}), good_route(), true, 0.05);
  EXPECT_EQ(issues, Json::array()) << issues.dump(2);
  EXPECT_FALSE(has_error(issues));
}

TEST(PlanLint, PlanTextRules) {
  struct Case {
    const char* name;
    Sections s;
    Codes expected;
  };
  std::vector<Case> cases;
  auto with = [](auto edit) {
    Sections s;
    edit(s);
    return s;
  };
  // PLAN_002: the position section has no target-range line.
  cases.push_back({"position without range anchor",
                   with([](Sections& s) { s.position = "- 目标仓位占总资产比例：10%"; }), {"PLAN_002"}});
  // Only the form of the range line is looked for, so a malformed figure such as 1.2.3% still
  // passes.
  cases.push_back({"range anchor is checked by form only",
                   with([](Sections& s) { s.position = "- 目标区间: 1.2.3% ~ 5%"; }), {}});
  // A trigger figure avoids PLAN_003, but a bare bullet still lacks the H3/H4 structure that
  // PLAN_004 asks for.
  cases.push_back({"bare stop bullet: no structure, but a trigger figure",
                   with([](Sections& s) { s.exit = "- 止损线: -8%"; }), {"PLAN_004"}});
  cases.push_back({"exit without any figure", with([](Sections& s) { s.exit = "看情况再说"; }),
                   {"PLAN_003", "PLAN_004"}});
  // An explicit no-add phrase needs no structure.
  cases.push_back({"add section that skips explicitly", with([](Sections& s) { s.add = "维持现有仓位, 观察"; }), {}});
  cases.push_back({"add section without structure",
                   with([](Sections& s) { s.add = "回调再说"; }), {"PLAN_004"}});
  // Extra spaces and a full-width colon in the trigger bullet are accepted.
  cases.push_back({"add section with scenarios",
                   with([](Sections& s) { s.add = "### 跌补\n#### 回踩\n  -  触发 ：跌破 MA20"; }), {}});
  // Stop and support prices in the action section are not snapshot prices.
  cases.push_back({"structural prices pass",
                   with([](Sections& s) { s.action = "**继续持有** — 止损 14.5 元, 支撑 MA20"; }), {}});
  // An H4 heading with no text does not count as structure.
  cases.push_back({"structure needs an H4 with text",
                   with([](Sections& s) { s.exit = "### 止损\n####\n- 触发: 价格 <= 160 元"; }), {"PLAN_004"}});
  for (const auto& c : cases) EXPECT_EQ(codes(lint(plan_text(c.s), good_route())), c.expected) << c.name;
}

TEST(PlanLint, SkeletonFailureAndEmptyText) {
  // Only the title and one section: PLAN_001 lists the four missing headings, and with no route
  // XREF_002 follows.
  Json issues = lint("# 测试 (00700.HK) · 交易计划\n## 当前操作建议\n", std::nullopt);
  ASSERT_EQ(codes(issues), (Codes{"PLAN_001", "XREF_002"}));
  EXPECT_EQ(issues[0]["msg"], "交易计划.md 结构不合法: 缺少必要的 H2 标题: ## 仓位计划, ## 出场计划, ## 加仓计划, ## 判断逻辑");
  EXPECT_EQ(issues[0]["severity"], "error");
  EXPECT_EQ(issues[0]["audience"], "ai");
  // An empty text is checked by the skeleton rule only; an absent one by none.
  EXPECT_EQ(codes(lint("", std::nullopt)), Codes{"PLAN_001"});
  EXPECT_EQ(lint("", std::nullopt)[0]["msg"], "交易计划.md 结构不合法: 内容为空");
  // Both inputs absent gives an empty list.
  EXPECT_EQ(codes(lint(std::nullopt, std::nullopt)), Codes{});
}

TEST(PlanLint, SnapshotPricesInCurrentAdvice) {
  struct Case {
    const char* action;
    const char* found;  // nullptr: no issue
  } cases[] = {
      {"**继续持有** — 现价 19.20 乖离过大", "'现价 19.20'"},
      {"**继续持有**\n理由: 当前股价：￥ 8", "'当前股价：￥ 8'"},
      {"**加仓** — 今日暴涨 +13% 后回落", "'今日暴涨 +13%'"},
      {"**加仓** — 最新价 3.5, 盘中涨 2.5%", "'最新价 3.5', '盘中涨 2.5%'"},
      {"**继续持有** — 今天, 回落 5%", nullptr},              // a comma stops the change search
      {"**继续持有** — 今天的走势已经完全没有变化 5%", nullptr},  // more than 8 characters between
      {"**继续持有** — 止损 14.5 元", nullptr},
  };
  // found lists each matched phrase in quotes, joined by a comma and space in text order, inside
  // the PLAN_005 message.
  for (const auto& c : cases) {
    Sections s;
    s.action = c.action;
    Json issues = lint(plan_text(s), good_route());
    const Json* i = find(issues, "PLAN_005");
    if (!c.found) {
      EXPECT_EQ(i, nullptr) << c.action;
      continue;
    }
    ASSERT_NE(i, nullptr) << c.action;
    EXPECT_EQ((*i)["msg"], std::string("当前操作建议段写了当日快照价/涨跌幅 (") + c.found +
                               ") -- 卡片永不刷新, 明天就跟实时价打架");
    const std::string hint = (*i)["hint"];
    // The hint must hold exactly three newline characters.
    EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 3);
  }
}

TEST(PlanLint, RouteStages) {
  struct Case {
    const char* name;
    Json route;
    Codes expected;
  } cases[] = {
      {"no stages at all", {{"strategy_key", "RSI-14"}}, {"ROUTE_001"}},
      {"empty stage list", route_with({}), {"ROUTE_001"}},
      {"take profit only", route_with({stage("tp_1", "gain_pct_of_cost", 0.2, "sell_pct")}), {"ROUTE_001"}},
      {"stop by its id", route_with({stage("sl_time", "time_stop", nullptr, "sell_pct")}), {}},
      {"stop by trigger", route_with({stage("x", "atr_stop", nullptr, "sell_pct")}), {}},
      {"stages not a list", route_with_stages_value("oops"), {}},
  };
  for (const auto& c : cases) {
    Json issues = lint(std::nullopt, c.route);
    Codes got = codes(issues);
    // These cases pass no plan, so the plan-missing code XREF_003 is removed before comparing.
    std::erase(got, "XREF_003");
    EXPECT_EQ(got, c.expected) << c.name;
  }

  Json stages = Json::array();
  // Plain MA20, 256 and -3 pass, while a '*' or a subtraction inside the value raises ROUTE_004,
  // quoted with its original spacing; so indexes 0, 2 and 5 are flagged.
  for (const char* v : {"MA20*0.99", "MA20", "MA20 * 0.99", "256", "-3", " cost - 2"})
    stages.push_back(stage("sl_" + std::string(v), "price_below", v, "sell_pct"));
  Json issues = lint(std::nullopt, route_with_stages_value(stages));
  std::vector<std::string> msgs;
  for (const auto& i : issues)
    if (i["code"] == "ROUTE_004") msgs.push_back(i["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "stages[0].value 含算术表达式 ('MA20*0.99') — 引擎不解析, 信号不会触发",
                      "stages[2].value 含算术表达式 ('MA20 * 0.99') — 引擎不解析, 信号不会触发",
                      "stages[5].value 含算术表达式 (' cost - 2') — 引擎不解析, 信号不会触发"}));
}

TEST(PlanLint, PlanAgainstRoute) {
  // XREF_002 is a plan without a route and XREF_003 a route without a plan; blank text counts as a
  // present but empty plan, giving PLAN_001 as well.
  EXPECT_EQ(codes(lint(plan_text({}), std::nullopt)), Codes{"XREF_002"});
  EXPECT_EQ(codes(lint(std::nullopt, good_route())), Codes{"XREF_003"});
  EXPECT_EQ(codes(lint("   ", good_route())), (Codes{"PLAN_001", "XREF_003"}));

  auto exit_route = [](const Json& value) {
    // The loss_pct_of_cost stop has no price, so the route's only sell price is the price_above
    // value.
    return route_with({stage("tp", "price_above", value, "sell_pct"), stage("sl", "loss_pct_of_cost", 0.08, "sell_pct")});
  };
  EXPECT_EQ(codes(lint(plan_text({}), exit_route(160.5))), Codes{});  // within 1 %
  // 170 against 160 is 6.25 % apart, beyond the tolerance, so XREF_001 lists both sets.
  Json issues = lint(plan_text({}), exit_route(170));
  ASSERT_EQ(codes(issues), Codes{"XREF_001"});
  EXPECT_EQ(issues[0]["msg"], "交易计划.md 出场价 [160.0] 跟 route stages 卖侧价 [170.0] 不一致");
  // text values and buy stages do not count as route prices
  EXPECT_EQ(codes(lint(plan_text({}), exit_route("170"))), Codes{});
  Sections two;
  // Adds a take-profit at 250.456; the message shows prices rounded to two decimals with at least
  // one: 160 → 160.0, 250.456 → 250.46, 300.004 → 300.0.
  two.exit += "\n#### 止盈\n- 触发: 价格 >= 250.456 元";
  issues = lint(plan_text(two), route_with({stage("a", "price_below", 100, "sell_pct"),
                                            stage("b", "price_above", 300.004, "sell_pct")}));
  EXPECT_EQ(issues[0]["msg"], "交易计划.md 出场价 [160.0, 250.46] 跟 route stages 卖侧价 [100.0, 300.0] 不一致");
}

TEST(PlanLint, EntryWordsWithoutBuyStage) {
  struct Case {
    const char* position;
    const char* add;
    bool fires;
  } cases[] = {
      {"- 目标区间: 0% ~ 5%\n维持空仓, 暂不建仓", "暂不加仓", false},
      {"- 目标区间: 0% ~ 5%\n等回调到 MA5 再建仓", "暂不加仓", true},
      {"- 目标区间: 5%\n尚未买入, 不考虑抄底", "不再加仓, 也不补仓", false},
      {"- 目标区间: 5%", "### 突破\n#### 新高\n- 触发: 突破 200\n- 动作: 市价买入 100 股", true},
  };
  // XREF_004 fires when the position or add text speaks of entering (building a position at MA5,
  // or a buy in an add scenario) with no buy stage; negated phrases do not count.
  for (const auto& c : cases) {
    Sections s;
    s.position = c.position;
    s.add = c.add;
    Json issues = lint(plan_text(s), good_route());
    EXPECT_EQ(find(issues, "XREF_004") != nullptr, c.fires) << c.position << " / " << c.add;
  }
  // a buy stage answers the entry words
  Sections s;
  s.position = "- 目标区间: 5%\n等回调到 MA5 再建仓";
  Json route = route_with({stage("sl_1", "price_below", 160, "sell_pct"),
                           stage("entry_1", "price_below", 150, "buy", "no_position")});
  // An entry stage waiting on no_position answers the entry words.
  EXPECT_EQ(find(lint(plan_text(s), route), "XREF_004"), nullptr);
}

TEST(PlanLint, RouteWithoutPosition) {
  const Json sl = stage("sl_1", "price_below", 160, "sell_pct");
  const Json buy = stage("b", "price_below", 150, "buy");
  struct Case {
    const char* name;
    Json route;
    std::optional<bool> has_position;
    std::string code, severity, msg;
  } cases[] = {
      {"unknown presence", route_with({sl, buy}), std::nullopt, "", "", ""},
      {"holding", route_with({sl, buy}), true, "", "", ""},
      {"unconditional buy, advise", route_with({sl, buy}), false, "BIZ_001", "warn",
       "当前没持仓, route 还挂着无条件买入档 (action=buy 没写 only_if) -- mode=advise 仅推送提醒, 信号还会再来一次"},
      {"unconditional buy, auto, after a run",
       [&] {
         // An only_if of "any" still counts as unconditional.
         Json r = route_with({sl, stage("b", "price_below", 150, "buy", "any")});
         // The mode is trimmed and matched regardless of case, so " AUTO " turns the warning into
         // an error.
         r["mode"] = " AUTO ";
         // A triggered stage marks the route as having run, which changes the message from not yet
         // holding to cleared.
         r["triggered_stages"] = {"sl_1"};
         return r;
       }(),
       false, "BIZ_001", "error",
       "已清仓, route 还挂着无条件买入档 (action=buy 没写 only_if) -- 信号触发会直接建仓买入"},
      {"sells only", route_with({sl}), false, "BIZ_002", "warn",
       "尚未建仓 -- 计划里的条件 (止损/止盈/加仓) 都要先有持仓才触发, 买入后才会生效"},
      {"sells only after a run",
       [&] {
         Json r = route_with({sl});
         r["triggered_stages"] = {"sl_1"};
         return r;
       }(),
       false, "BIZ_002", "warn", "已清仓, 计划失效 -- 请决定下一步"},
      {"waiting entry", route_with({sl, stage("e", "price_below", 150, "buy", "No_Position")}), false, "", "", ""},
  };
  // Unknown presence or a holding gives no BIZ issue, and the only_if "No_Position" is matched
  // regardless of case; the last BIZ issue found is the one checked.
  for (const auto& c : cases) {
    Json issues = lint(plan_text({}), c.route, c.has_position);
    const Json* biz = nullptr;
    for (const auto& i : issues)
      if (i["code"].get<std::string>().starts_with("BIZ_")) biz = &i;
    if (c.code.empty()) {
      EXPECT_EQ(biz, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(biz, nullptr) << c.name;
    EXPECT_EQ((*biz)["code"], c.code) << c.name;
    EXPECT_EQ((*biz)["severity"], c.severity) << c.name;
    EXPECT_EQ((*biz)["msg"], c.msg) << c.name;
    EXPECT_EQ((*biz)["audience"], "user") << c.name;
  }
}

TEST(PlanLint, TargetBelowHolding) {
  Sections s;
  s.position = "- 目标区间: 5% ~ 10%";
  // 12 % against a 10 % ceiling does not fire BIZ_003, while 20 % does, and a 0 % share never
  // does.
  EXPECT_EQ(find(lint(plan_text(s), good_route(), true, 0.12), "BIZ_003"), nullptr);
  EXPECT_EQ(find(lint(plan_text(s), good_route(), true, 0.0), "BIZ_003"), nullptr);
  Json issues = lint(plan_text(s), good_route(), true, 0.20);
  const Json* i = find(issues, "BIZ_003");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ((*i)["severity"], "warn");
  EXPECT_EQ((*i)["msg"], "AI 写的目标仓位上限 10% 低于当前实际持仓 20%, 这其实是减仓建议, 但 .md 没说清意图");
  EXPECT_EQ((*i)["hint"],
            "两条出路二选一 (不要硬把 target_max 改成 20% 推卸判断):\n"
            "(1) 真要减仓: 在 ## 当前操作建议 写\"建议减仓: 从 20% 降到 10%\", 在 ## 判断逻辑 段写为什么要减 (估值高了 / 行业切换 / 锁利等)\n"
            "(2) 不该减仓: 把 target_max 调到 ≥ 20% (跟实际持仓对齐或更高), 反思一下是不是没看 portfolio/overview 就拍模板了");
}

TEST(PlanLint, HasError) {
  EXPECT_FALSE(has_error(Json::array()));
  EXPECT_FALSE(has_error(Json::array({{{"severity", "warn"}}})));
  // has_error is true when any issue has severity error.
  EXPECT_TRUE(has_error(Json::array({{{"severity", "warn"}}, {{"severity", "error"}}})));
}

// auto_load keeps its default here, so the stored plan file and the live route are read.
TEST_F(PlansHome, AutoLoadReadsThePlanFileAndTheRouteOfTheMode) {
  LintInput in;
  in.stock_code = "00700.HK";
  EXPECT_EQ(codes(lint_plan(in)), Codes{});  // nothing stored, nothing to say

  ASSERT_TRUE(write_plan_md_raw("00700.HK", "腾讯控股", plan_text({})));
  // A stored plan alone gives XREF_002.
  EXPECT_EQ(codes(lint_plan(in)), Codes{"XREF_002"});

  trading::routes_store::AttachOptions opts;
  opts.custom_params = {{"stages", Json::array({stage("tp", "price_above", 170, "sell_pct")})}};
  opts.lock_version = false;
  // The live route's only stage is a take-profit at 170: no stop gives ROUTE_001, and 170 against
  // the plan's 160 gives XREF_001.
  ASSERT_TRUE(trading::routes_store::attach_route("00700.HK", "腾讯控股", "PriceTarget", "live", opts));
  EXPECT_EQ(codes(lint_plan(in)), (Codes{"ROUTE_001", "XREF_001"}));

  // given inputs win over stored ones
  in.route = good_route();
  // good_route agrees with the stored plan, so no issue remains.
  EXPECT_EQ(codes(lint_plan(in)), Codes{});
}

}  // namespace
}  // namespace kovra::plans
