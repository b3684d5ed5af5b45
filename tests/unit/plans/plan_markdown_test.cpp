/*
 * Pins down how parse_plan_md turns a plan's Markdown into a JSON object, and how the helpers
 * parse_title_line, parse_trigger, parse_action and validate_plan_md_text read single pieces of
 * it. Text is split into sections only at exact H2 anchors. The current-advice and position
 * sections feed "summary", the exit and add sections yield "scenarios" grouped by H3 category and
 * H4 label, and the last anchor becomes "thesis". Scenario ids depend on the clock, so tests
 * either strip them or pin the clock through clock::set_now_source and reset it afterwards.
 * Table-driven cases stream their input on failure.
 */
#include "core/clock.h"
#include "plans/plan_markdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kovra::plans {
namespace {

// A full plan that uses every anchor. Its meta comment, not the display line above it, supplies
// status, intent and horizon, and the trailing footer comment stays inside the last section.
const char* kExamplePlan =
    "# 腾讯控股 (00700.HK) · 交易计划\n"
    "\n"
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
    "## 出场计划\n"
    "### 止损\n"
    "#### 跌破 360 全清\n"
    "- 触发: 价格 <= 360 元\n"
    "- 动作: 市价卖出 100%\n"
    "- 说明: 硬止损\n"
    "## 加仓计划\n"
    "暂不加仓\n"
    "## 判断逻辑\n"
    "回购与版号恢复支撑中期盈利修复。\n"
    "<!-- plan_footer -->\n";

// A plan with the given body under each fixed anchor.
std::string plan_with(const std::string& action, const std::string& position, const std::string& exit,
                      const std::string& add = "", const std::string& thesis = "") {
  // Anchors come in a fixed order with a newline after each body, so an empty argument yields an
  // empty section rather than a missing one. The meta comment sets only status, so intent and
  // horizon fall to their defaults.
  return "# 测试 (00001.HK) · 交易计划\n<!-- meta: status=active -->\n## 当前操作建议\n" + action +
         "\n## 仓位计划\n" + position + "\n## 出场计划\n" + exit + "\n## 加仓计划\n" + add +
         "\n## 判断逻辑\n" + thesis + "\n";
}

// Compares the whole parsed object; the scenario id is only checked for its prefix and then
// removed, since it varies with the clock.
TEST(PlanMarkdown, ExamplePlanParsesToItsObject) {
  Json plan = parse_plan_md(kExamplePlan);
  ASSERT_EQ(plan["scenarios"].size(), 1u);
  Json scenario = plan["scenarios"][0];
  EXPECT_TRUE(scenario["id"].get<std::string>().starts_with("s_"));
  // The copy is edited and written back because the comparison below covers every key of the
  // object.
  scenario.erase("id");
  plan["scenarios"][0] = scenario;

  // The thesis keeps the footer comment because no heading separates it from the thesis anchor.
  // The range 10% ~ 15% becomes the fractions 0.10 and 0.15, and the bold label becomes stance
  // hold with the text after the dash as headline.
  const Json expected = Json::parse(R"({
    "stock_code": "00700.HK", "stock_name": "腾讯控股", "intent": "hold",
    "time_horizon": "swing", "status": "active",
    "thesis": "回购与版号恢复支撑中期盈利修复。\n<!-- plan_footer -->",
    "scenarios": [{"label": "跌破 360 全清", "category": "exit_stop",
                   "trigger": {"type": "price_below", "value": 360.0},
                   "action": {"type": "sell_market", "volume_pct": 100},
                   "note": "硬止损", "enabled": true, "fired_at": null}],
    "summary": {
      "current_action": {"stance": "hold", "headline": "回踩 MA20 企稳前不加仓",
                         "reason": "回购持续, 估值处于区间下沿"},
      "position": {"target_min_pct": 0.10, "target_max_pct": 0.15, "source": "ai"}}
  })");
  // Dumping the parsed object on failure shows the whole difference at once.
  EXPECT_EQ(plan, expected) << plan.dump(2);
  // Key order of the object is part of what callers see.
  std::vector<std::string> keys;
  // Keys are collected in iteration order so the check below fails if fields come out in another
  // sequence.
  for (auto it = plan.begin(); it != plan.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stock_code", "stock_name", "intent", "time_horizon", "status",
                                            "thesis", "scenarios", "summary"}));
}

