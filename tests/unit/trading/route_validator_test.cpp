/*
 * Exercises the route validator's two entry points and the summary helper that flattens their
 * result into one line. Each validator call returns a Json with an ok flag, a warnings array and
 * an errors array whose entries carry field, got, msg and sometimes suggested; the tests compare
 * these entries in order. Most tests are tables that feed one faulty input at a time, and the
 * fixture's add_strategy fills the catalogue that the strategy-key check reads. Stage checks run
 * only under the exact key PriceTarget, so every stage case attaches under it.
 */
#include "trading/route_validator.h"

#include "fixture.h"

namespace kovra::test {
namespace {

using trading::route_validator::summary;
using trading::route_validator::validate_attach;
using trading::route_validator::validate_update_custom_params;

class RouteValidator : public TradingFixture {};

// Wraps a list as custom_params of the form {"stages": list}, the only place the stage checks
// look.
Json stages(Json list) { return Json{{"stages", std::move(list)}}; }

// Builds a stage that passes every check: a price_below trigger at a positive absolute price that
// sells a fraction of 1.0 of the position. Only the id varies, so the duplicate-id case can reuse
// it.
Json stop_loss_stage(const std::string& id = "sl_1") {
  return Json{{"id", id}, {"trigger", "price_below"}, {"value", 242}, {"action", "sell_pct"}, {"qty_pct", 1.0}};
}

// The cases pin the percentage handling: stop_loss_pct (cap 0.5) given 8 or 51 gets the percentage
// message and suggests value/100 (0.08, 0.51), while 80 is reported as over the cap and suggests
// 0.5. max_position_pct given 30 suggests 0.3, and 102 is over the cap 1.0. A negative value
// suggests 0, text suggests nothing, and values at the cap or null pass.
TEST_F(RouteValidator, FractionsTakeLargeValuesForPercentagesAndSuggestTheFraction) {
  struct Case {
    const char* field;
    Json value;
    std::string msg;  // empty: accepted
    Json suggested;
  };
  const Case cases[] = {
      {"max_position_pct", 30, "应是 0~1.0 比例 (例 0.30 表示 30%, 不是 30%)", 0.3},
      {"stop_loss_pct", 8, "应是 0~0.5 比例 (例 0.08 表示 8%, 不是 8%)", 0.08},
      {"stop_loss_pct", 51, "应是 0~0.5 比例 (例 0.51 表示 51%, 不是 51%)", 0.51},
      {"stop_loss_pct", 80, "超出最大值 0.5 (例 0.5 = 50%)", 0.5},
      {"max_position_pct", 102, "超出最大值 1.0 (例 1.0 = 100%)", 1.0},
      {"max_position_pct", -0.1, "不能为负数", 0.0},
      {"stop_loss_pct", "abc", "应为数字", nullptr},
      {"max_position_pct", 1.0, "", nullptr},
      {"stop_loss_pct", 0.5, "", nullptr},
      {"max_position_pct", nullptr, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value.dump());
    // Only the named field is filled and the other is passed as null, so any error must belong to
    // that field.
    bool max = std::string(c.field) == "max_position_pct";
    // The catalogue is empty in this test, so the "Any" key adds no error of its own.
    Json r = validate_attach("00700.HK", "Any", max ? c.value : Json(), max ? Json() : c.value, Json::object());
    if (c.msg.empty()) {
      EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
      continue;
    }
    ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
    const Json& e = r["errors"][0];
    EXPECT_EQ(e["field"], c.field);
    // got echoes the raw input unchanged, including the text "abc" and the out-of-range numbers.
    EXPECT_EQ(e["got"], c.value);
    EXPECT_EQ(e["msg"], c.msg);
    // A null expectation means the entry must lack the suggested key altogether, not hold a null.
    if (c.suggested.is_null()) {
      EXPECT_FALSE(e.contains("suggested"));
    } else {
      // Suggestions come from division, for example 8 becomes 0.08, so they are compared with a
      // tolerance.
      EXPECT_NEAR(e["suggested"].get<double>(), c.suggested.get<double>(), 1e-12);
    }
  }
}

TEST_F(RouteValidator, StrategyKeyMatchesTheCatalogueOrADashedPrefix) {
  // An empty catalogue checks nothing.
  EXPECT_TRUE(validate_attach("00700.HK", "Invented", nullptr, nullptr, nullptr)["ok"].get<bool>());

  add_strategy("RSI-14");
  add_strategy("my_strat", "", /*builtin=*/false);
  // "RSI" is accepted because it matches "RSI-14" up to the dash, but "RS" below is not a dashed
  // prefix, so it is refused with the known keys listed and "RSI-14" suggested.
  EXPECT_TRUE(validate_attach("00700.HK", "RSI", nullptr, nullptr, nullptr)["ok"].get<bool>());
  EXPECT_TRUE(validate_attach("00700.HK", "my_strat", nullptr, nullptr, nullptr)["ok"].get<bool>());
  Json r = validate_attach("00700.HK", "RS", nullptr, nullptr, nullptr);
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0]["msg"], "策略 key 不存在. 已知策略: RSI-14, my_strat");
  EXPECT_EQ(r["errors"][0]["suggested"], "RSI-14");

