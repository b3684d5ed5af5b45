// Plan-with-attach when one of its two writes fails, and the regime block placed in a plan text.
#include "cloud/backend.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/paths.h"
#include "plans/plan_attach.h"
#include "plans/plan_lint.h"
#include "plans/plan_md_io.h"
#include "plans/regime.h"
#include "plans_fixture.h"
#include "trading/routes_store.h"

#include "support/faulty_fs.h"

#include <gtest/gtest.h>

namespace kovra::plans {
namespace {

// A complete plan with title, meta comment and the five H2 sections; its stop at 360 is the price
// that the route in body() mirrors.
const std::string kPlan =
    "# 腾讯控股 (00700.HK) · 交易计划\n"
    "<!-- meta: status=active intent=hold time_horizon=swing -->\n"
    "\n"
    "## 当前操作建议\n**继续持有** — 等回踩\n"
    "## 仓位计划\n- 目标区间: 10% ~ 15%\n"
    "## 出场计划\n### 止损\n#### 跌破 360 全清\n- 触发: 价格 <= 360 元\n- 动作: 市价卖出 100%\n"
    "## 加仓计划\n暂不加仓\n"
    "## 判断逻辑\n回购\n<!-- plan_footer -->\n";

// Request body for plan_with_attach: the plan text plus a PriceTarget route whose one stage sells
// everything below 360, matching the plan's exit.
Json body() {
  return Json{{"stock_code", "00700.HK"},
              {"stock_name", "腾讯控股"},
              {"plan_md", kPlan},
              {"strategy_key", "PriceTarget"},
              {"custom_params", Json::parse(R"({"stages": [
                 {"id": "sl_abs", "trigger": "price_below", "value": 360, "action": "sell_pct", "qty_pct": 1.0}]})")},
              {"max_position_pct", 0.15},
              {"stop_loss_pct", 0.08}};
}

// The platform's file system, except that writes to files of one name fail as a full disk
// would: the state a crash at that write leaves behind (each write is atomic on its own).
class FailingWrites final : public test::ForwardingFileSystem {
 public:
  // Only the file name is compared, so a file of that name fails in any directory.
  explicit FailingWrites(std::string name) : name_(std::move(name)) {}
  Status write_atomic(const fs::path& path, std::string_view content, unsigned mode) override {
    // Nothing is written for a matching name; the error is what a full disk would give.
    if (path.filename() == name_) return Error::io("写盘失败", "No space left on device");
    return real().write_atomic(path, content, mode);
  }

 private:
  std::string name_;
};

class PlanAttach : public PlansHome {
 protected:
  void SetUp() override {
    PlansHome::SetUp();
    cloud::set_backend_url("http://127.0.0.1:1");  // the regime engine is unreachable
  }
  // True when any issue carries the given code.
  static bool has_issue(const Json& issues, const char* code) {
    for (const auto& i : issues)
      if (i["code"] == code) return true;
    return false;
  }
};

TEST_F(PlanAttach, AFailedRouteWriteLeavesThePlanWhichLintFlagsAsWithoutRoute) {
  FailingWrites disk("routes.json");
  // For the rest of the test, file writes go through disk.
  ScopedFileSystem scoped(disk);
  Json answer = plan_with_attach(body());
  // The plan was saved, so even with a 500 the answer still carries the saved path and the lint
  // issues.
  EXPECT_EQ(answer["code"], 500);
  EXPECT_EQ(answer["msg"], ".md 已保存, 但 attach 失败 (见服务端日志). 重试时只发 attach 部分即可.");
  EXPECT_TRUE(answer["data"]["path"].is_string());
  EXPECT_TRUE(answer["lint_issues"].is_array());

  EXPECT_EQ(read_plan_md_raw("00700.HK", "腾讯控股"), kPlan) << "no regime block without the engine";
  // The failed route write leaves no live route.
  EXPECT_FALSE(trading::routes_store::get_route("00700.HK", "live"));
  // With only the stock code set, lint loads the stored plan, finds no route, and reports
  // XREF_002.
  LintInput stored;
  stored.stock_code = "00700.HK";
  EXPECT_TRUE(has_issue(lint_plan(stored), "XREF_002"));
}

TEST_F(PlanAttach, AFailedPlanWriteAttachesNothing) {
  // The plan file fails to write, and no route is stored either.
  FailingWrites disk(kPlanFileName);
  ScopedFileSystem scoped(disk);
  Json answer = plan_with_attach(body());
  EXPECT_EQ(answer["code"], 500);
  EXPECT_EQ(answer["msg"], "写 .md 失败 (写盘异常, 见服务端日志)");
  EXPECT_FALSE(read_plan_md_raw("00700.HK", "腾讯控股"));
  EXPECT_FALSE(trading::routes_store::get_route("00700.HK", "live"));
}

TEST_F(PlanAttach, AnUnreachableEngineIsAskedOnceADay) {
  // The engine at port 1 cannot be reached, so there is no row; the failure is still cached, with
  // a null engine and the day it was asked.
  EXPECT_EQ(latest_regime_row(), nullptr);
  JsonFile cache = read_json_file(paths::root_shared() / "cache" / "regime_latest.json");
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(cache.value["engine"], nullptr);
  EXPECT_TRUE(cache.value["_cached_on"].is_string());
  // the cached verdict of the day answers without the cloud
  cache.value["engine"] = Json{{"trade_date", "2026-05-15"}, {"risk_level", 2}};
  // With a cached row for the day in place, latest_regime_row answers from the cache.
  ASSERT_TRUE(write_json_file(paths::root_shared() / "cache" / "regime_latest.json", cache.value).ok());
  EXPECT_EQ(latest_regime_row()["risk_level"], 2);
}

TEST(RegimeBlock, LinesOfTheBlock) {
  Json row = Json::parse(R"({"trade_date": "2026-05-15", "risk_level": 2, "expo_suggestion": 0.75,
                             "jm_state": 1, "vol_regime": 2, "mmd_flag": 1, "breadth_score": 2})");
  // The block is an HTML-comment anchor holding date, level and expo, then a quote line: level 2
  // maps to the orange label, expo 0.75 shows as 75 %, and each flagged dimension is listed.
  EXPECT_EQ(regime_block(row),
            "<!-- regime: date=2026-05-15 level=2 expo=0.75 -->\n"
            "> 📊 制定时市场状态: **橙灯** · 建议暴露 75% — JM趋势=熊、VIX=高波动、结构突变(MMD异常)、广度=风险 (引擎 2026-05-15)");
  // With fields missing, the date is empty, expo is written as None, unknown level 7 gets the
  // unknown label, and no flagged dimension gives the none text.
  EXPECT_EQ(regime_block(Json{{"risk_level", 7}}),
            "<!-- regime: date= level=7 expo=None -->\n> 📊 制定时市场状态: **未知** — 无异常维度 (引擎 )");
}