// Puts a CR before every LF and compares both parses after dropping the ids, so a carriage return
// must not leak into any value.
TEST(PlanMarkdown, CrLfReadsLikeLf) {
  std::string crlf;
  for (const char* p = kExamplePlan; *p; ++p) {
    if (*p == '\n') crlf += '\r';
    crlf += *p;
  }
  Json a = parse_plan_md(kExamplePlan), b = parse_plan_md(crlf);
  a["scenarios"][0].erase("id");
  b["scenarios"][0].erase("id");
  EXPECT_EQ(a, b);
}

// Whitespace-only text yields an empty object, while any other text yields the full skeleton with
// defaults: empty code, intent observe, no scenarios and an empty summary.
TEST(PlanMarkdown, BlankTextGivesEmptyObject) {
  EXPECT_EQ(parse_plan_md(""), Json::object());
  EXPECT_EQ(parse_plan_md(" \n\t\n"), Json::object());
  Json minimal = parse_plan_md("hello");
  EXPECT_EQ(minimal["stock_code"], "");
  EXPECT_EQ(minimal["intent"], "observe");
  EXPECT_EQ(minimal["scenarios"], Json::array());
  EXPECT_EQ(minimal["summary"], Json::object());
}

// A title must start with "# " at column zero, hold the code in parentheses, and have a separator
// (dot, bullet, middle dot or hyphen) before the suffix; trailing spaces are allowed. With two
// parenthesised groups the last one is the code, and the earlier group stays in the name.
TEST(PlanMarkdown, TitleLine) {
  struct Case {
    const char* line;
    const char* name;
    const char* code;
  } cases[] = {
      {"# 腾讯控股 (00700.HK) · 交易计划", "腾讯控股", "00700.HK"},
      {"# 腾讯控股(00700.HK)-交易计划  ", "腾讯控股", "00700.HK"},
      {"# 台积电 (2330.TW) • 交易计划", "台积电", "2330.TW"},
      {"# 三星 (005930.KO)・交易计划", "三星", "005930.KO"},
      {"# 伯克希尔 (B股) (BRK.B.US) · 交易计划", "伯克希尔 (B股)", "BRK.B.US"},
  };
  for (const auto& c : cases) {
    auto t = parse_title_line(c.line);
    ASSERT_TRUE(t) << c.line;
    EXPECT_EQ(t->name, c.name);
    EXPECT_EQ(t->code, c.code);
  }
  // Rejected forms: an H2, no space after '#', a code without parentheses, a missing separator,
  // and a leading space.
  for (const char* bad : {"## 腾讯控股 (00700.HK) · 交易计划", "#腾讯控股 (00700.HK) · 交易计划",
                          "# 腾讯控股 00700.HK · 交易计划", "# 腾讯控股 (00700.HK) 交易计划",
                          " # 腾讯控股 (00700.HK) · 交易计划"})
    EXPECT_FALSE(parse_title_line(bad)) << bad;
}

// The meta comment is found even with text before and after it on the same line; a bare word
// without '=' is ignored.
TEST(PlanMarkdown, MetaLine) {
  // The display line is never read; a missing intent defaults to observe, not hold.
  Json p = parse_plan_md("# a (1.HK) · 交易计划\n> 状态: 已暂停 · 意图: 持有\n"
                         "text <!-- meta: status=paused time_horizon= junk --> tail\n");
  EXPECT_EQ(p["status"], "paused");
  EXPECT_EQ(p["intent"], "observe");
  EXPECT_EQ(p["time_horizon"], "swing");  // empty value takes the default
  // A meta comment without any key does not stop the search; the first one with a key wins.
  p = parse_plan_md("<!-- meta: nothing here -->\n<!-- meta: intent=build -->\n<!-- meta: intent=hold -->\n");
  EXPECT_EQ(p["intent"], "build");
  // Values pass through unchecked.
  p = parse_plan_md("<!-- meta: status=whatever intent=x=y -->");
  EXPECT_EQ(p["status"], "whatever");
  // Only the first '=' splits key from value, so intent receives the rest, equals sign included.
  EXPECT_EQ(p["intent"], "x=y");
}