  // A null stock code and a non-string key each add an error; the stock code's error comes first,
  // so the key's error is at index 1.
  Json missing = validate_attach(nullptr, 5, nullptr, nullptr, nullptr);
  ASSERT_EQ(missing["errors"].size(), 2u);
  EXPECT_EQ(missing["errors"][1]["msg"], "必填, 应为非空字符串");
}

TEST_F(RouteValidator, SummaryJoinsFieldLiteralAndMessage) {
  Json r = validate_attach(nullptr, "Any", 30, "x", nullptr);
  // Each error becomes field=literal msg and the parts are joined with "; ". Null renders as None,
  // text is single-quoted and numbers are written plainly. The stock code message here carries an
  // example suffix that the key message at index 1 above lacks.
  EXPECT_EQ(summary(r),
            "stock_code=None 必填, 应为非空字符串 (例 00700.HK / AAPL.US); "
            "max_position_pct=30 应是 0~1.0 比例 (例 0.30 表示 30%, 不是 30%); "
            "stop_loss_pct='x' 应为数字");
  // warnings stays an empty array and ok is false whenever errors exist.
  EXPECT_TRUE(r["warnings"].is_array() && r["warnings"].empty());
  EXPECT_FALSE(r["ok"].get<bool>());
}

// Each case yields exactly one error because a wrong list shape stops the check before any stage
// is looked at. Missing stages give got = null, and a list over the limit gives the short text
// "...21 items" in place of the list itself.
TEST_F(RouteValidator, StageListShapeIsCheckedBeforeItsStages) {
  Json many = Json::array();
  // One more than the 20-stage limit; every id is the same "bad" value, so any stage check would
  // add errors the single-error assertion would catch.
  for (int i = 0; i < 21; ++i) many.push_back(Json{{"id", "bad"}});  // never examined
  struct Case {
    Json params;
    Json got;
    std::string msg_start;
  };
  const Case cases[] = {
      {Json::object(), nullptr, "PriceTarget V3 必须传 stages 数组"},
      {stages("x"), "x", "应为数组"},
      {stages(Json::array()), Json::array(), "至少要 1 个 stage"},
      {stages(many), "...21 items", "最多 20 个 stage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Json r = validate_update_custom_params("00700.HK", "PriceTarget", c.params);
    ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
    EXPECT_EQ(r["errors"][0]["field"], "custom_params.stages");
    EXPECT_EQ(r["errors"][0]["got"], c.got);
    // Only the start of the message is fixed, so the rest of the text may vary.
    EXPECT_TRUE(r["errors"][0]["msg"].get<std::string>().starts_with(c.msg_start)) << r.dump();
  }
  // Only the exact key carries stages; params that are not an object are not examined.
  EXPECT_TRUE(validate_update_custom_params("00700.HK", "pricetarget", Json::object())["ok"].get<bool>());
  EXPECT_TRUE(validate_update_custom_params("00700.HK", "PriceTarget", "junk")["ok"].get<bool>());
}

// Each case sends a single stage at index 0, so field paths begin with custom_params.stages[0].
// and errors must match in the listed order. Some faults end the stage check: an unknown trigger
// hides the missing value and action, and a non-numeric value hides the bad action "nope". Others
// accumulate, such as the two ATR faults and the two only_if contradictions.
TEST_F(RouteValidator, EachStageReportsItsOwnFaults) {
  struct Expect {
    std::string field;
    std::string msg;
    // Left as null, the entry must carry no suggested key.
    Json suggested = nullptr;
  };
  struct Case {
    const char* name;
    Json stage;
    std::vector<Expect> errors;
  };
  const std::string p = "custom_params.stages[0].";
  // In these cases the lot check suggests 200 for 150 shares on a 100-share lot, ma_period "20"
  // given as text is accepted, and buffer_pct 2 suggests 0.02. atr_period 4.9 is reported as out
  // of [5, 60], as the case name says it is truncated.
  const std::vector<Case> cases = {
      {"not an object", 5, {{"custom_params.stages[0]", "应为 dict, 形如 {id, trigger, value, action, ...}"}}},
      {"blank id", Json{{"id", "  "}}, {{p + "id", "不能为空字符串"}}},
      {"unknown trigger stops before the action",
       Json{{"id", "a"}, {"trigger", "ma_cross"}},
       {{p + "trigger",
         "应为 price_below/price_above/loss_pct_of_cost/gain_pct_of_cost/trailing_drawdown_pct/ma_below/ma_above/"
         "atr_stop/time_stop 之一 (你给的: 'ma_cross')",
         "price_below"}}},
      {"percentage given as a whole number",
       Json{{"id", "sl_pct_1"}, {"trigger", "loss_pct_of_cost"}, {"value", 8}, {"action", "sell_pct"}},
       {{p + "value", "百分比类 trigger value 应在 (0, 1] (0.05 表示 5%, 不是 5)", 0.08}}},
      {"non-numeric value stops the stage",
       Json{{"id", "a"}, {"trigger", "price_above"}, {"value", "abc"}, {"action", "nope"}},
       {{p + "value", "应为数字"}}},
      {"price must be positive",
       Json{{"id", "a"}, {"trigger", "price_below"}, {"value", 0}, {"action", "sell_pct"}},
       {{p + "value", "价位类 trigger value 应大于 0 (绝对价)"}}},
      {"odd lot on a 100-share market",
       Json{{"id", "entry_1"}, {"trigger", "price_below"}, {"value", 300}, {"action", "buy"}, {"qty", 150}},
       {{p + "qty", "00700.HK 一手 100 股, 买入股数应是 100 的倍数 (碎股只能走碎股市场, 成交价差)", 200}}},
      {"moving average: period converts from text, buffer taken for a percentage",
       Json{{"id", "a"}, {"trigger", "ma_below"}, {"ma_period", "20"}, {"buffer_pct", 2}, {"action", "sell_pct"}},
       {{p + "buffer_pct", "buffer_pct 应在 [0, 0.1] (0.02 表示 2%, 不是 2)", 0.02}}},
      {"moving average without a period",
       Json{{"id", "a"}, {"trigger", "ma_above"}, {"action", "buy"}},
       {{p + "ma_period", "ma_above 必须传 ma_period (整数, 5~250). 例 MA20 → ma_period=20"}}},
      {"atr: k and a truncated period out of range",
       Json{{"id", "a"}, {"trigger", "atr_stop"}, {"k", 0}, {"atr_period", 4.9}, {"action", "sell_pct"}},
       {{p + "k", "ATR 倍数应大于 0 (常用 1.5~3.0, 越大止损越宽)"},
        {p + "atr_period", "atr_period 应在 [5, 60] (默认 20, 跟 Brune 风控页同口径)"}}},
      {"time stop without days",
       Json{{"id", "a"}, {"trigger", "time_stop"}, {"action", "sell_pct"}},
       {{p + "days", "time_stop 必须传 days (整数, 持仓自然日阈值). 例 \"拿满 10 天\" → days=10"}}},
      {"sell fraction as a percentage",
       Json{{"id", "a"}, {"trigger", "price_above"}, {"value", 400}, {"action", "sell_pct"}, {"qty_pct", 50}},
       {{p + "qty_pct", "应在 (0, 1] 比例 (0.5 表示 50%, 不是 50)", 0.5}}},
      {"no_position contradicts a cost trigger and a sale",
       Json{{"id", "a"}, {"trigger", "gain_pct_of_cost"}, {"value", 0.2}, {"action", "sell_pct"}, {"only_if", "no_position"}},
       {{p + "only_if", "trigger=gain_pct_of_cost 隐含要持仓, only_if=no_position 永远不会触发, 自相矛盾"},
        {p + "only_if", "action=sell_pct + only_if=no_position 自相矛盾 (没持仓卖什么), 删掉 only_if 用默认"}}},
      {"unknown only_if",
       Json{{"id", "a"}, {"trigger", "price_below"}, {"value", 1}, {"action", "buy"}, {"only_if", "always"}},
       {{p + "only_if", "应为 no_position/has_position/any 之一 (省略 = 自动: buy 任意 / sell_pct 强制 has_position)"}}},
      {"a sound stage", stop_loss_stage(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // max_position_pct and stop_loss_pct are null, so only stage errors can appear.
    Json r = validate_attach("00700.HK", "PriceTarget", nullptr, nullptr, stages(Json::array({c.stage})));
    // Asserting the count first keeps the indexed reads below in range; the sound stage expects an
    // empty errors array.
    ASSERT_EQ(r["errors"].size(), c.errors.size()) << r.dump();
    for (size_t i = 0; i < c.errors.size(); ++i) {
      const Json& e = r["errors"][i];
      EXPECT_EQ(e["field"], c.errors[i].field);
      EXPECT_EQ(e["msg"], c.errors[i].msg);
      if (c.errors[i].suggested.is_null()) {
        EXPECT_FALSE(e.contains("suggested")) << e.dump();
      } else {
        ASSERT_TRUE(e.contains("suggested")) << e.dump();
        // String suggestions, such as the trigger name, must match exactly; numeric ones are
        // compared with a tolerance.
        if (c.errors[i].suggested.is_string()) EXPECT_EQ(e["suggested"], c.errors[i].suggested);
        else EXPECT_NEAR(e["suggested"].get<double>(), c.errors[i].suggested.get<double>(), 1e-12);
      }
    }
  }
}

TEST_F(RouteValidator, RepeatedStageIdIsReportedOnceOnTheLaterStage) {
  // Ids are compared after trimming, so " sl_1 " repeats "sl_1". The error lands on the later
  // stage, index 1, and appears once; "sl_2" is untouched.
  Json list = Json::array({stop_loss_stage("sl_1"), stop_loss_stage(" sl_1 "), stop_loss_stage("sl_2")});
  Json r = validate_update_custom_params("00700.HK", "PriceTarget", stages(list));
  ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
  EXPECT_EQ(r["errors"][0]["field"], "custom_params.stages[1].id");
  EXPECT_EQ(r["errors"][0]["msg"], "stage id 必须唯一 (已存在: sl_1). triggered_stages 按 id 去重, 同名会冲突");
}

}  // namespace
}  // namespace kovra::test