TEST(RegimeBlock, PlacedAfterMetaOrHeadingAndReplacedInPlace) {
  const Json row{{"trade_date", "D"}, {"risk_level", 0}};
  // b is the expected block text shared by every case.
  const std::string b = regime_block(row);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"# T\n<!-- meta: a=b -->\n\n## X\n", "# T\n<!-- meta: a=b -->\n\n\n" + b + "\n\n## X\n"},
      {"# T\n<!-- meta: a=b -->\n## X\n", "# T\n<!-- meta: a=b -->\n\n" + b + "\n\n## X\n"},
      {"intro\n# T\n## X\n", "intro\n# T\n\n" + b + "\n\n## X\n"},
      {"plain text\n", b + "\n\nplain text\n"},
      // an existing block is replaced where it stands; an anchor without its quote too
      {"# T\n<!-- regime: date=old level=3 expo=0.1 -->\n\n> old\n\n## X\n", "# T\n" + b + "\n\n## X\n"},
      {"# T\n<!-- regime: date=old -->\n\n## X\n", "# T\n" + b + "\n## X\n"},
  };
  // The block goes after the meta comment if there is one, else after the first H1, else at the
  // top; an existing anchor, with or without its quote, is replaced where it stands.
  for (const auto& c : cases) {
    EXPECT_EQ(stamp_regime(c.in, row), c.out) << c.in;
    // Stamping twice equals stamping once: the second pass finds the first block and writes the
    // same text over it.
    EXPECT_EQ(stamp_regime(stamp_regime(c.in, row), row), stamp_regime(c.in, row)) << "twice is once: " << c.in;
  }
  // A null row leaves the text unchanged.
  EXPECT_EQ(stamp_regime("# T\n", nullptr), "# T\n");
}

TEST(RegimeBlock, SnapshotReadFromTheFirstAnchor) {
  // Only the first anchor is read, and level 2 also yields its label.
  EXPECT_EQ(read_regime_snapshot("x\n<!-- regime: date=2026-05-15 level=2 expo=0.6 -->\n<!-- regime: level=0 -->"),
            Json::parse(R"({"date": "2026-05-15", "level": 2, "expo": 0.6, "risk_level_cn": "橙灯"})"));
  // None reads as null, and a null level gives a null label.
  EXPECT_EQ(read_regime_snapshot("<!-- regime: date= level=None expo=None -->"),
            Json::parse(R"({"date": "", "level": null, "expo": null, "risk_level_cn": null})"));
  // Text without an anchor gives null.
  EXPECT_EQ(read_regime_snapshot("# no anchor"), nullptr);
}

}  // namespace
}  // namespace kovra::plans