// Headings that add numbering, an emoji or a suffix, or that drop the space, are not anchors, so
// the exit body under them yields no scenario.
TEST(PlanMarkdown, OnlyExactAnchorsAreSections) {
  const std::string exit_body = "### 止损\n#### a\n- 触发: 跌破 10\n";
  for (const char* heading : {"## 出场计划 (止盈止损)", "## 一、出场计划", "## 1. 出场计划", "## 🚪 出场计划",
                              "##出场计划"}) {
    std::string text = std::string("# a (1.HK) · 交易计划\n") + heading + "\n" + exit_body;
    EXPECT_EQ(parse_plan_md(text)["scenarios"].size(), 0u) << heading;
  }
  // Trailing spaces after an exact anchor are accepted, and no title line is needed for the exit
  // section to be read.
  EXPECT_EQ(parse_plan_md("## 出场计划   \n" + exit_body)["scenarios"].size(), 1u);
}

// An unknown H2 closes the current section, so its H4 and trigger are dropped. A second exit
// anchor reopens the section and appends to the same scenario list.
TEST(PlanMarkdown, RepeatedAnchorContinuesAndUnknownSectionEndsIt) {
  std::string text =
      "## 出场计划\n### 止盈\n#### 一\n- 触发: 突破 20\n"
      "## 随便聊聊\n#### 不属于任何段\n- 触发: 跌破 1\n"
      "## 出场计划\n### 止损\n#### 二\n- 触发: 跌破 10\n"
      "## 判断逻辑\n看好\n## 待确认信号\n<!-- plan_footer -->\n";
  Json p = parse_plan_md(text);
  ASSERT_EQ(p["scenarios"].size(), 2u);
  EXPECT_EQ(p["scenarios"][0]["label"], "一");
  EXPECT_EQ(p["scenarios"][1]["label"], "二");
  // The category comes from the latest H3 inside the reopened section.
  EXPECT_EQ(p["scenarios"][1]["category"], "exit_stop");
  EXPECT_EQ(p["thesis"], "看好");  // the footer after an unknown H2 belongs to no section
}

// Bodies that are only a parenthesised placeholder, italic or not, count as empty: no summary
// entries, no scenarios, and an empty thesis.
TEST(PlanMarkdown, PlaceholderPlanHasEmptySummaryAndNoScenarios) {
  Json p = parse_plan_md(plan_with("*(尚未设置)*", "(尚未设置)", "(尚未设置)", "(尚未设置)", "*(待补充)*"));
  EXPECT_EQ(p["summary"], Json::object());
  EXPECT_EQ(p["scenarios"], Json::array());
  EXPECT_EQ(p["thesis"], "");
  // The thesis drops only the placeholder form used above; a different parenthesised text in that
  // section is kept as written.
  EXPECT_EQ(parse_plan_md(plan_with("", "", "", "", "(尚未设置)"))["thesis"], "(尚未设置)");
}

