// Parse-time benchmark for plan texts: a generated plan of about 2000 lines (scenarios, prose,
// and a pending-signal section) is parsed repeatedly; the figures are the median time per call
// and the cost per line, with the ratio against a 200-line plan to show how parsing scales.
// Usage: bench_plans_parse [lines=2000] [runs=50]
#include "figure.h"
#include "plans/plan_lint.h"
#include "plans/plan_markdown.h"
#include "plans/signal_archive.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace kovra;

namespace {

// A plan of roughly `lines` lines: a fifth scenarios, a fifth pending signals, the rest prose.
std::string make_plan(int lines) {
  // The header block is 10 lines, matching the initial used = 10.
  std::string t =
      "# 腾讯控股 (00700.HK) · 交易计划\n> 状态: 进行中 · 意图: 持有 · 周期: 波段\n"
      "<!-- meta: status=active intent=hold time_horizon=swing -->\n## 当前操作建议\n"
      "**继续持有** — 回踩 MA20 企稳前不加仓\n理由: 回购持续, 估值处于区间下沿\n"
      "## 仓位计划\n- 目标区间: 10% ~ 15%\n- 来源: AI 建议\n## 出场计划\n";
  int used = 10;
  const int scenario_lines = lines / 5, signal_lines = lines / 5;
  // Each scenario adds 5 lines and the loop stops once the quota is reached, so it can overshoot
  // by up to 4 lines; lines = 2000 gives a 400-line quota and 80 scenarios.
  for (int i = 0; used < 10 + scenario_lines; ++i) {
    t += i % 2 ? "### 止盈\n" : "### 止损\n";
    t += "#### 场景 " + std::to_string(i) + "\n- 触发: 价格 <= " + std::to_string(300 + i) +
         " 元\n- 动作: 限价卖出 50% @ " + std::to_string(300 + i) + "\n- 说明: 分批\n";
    used += 5;
  }
  t += "## 加仓计划\n暂不加仓\n## 判断逻辑\n";
  used += 3;
  // Stops the prose 3 lines early to leave room for the three lines counted before the signals.
  const int prose_end = lines - signal_lines - 3;
  while (used < prose_end) {
    t += "回购与版号恢复支撑中期盈利修复, 广告与云业务的利润率仍在改善, 估值处于历史区间下沿。\n";
    ++used;
  }
  t += "## 待确认信号\n";
  t += kovra::plans::kPendingSignalsAnchor;
  t += "\n### 2026-05-02\n";
  used += 3;
  // Each signal adds 2 lines, and i gives every signal a distinct ps-id.
  for (int i = 0; used < lines; ++i) {
    t += "- [ ] **15:30 · PriceTarget·实盘·提示** · 建议**买入** @ ¥112.400 (约 200 股) · 理由: 跌到 MA20 附近\n"
         "<!-- ps-id: live-2026-05-02-00700.HK-buy-" + std::to_string(i) + " -->\n";
    used += 2;
  }
  // The footer is not counted in used; main measures the real line count with count_lines.
  t += "<!-- plan_footer -->\n";
  return t;
}

// One untimed call, then runs timed calls; returns the upper-middle value of the sorted times.
double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  fn();  // warm-up: compiles the patterns
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  // The small plan is a tenth the size, for the per-line scaling ratio.
  const std::string big = make_plan(lines), small = make_plan(lines / 10);
  // Every result is added to the volatile sink, so the output of each call is used.
  volatile size_t sink = 0;

  const double parse_big = median_ms(runs, [&] { sink += plans::parse_plan_md(big).size(); });
  const double parse_small = median_ms(runs, [&] { sink += plans::parse_plan_md(small).size(); });
  const double validate = median_ms(runs, [&] { sink += plans::validate_plan_md_text(big).has_value(); });
  const double signals = median_ms(runs, [&] { sink += plans::parse_pending_signals_text(big, true).size(); });
  plans::LintInput in;
  in.stock_code = "00700.HK";
  in.plan_text = big;
  in.auto_load = false;
  const double lint = median_ms(runs, [&] { sink += plans::lint_plan(in).size(); });

  const double big_lines = static_cast<double>(count_lines(big)), small_lines = static_cast<double>(count_lines(small));
  const Json plan = plans::parse_plan_md(big);
  std::printf("plan text: %.0f lines, %zu bytes, %zu scenarios, %zu pending signals\n", big_lines, big.size(),
              plan["scenarios"].size(), plans::parse_pending_signals_text(big, true).size());
  std::printf("parse_plan_md               %8.3f ms  (%.2f us/line)\n", parse_big, parse_big * 1000 / big_lines);
  std::printf("parse_plan_md, %4.0f lines   %8.3f ms  (%.2f us/line)\n", small_lines, parse_small,
              parse_small * 1000 / small_lines);
  // E.g. 2 ms for 2000 lines and 0.2 ms for 200 lines are both 1 us per line, giving 1.00.
  std::printf("per-line cost ratio %.0f/%.0f lines: %.2f (1.00 = linear)\n", big_lines, small_lines,
              (parse_big / big_lines) / (parse_small / small_lines));
  std::printf("validate_plan_md_text       %8.3f ms  (%.2fx parse)\n", validate, validate / parse_big);
  std::printf("parse_pending_signals_text  %8.3f ms  (%.2fx parse)\n", signals, signals / parse_big);
  std::printf("lint_plan (no route)        %8.3f ms  (%.2fx parse)\n", lint, lint / parse_big);
  kovra::bench::figure("plan parse, " + std::to_string(int(big_lines)) + " lines", parse_big, "ms");
  kovra::bench::figure("plan parse, per-line cost big/small", (parse_big / big_lines) / (parse_small / small_lines), "x",
                       "~1 (linear)");
  kovra::bench::figure("plan lint, " + std::to_string(int(big_lines)) + " lines", lint, "ms");
  // Exits with 1 when the sink is still zero, i.e. every measured call returned an empty result.
  return sink == 0 ? 1 : 0;
}