// A bold label maps to a stance (the English form case-insensitively), and the text after an en
// dash or hyphen becomes the headline. The bodies without any bold line give no current_action at
// all.
TEST(PlanMarkdown, CurrentAdvice) {
  struct Case {
    const char* body;
    Json expected;  // null: no current_action
  } cases[] = {
      {"**减仓** – 估值偏高", {{"stance", "reduce"}, {"headline", "估值偏高"}, {"reason", ""}}},
      {"**EXIT**", {{"stance", "exit"}, {"headline", ""}, {"reason", ""}}},
      // headline taken from the next other line; placeholder notes are skipped
      {"**继续观察**\n\n*(说明: 自动生成)*\n等放量突破", {{"stance", "watch"}, {"headline", "等放量突破"}, {"reason", ""}}},
      // an unknown label leaves the stance open; a later bold line sets it and replaces the headline
      {"**再看看** - 旧标题\n**加仓** - 新标题", {{"stance", "add"}, {"headline", "新标题"}, {"reason", ""}}},
      {"**再看看** - 只有标题", {{"stance", "watch"}, {"headline", "只有标题"}, {"reason", ""}}},
      // the last reason wins, either colon
      {"理由: 一\n**清仓**\n理由：  二  ", {{"stance", "exit"}, {"headline", ""}, {"reason", "二"}}},
      {"普通的一行文字", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Only the action body varies; position and exit stay empty, so the summary holds nothing
    // else.
    Json summary = parse_plan_md(plan_with(c.body, "", ""))["summary"];
    if (c.expected.is_null())
      EXPECT_FALSE(summary.contains("current_action")) << c.body;
    else
      EXPECT_EQ(summary["current_action"], c.expected) << c.body;
  }
}

// Percentages become fractions (10% gives 0.10). A range may use a tilde, hyphen or em dash, a
// bare value sets both ends, and <= or >= leaves the other end null. A wrong label, trailing words
// or a number that does not convert give no position, and a later range line replaces both ends.
// The source line maps known labels to ai, risk_config or user and otherwise keeps its text.
TEST(PlanMarkdown, PositionTargets) {
  struct Case {
    const char* body;
    Json expected;  // null: no position
  } cases[] = {
      {"- 目标区间: 10% ~ 15%", {{"target_min_pct", 0.10}, {"target_max_pct", 0.15}, {"source", "ai"}}},
      {"- 目标区间：5%-10%", {{"target_min_pct", 0.05}, {"target_max_pct", 0.10}, {"source", "ai"}}},
      {"- 目标区间: 5 % — 8.5 %", {{"target_min_pct", 0.05}, {"target_max_pct", 0.085}, {"source", "ai"}}},
      {"- 目标区间: <= 30%", {{"target_min_pct", nullptr}, {"target_max_pct", 0.30}, {"source", "ai"}}},
      {"- 目标区间: >= 20%", {{"target_min_pct", 0.20}, {"target_max_pct", nullptr}, {"source", "ai"}}},
      {"- 目标区间: 10%", {{"target_min_pct", 0.10}, {"target_max_pct", 0.10}, {"source", "ai"}}},
      {"- 目标仓位: 10%", nullptr},
      {"- 目标区间: 10% 左右", nullptr},
      {"- 目标区间: 1.2.3% ~ 5%", nullptr},
      {"- 目标区间: 10% ~ 15%\n- 目标区间: <= 8%", {{"target_min_pct", 0.10}, {"target_max_pct", 0.08}, {"source", "ai"}}},
      {"- 来源: Brune 风控", {{"target_min_pct", nullptr}, {"target_max_pct", nullptr}, {"source", "risk_config"}}},
      {"- 来源：用户拍板\n- 目标区间: 3%", {{"target_min_pct", 0.03}, {"target_max_pct", 0.03}, {"source", "user"}}},
      {"- 来源: 朋友推荐", {{"target_min_pct", nullptr}, {"target_max_pct", nullptr}, {"source", "朋友推荐"}}},
  };
  for (const auto& c : cases) {
    Json summary = parse_plan_md(plan_with("", c.body, ""))["summary"];
    if (c.expected.is_null())
      EXPECT_FALSE(summary.contains("position")) << c.body;
    else
      EXPECT_EQ(summary["position"], c.expected) << c.body;
  }
}

// Comparison symbols or their word forms map to price_above or price_below. The value is a number,
// MA20 in upper case for any casing (a multiplier after it is dropped), or cost for either written
// form. Profit and loss percentages become fractions, ATR phrases read k with or without spaces
// around '=', and unmatched or empty text is manual.
TEST(PlanMarkdown, TriggerPhrases) {
  struct Case {
    const char* text;
    Json expected;
  } cases[] = {
      {"价格 >= 160 元", {{"type", "price_above"}, {"value", 160.0}}},
      {"收盘价大于等于 ma20", {{"type", "price_above"}, {"value", "MA20"}}},
      {"突破 12.5", {{"type", "price_above"}, {"value", 12.5}}},
      {"价格 ≥ COST", {{"type", "price_above"}, {"value", "cost"}}},
      {"价格 <= 360 元", {{"type", "price_below"}, {"value", 360.0}}},
      {"跌破 ma20", {{"type", "price_below"}, {"value", "MA20"}}},
      {"收盘价 < MA20 * 0.99", {{"type", "price_below"}, {"value", "MA20"}}},
      {"价格 低于 成本", {{"type", "price_below"}, {"value", "cost"}}},
      {"浮盈 >= 20%", {{"type", "profit_above"}, {"value", 0.2}}},
      {"浮亏 >= 8%", {{"type", "loss_below"}, {"value", 0.08}}},
      {"ATR 跟踪止损 (k=2.5)", {{"type", "atr_stop"}, {"k", 2.5}}},
      {"atr止损 k = 3", {{"type", "atr_stop"}, {"k", 3.0}}},
      {"时间到达 14:50:00", {{"type", "time_after"}, {"value", "14:50:00"}}},
      {"命中利空关键词 (减持/问询)", {{"type", "news_keyword"}}},
      {"仅手动触发", {{"type", "manual"}}},
      {"随便写", {{"type", "manual"}}},
      {"", {{"type", "manual"}}},
      // the earlier pattern decides, wherever it stands in the text
      {"跌破 90 或 突破 120", {{"type", "price_above"}, {"value", 120.0}}},
      // a number that does not convert fails its pattern; the search goes on
      {"价格 >= 1.2.3 元, 或 浮亏 >= 5%", {{"type", "loss_below"}, {"value", 0.05}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_trigger(c.text), c.expected) << c.text;
}

// Limit and market buy or sell phrases yield a typed action. A share count becomes an integer qty,
// truncated (100.9 gives 100), a percentage becomes volume_pct, and '@' gives the price. Parts
// whose number does not convert are left out without failing the action; reminder-only and unknown
// text give notify, and the pause phrase gives pause.
TEST(PlanMarkdown, ActionPhrases) {
  struct Case {
    const char* text;
    Json expected;
  } cases[] = {
      {"限价买入 500 股 @ 14.5 元", {{"type", "buy_limit"}, {"qty", 500}, {"price", 14.5}}},
      {"市价买入 30%", {{"type", "buy_market"}, {"volume_pct", 30}}},
      {"限价卖出 50% @ 20", {{"type", "sell_limit"}, {"volume_pct", 50}, {"price", 20.0}}},
      {"市价卖出 50%", {{"type", "sell_market"}, {"volume_pct", 50}}},
      {"市价卖出 100.9 股", {{"type", "sell_market"}, {"qty", 100}}},
      {"市价卖出", {{"type", "sell_market"}}},
      {"限价买入 1.2.3 股 @ 1.2.3", {{"type", "buy_limit"}}},
      {"只提醒, 不下单", {{"type", "notify"}}},
      {"人工监控 -> NOTIFY", {{"type", "notify"}}},
      {"暂停整个计划", {{"type", "pause"}}},
      {"先观望", {{"type", "notify"}}},
      {"", {{"type", "notify"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_action(c.text), c.expected) << c.text;
}

// Pins the clock so every id shares a known millisecond prefix, then resets it before the first
// ASSERT can return early, so later tests see the real clock.
TEST(PlanMarkdown, ScenarioBodies) {
  clock::set_now_source([] { return clock::SysTime(std::chrono::milliseconds(1700000000123)); });
  // H4s before any H3 are dropped, text directly under an H3 is ignored, the third H3 group yields
  // no scenario, and the last group maps to category other.
  std::string exit =
      "#### 没有分组\n- 触发: 跌破 1\n"  // before any H3: dropped
      "### 止盈\n分组说明被忽略\n"
      "#### 第一档\n- 触发: 价格 >= 20 元\n- 动作 ： 限价卖出 50% @ 20\n- *( 已禁用 )*\n"
      "- *已触发于  2026-05-02 10:31 *\n"
      "#### \n站上 20 后\n  先卖一半  \n- 说明:\n"
      "### 移动止盈\n#### 丢掉\n- 触发: 跌破 18\n"
      "### 通知\n#### 公告\n- 触发: 命中利空关键词\n- 说明: 看公告\n随手一记\n";
  std::string add = "### 跌补加仓\n#### 回踩\n- 触发: 跌破 ma20\n### 突破\n#### 新高\n- 触发: 突破 25\n";
  Json s = parse_plan_md(plan_with("", "", exit, add))["scenarios"];
  clock::set_now_source({});
  ASSERT_EQ(s.size(), 5u) << s.dump(2);

  // A spaced full-width colon still reads the action, the italic disabled marker clears enabled,
  // and the fired marker's timestamp is taken with its padding trimmed.
  EXPECT_EQ(s[0]["label"], "第一档");
  EXPECT_EQ(s[0]["category"], "exit_take");
  EXPECT_EQ(s[0]["action"], Json({{"type", "sell_limit"}, {"volume_pct", 50}, {"price", 20.0}}));
  EXPECT_EQ(s[0]["enabled"], false);
  EXPECT_EQ(s[0]["fired_at"], "2026-05-02 10:31");
  EXPECT_EQ(s[0]["note"], "");

  // An H4 with no text gets the default label. Unmatched lines are trimmed and joined with single
  // spaces, and a bullet with a label but no value counts as free text.
  EXPECT_EQ(s[1]["label"], "未命名场景");
  EXPECT_EQ(s[1]["trigger"], Json({{"type", "manual"}}));
  EXPECT_EQ(s[1]["action"], Json({{"type", "notify"}}));
  EXPECT_EQ(s[1]["note"], "站上 20 后 先卖一半 - 说明:");  // an empty bullet value is free text
  EXPECT_EQ(s[1]["enabled"], true);

  EXPECT_EQ(s[2]["category"], "other");
  EXPECT_EQ(s[2]["note"], "看公告");  // the note wins over free text

  // Under the add anchor, categories come from that section's own H3 names, and its scenarios
  // continue the list after the exit ones.
  EXPECT_EQ(s[3]["category"], "add_dip");
  EXPECT_EQ(s[4]["category"], "add_breakout");
  // Every id is the pinned millisecond value followed by an underscore; what follows is not
  // checked.
  for (const auto& sc : s)
    EXPECT_TRUE(sc["id"].get<std::string>().starts_with("s_1700000000123_")) << sc["id"];
}

// validate_plan_md_text returns nullopt for a valid skeleton and otherwise one message. Empty text
// is reported first, then a missing H1, then the missing required H2 anchors joined by commas.
TEST(PlanMarkdown, SkeletonCheck) {
  const std::string valid = plan_with("", "", "");
  struct Case {
    std::string text;
    std::optional<std::string> message;
  } cases[] = {
      {valid, std::nullopt},
      {kExamplePlan, std::nullopt},
      {"", "内容为空"},
      {"  \n ", "内容为空"},
      {valid.substr(valid.find('\n') + 1), "缺少 H1 标题行 (# <股票名> (<代码>) · 交易计划)"},
      {"# a (1.HK) · 交易计划\n## 判断逻辑\n## 仓位计划\n",
       "缺少必要的 H2 标题: ## 当前操作建议, ## 出场计划, ## 加仓计划"},
      {[&] {
         // Replaces the exact exit anchor with a suffixed heading, which no longer counts as that
         // anchor.
         std::string t = valid;
         t.replace(t.find("## 出场计划"), std::string("## 出场计划").size(), "## 出场计划 (止盈止损)");
         return t;
       }(),
       "缺少必要的 H2 标题: ## 出场计划"},
      // order, duplicates and extra sections do not matter; the H1 may stand anywhere
      {"## 判断逻辑\n## 加仓计划\n## 出场计划\n## 出场计划\n## 其它\n## 仓位计划\n## 当前操作建议\n"
       "# a (1.HK) · 交易计划\n",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_plan_md_text(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace kovra::plans
