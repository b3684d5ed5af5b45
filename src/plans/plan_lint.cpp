/*
 * Plan lint checks a plan text and a route record against fixed rules and collects issue objects.
 * lint_plan first fills in a missing text or route from the plan file and the route store when
 * auto_load is set. It then runs the structure check, the text-only rules, the rules on the
 * route's stage list, the checks of text against route, and the checks against the account's
 * position. Each rule function appends to one shared array, so the issues come back in that order.
 * The only state is the compiled patterns.
 */
#include "plans/plan_lint.h"

#include "core/identity.h"
#include "core/regex.h"
#include "core/text.h"
#include "plans/plan_markdown.h"
#include "plans/plan_md_io.h"
#include "trading/routes_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace kovra::plans {

namespace {

// The audience defaults to "ai"; only the account rules pass "user".
Json issue(const char* code, const char* severity, std::string msg, std::string hint = "",
           const char* audience = "ai") {
  Json j = Json::object();
  j["code"] = code;
  j["severity"] = severity;
  j["msg"] = std::move(msg);
  j["hint"] = std::move(hint);
  j["audience"] = audience;
  return j;
}

// Joins the parts with newlines, so a multi-line hint stays one string.
std::string lines(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// A non-object, a missing key or a non-string value gives ""; otherwise the value comes back
// trimmed.
std::string str_field(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return text::trim(obj[key].get<std::string>());
}

// A float written the way the agent's other tools print one: shortest round-trip form, with
// ".0" on whole numbers (160.0, 160.5).
std::string float_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  // The '.0' is added only when the text has no '.', 'e', 'n' or 'i', so 160 becomes "160.0" while
  // 1e+20, inf and nan stay as to_chars wrote them.
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

std::string price_list(const std::set<double>& prices) {
  std::string out = "[";
  bool first = true;
  for (double p : prices) {
    if (!first) out += ", ";
    out += float_text(p);
    first = false;
  }
  return out + "]";
}

// Rounds to cents, so 250.004 and 250.0 fall on the same value in the price sets.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Example: 0.1 becomes "10%"; 0.125 becomes "12%" or "13%" by fmt's rounding of 12.5.
std::string pct0(double fraction) { return fmt::format("{:.0f}%", fraction * 100.0); }

// ---- plan rules ----------------------------------------------------------------------------

void lint_position_anchor(const std::string& text, Json& out) {
  // A missing position section is skipped here; PLAN_001 already reports a missing anchor.
  auto sec = first_section(text, "仓位计划");
  if (!sec) return;
  for (const auto& line : plan_lines(*sec))
    if (is_target_range_line(line)) return;
  out.push_back(issue("PLAN_002", "error", R"~(仓位计划段缺少 `- 目标区间:` 锚点 (前端 parser 解析依赖))~",
                      lines({R"~(正确格式 (任一即可):)~", R"~(  - 目标区间: 5% ~ 10%)~",
                             R"~(  - 目标区间: <= 30%)~", R"~(  - 目标区间: >= 20%)~",
                             R"~(反例 (parser 解不出): "- 目标仓位占总资产比例：10%" / "- 初始建仓比例：3%")~"})));
}

void lint_exit_trigger(const std::string& text, Json& out) {
  static const Regex kComparator(R"((?:>=|<=|>|<|=)\s*-?[0-9])");
  static const Regex kAmount(R"([+-]?[0-9]+(?:\.[0-9]+)?\s*(?:%|元))");
  auto sec = first_section(text, "出场计划");
  // Any comparator followed by a digit, or any number followed by % or 元, anywhere in the exit
  // section is enough; only a section with neither is warned.
  if (!sec || kComparator.matches(*sec) || kAmount.matches(*sec)) return;
  out.push_back(issue("PLAN_003", "warn", R"~(出场计划段缺少明确触发条件 (止损价/止盈价/百分比))~",
                      R"~(例: "触发: 价格 <= 250 元" / "触发: 浮亏 >= 7%" / "止损 -8%")~"));
}

bool has_scenario_structure(const std::string& section) {
  // Both must appear somewhere in the section, but they need not sit under the same H4.
  static const Regex kH4(R"(^####[ \t]+\S)", Regex::multiline);
  static const Regex kTrigger(R"(^[ \t]*-[ \t]*触发[ \t]*[:：])", Regex::multiline);
  return kH4.matches(section) && kTrigger.matches(section);
}

void lint_scenarios(const std::string& text, Json& out) {
  if (auto exit = first_section(text, "出场计划"); exit && !has_scenario_structure(*exit)) {
    out.push_back(issue("PLAN_004", "error",
                        R"~(出场计划段缺少 scenario 结构 (### 止盈/止损 + #### 场景名 + - 触发: ...))~",
                        lines({R"~(光秃秃 bullet (例: "- 止损线: -8%") 前端 parser 解空, UI 卡片会空态. 正确格式见 SKILL trade-protocol §3:)~",
                               "### 止损", "#### -8% 全清", "- 触发: 浮亏 >= 8%", "- 动作: 市价卖出 100%",
                               "- 说明: 硬止损保命"})));
  }
  static const char* kSkipPhrases[] = {"暂不加仓", "不再加仓", "维持空仓", "维持现有仓位",
                                       "维持当前仓位", "不再交易", "观察不动", "空仓观察"};
  // A section with scenario structure never reaches the skip phrases. Without it, any listed
  // phrase in the section, such as "暂不加仓", exempts it. This return ends the whole function, which
  // is safe only because this is its last rule.
  if (auto add = first_section(text, "加仓计划"); add && !has_scenario_structure(*add)) {
    for (const char* p : kSkipPhrases)
      if (text::contains(*add, p)) return;
    out.push_back(issue("PLAN_004", "error",
                        R"~(加仓计划段缺少 scenario 结构, 也没用"暂不加仓 / 维持空仓"等明确跳过语义)~",
                        lines({"两条出路二选一:",
                               R"~((1) 写 ### 跌补/突破 + #### 场景名 + - 触发: ... (前端能渲染成加仓卡片))~",
                               R"~((2) 在段内明确写"暂不加仓"等关键词 (前端展示空态 + 这句理由))~"})));
  }
}

void lint_snapshot_prices(const std::string& text, Json& out) {
  static const Regex kPrice(
      R"((?:现价|最新价|当前价|现报|实时价|目前股价|当前股价|现在股价|盘中最高|盘中最低)\s*(?:[:：是为])?\s*[¥￥]?\s*[0-9]+(?:\.[0-9]+)?)");
  // Up to eight characters may sit between the day word and the number, but none may be sentence
  // or clause punctuation or a line break, so "今日涨 +5%" is caught while a number in the next
  // clause is not.
  static const Regex kChange(R"((?:今日|今天|当日|盘中)[^。,，;；\r\n]{0,8}?[+-]?[0-9]+(?:\.[0-9]+)?\s*%)");
  auto sec = first_section(text, "当前操作建议");
  if (!sec) return;
  std::vector<std::string> found;
  // Only the first match of each pattern is quoted, so the message shows at most one price and one
  // change.
  if (auto m = kPrice.search(*sec)) found.push_back("'" + text::trim(m->str()) + "'");
  if (auto m = kChange.search(*sec)) found.push_back("'" + text::trim(m->str()) + "'");
  if (found.empty()) return;
  out.push_back(issue(
      "PLAN_005", "error",
      "当前操作建议段写了当日快照价/涨跌幅 (" + text::join(found, ", ") + ") -- 卡片永不刷新, 明天就跟实时价打架",
      lines({R"~(把 headline/理由 里的"现价 X.XX" / "今日涨跌 +X%" 删掉, 用结构化描述重写:)~",
             R"~(  ❌ headline: "现价 19.20 乖离过大, 等回踩均线再入场"; 理由: "今日暴涨 +13%")~",
             R"~(  ✅ headline: "乖离过大, 等回踩 MA20 再入场"; 理由: "短期涨幅偏离 MA20(约15.33), 追高风险大, 回踩企稳分批建仓")~",
             R"~(结构性价位 (止损/支撑/MA/成本/目标建仓价) 可以写, 它们不随天变; 现价/今日涨跌是实时数据, UI 顶部已显示, 别写死进 .md.)~"})));
}

// ---- route rules ---------------------------------------------------------------------------

bool is_stop_stage(const Json& stage) {
  if (!stage.is_object()) return false;
  // A stage counts as a stop either by an id starting "sl_" or by one of the four stop triggers,
  // whatever its action.
  if (str_field(stage, "id").starts_with("sl_")) return true;
  const std::string t = str_field(stage, "trigger");
  return t == "price_below" || t == "loss_pct_of_cost" || t == "trailing_drawdown_pct" || t == "atr_stop";
}

void lint_stop_loss(const Json& stages, Json& out) {
  // An empty stage list has no stop stage, so a route with no stages always gets ROUTE_001.
  for (const auto& s : stages)
    if (is_stop_stage(s)) return;
  out.push_back(issue(
      "ROUTE_001", "error",
      "挂载缺止损 stage (stages 里没有 sl_* / price_below / loss_pct_of_cost / trailing_drawdown_pct / atr_stop)",
      R"~(custom_params.stages 至少加一个止损 stage, 例: {"id":"sl_abs","trigger":"price_below","value":250,"action":"sell_pct","qty_pct":1.0})~"));
}

void lint_value_expressions(const Json& stages, Json& out) {
  // Catches a name followed by an operator and a digit, such as "MA20 - 1" or "cost*0.9"; "MA20",
  // "cost" and "256" pass. Numeric values are never checked.
  static const Regex kExpr(R"(^[A-Za-z][A-Za-z0-9_]*\s*[*/+\-]\s*[0-9])");
  for (size_t i = 0; i < stages.size(); ++i) {
    const Json& s = stages[i];
    if (!s.is_object() || !s.contains("value") || !s["value"].is_string()) continue;
    const std::string value = s["value"].get<std::string>();
    if (!kExpr.search(text::trim(value))) continue;
    out.push_back(issue("ROUTE_004", "error",
                        "stages[" + std::to_string(i) + "].value 含算术表达式 ('" + value +
                            "') — 引擎不解析, 信号不会触发",
                        R"~(value 只能是数字 (256) / 动态引用 (MA20 / cost). 想要 "MA20 - 1%" 偏差, 自己算成固定数字, 不要塞表达式.)~"));
  }
}

// ---- plan against route --------------------------------------------------------------------

void lint_exit_prices(const std::string& text, const Json& stages, Json& out) {
  static const Regex kPlanPrice(R"((?:>=|<=|>|<|=)\s*([0-9]+(?:\.[0-9]+)?)\s*元)");
  std::set<double> plan_prices, route_prices;
  const std::string exit = first_section(text, "出场计划").value_or("");
  // Plan prices are numbers after a comparator and before 元 in the exit section. Route prices come
  // only from price_below or price_above stages with action sell_pct and a numeric value.
  for (const auto& m : kPlanPrice.find_all(exit))
    if (auto v = parse_decimal(m.str(1))) plan_prices.insert(round2(*v));
  for (const auto& s : stages) {
    if (!s.is_object()) continue;
    const std::string t = str_field(s, "trigger");
    if (t != "price_below" && t != "price_above") continue;
    if (str_field(s, "action") != "sell_pct") continue;
    if (!s.contains("value") || !s["value"].is_number()) continue;
    route_prices.insert(round2(s["value"].get<double>()));
  }
  // Nothing to compare on one side means no issue.
  if (plan_prices.empty() || route_prices.empty()) return;
  for (double a : plan_prices)
    for (double b : route_prices)
      if (std::fabs(a - b) <= 0.01 * std::max({std::fabs(a), std::fabs(b), 1.0})) return;
  out.push_back(issue("XREF_001", "error",
                      "交易计划.md 出场价 " + price_list(plan_prices) + " 跟 route stages 卖侧价 " +
                          price_list(route_prices) + " 不一致",
                      ".md 数字必须跟 custom_params.stages 对齐, 改其中一边让两边匹配. 容差 1%."));
}

bool is_buy_stage(const Json& s) { return s.is_object() && str_field(s, "action").starts_with("buy"); }

void lint_entry_words(const std::string& text, const Json& stages, Json& out) {
  static const Regex kNegated(
      R"((?:暂不|不再|不会|不打算|不考虑|不予|尚未|暂未|还没|没有|不|无须|无需)(?:建仓|入场|开仓|买入|买点|买进|抄底|介入|加仓|补仓|建底仓))");
  static const Regex kEntry(R"(建仓|入场|开仓|买入|买点|买进|抄底|介入|加仓|补仓|建底仓)");
  // Any stage whose action starts with "buy" satisfies the rule, whatever its trigger or only_if.
  for (const auto& s : stages)
    if (is_buy_stage(s)) return;
  std::vector<std::string> parts;
  for (const char* name : {"仓位计划", "加仓计划"})
    if (auto sec = first_section(text, name); sec && !is_blank(*sec)) parts.push_back(*sec);
  if (parts.empty()) return;
  // Negated phrases are cut out first, so "暂不建仓" alone leaves no entry word, while "暂不建仓, 回踩再加仓"
  // still leaves "加仓" and is flagged.
  const std::string remaining = kNegated.replace(text::join(parts, "\n"), "");
  if (!kEntry.matches(remaining)) return;
  out.push_back(issue(
      "XREF_004", "error",
      "交易计划.md 提到入场/建仓/加仓, 但 stages 缺 buy stage -- 信号引擎不会触发入场提醒, 用户被误导",
      R"~(两条出路二选一: (a) 想等回调入场, 在 stages 加 buy entry stage, 例 {"id":"entry_1","trigger":"ma_below","ma_period":5,"action":"buy","qty":100,"only_if":"no_position"} (ma_below = 跌到 MA5 附近, price_below = 跌到固定价); (b) 不想自动监听入场, 把 .md "建仓 / 加仓" 字眼改成"暂不建仓 / 维持空仓观察" 表达准确意图.)~"));
}

// ---- against the account -------------------------------------------------------------------

void lint_without_position(const Json& route, const Json& stages, Json& out) {
  bool unconditional_buy = false, waiting_entry = false, needs_position = false;
  for (const auto& s : stages) {
    if (!s.is_object()) continue;
    const std::string action = str_field(s, "action");
    const std::string only_if = text::to_lower_ascii(str_field(s, "only_if"));
    // only_if is lower-cased first. A buy with no_position is an awaited entry, a buy with
    // has_position needs a holding, and a buy with any other value, including none, is
    // unconditional. Every sell needs a holding.
    if (action.starts_with("buy")) {
      if (only_if == "no_position") waiting_entry = true;
      else if (only_if == "has_position") needs_position = true;
      else unconditional_buy = true;
    } else if (action.starts_with("sell")) {
      needs_position = true;
    }
  }
  // A truthy triggered_stages means the route has fired before, so a position that is now empty is
  // read as cleared, not as never opened.
  const bool has_run = route.contains("triggered_stages") && json_truthy(route["triggered_stages"]);
  const std::string state = has_run ? "已清仓" : "当前没持仓";
  std::string mode = text::to_lower_ascii(str_field(route, "mode"));
  if (mode.empty()) mode = "advise";
  if (unconditional_buy) {
    if (mode == "auto")
      out.push_back(issue("BIZ_001", "error",
                          state + ", route 还挂着无条件买入档 (action=buy 没写 only_if) -- 信号触发会直接建仓买入",
                          "", "user"));
    else
      out.push_back(issue("BIZ_001", "warn",
                          state + ", route 还挂着无条件买入档 (action=buy 没写 only_if) -- mode=advise 仅推送提醒, 信号还会再来一次",
                          "", "user"));
    // The return keeps BIZ_002 from also being raised for the same route.
    return;
  }
  // BIZ_002 is raised only when some stage needs a holding and no stage waits to make an entry.
  if (!needs_position || waiting_entry) return;
  if (has_run)
    out.push_back(issue("BIZ_002", "warn", "已清仓, 计划失效 -- 请决定下一步", "", "user"));
  else
    out.push_back(issue("BIZ_002", "warn",
                        "尚未建仓 -- 计划里的条件 (止损/止盈/加仓) 都要先有持仓才触发, 买入后才会生效",
                        "想让它自动入场, 补一个 action=buy + only_if=no_position 的 entry stage.", "user"));
}

void lint_target_below_holding(const std::string& text, double current, Json& out) {
  const Json plan = parse_plan_md(text);
  const Json* pos = nullptr;
  if (plan.contains("summary") && plan["summary"].contains("position")) pos = &plan["summary"]["position"];
  if (!pos || !(*pos)["target_max_pct"].is_number()) return;
  const double upper = (*pos)["target_max_pct"].get<double>();
  // The target must fall more than 5 points below the holding. Example: a target of 0.10 against a
  // holding of 0.20 gives 0.15 < 0.20 and warns; a holding of 0.14 does not.
  if (!(upper + 0.05 < current)) return;
  out.push_back(issue(
      "BIZ_003", "warn",
      fmt::format("AI 写的目标仓位上限 {} 低于当前实际持仓 {}, 这其实是减仓建议, 但 .md 没说清意图", pct0(upper),
                  pct0(current)),
      fmt::format("两条出路二选一 (不要硬把 target_max 改成 {} 推卸判断):\n"
                  "(1) 真要减仓: 在 ## 当前操作建议 写\"建议减仓: 从 {} 降到 {}\", 在 ## 判断逻辑 段写为什么要减 (估值高了 / 行业切换 / 锁利等)\n"
                  "(2) 不该减仓: 把 target_max 调到 ≥ {} (跟实际持仓对齐或更高), 反思一下是不是没看 portfolio/overview 就拍模板了",
                  pct0(current), pct0(current), pct0(upper), pct0(current))));
}

}  // namespace

bool has_error(const Json& issues) {
  // A non-array counts as having no errors.
  if (!issues.is_array()) return false;
  for (const auto& i : issues)
    if (json_string(i, "severity") == "error") return true;
  return false;
}

Json lint_plan(const LintInput& input) {
  std::optional<std::string> plan_text = input.plan_text;
  std::optional<Json> route = input.route;
  // A non-object route is dropped even with auto_load off, so it is linted as no route.
  if (route && !route->is_object()) route.reset();

  if (input.auto_load) {
    // The plan file is read only when no text was passed in, and the route only when none was
    // passed in; both look up the current mode.
    if (!plan_text) plan_text = read_plan_md_raw(input.stock_code);
    if (!route) {
      route = trading::routes_store::get_route(input.stock_code, identity::resolve_mode());
      if (route && !route->is_object()) route.reset();
    }
  }

  Json out = Json::array();
  // PLAN_001 judges any text that is present, even a blank one, which it reports as empty. The
  // content rules and cross-checks need non-blank text.
  const bool has_text = plan_text && !is_blank(*plan_text);
  const std::string text = plan_text.value_or("");

  if (plan_text) {
    if (auto err = validate_plan_md_text(*plan_text))
      out.push_back(issue("PLAN_001", "error", "交易计划.md 结构不合法: " + *err,
                          "5 段固定 H2 锚点必须齐全且字面照抄: 当前操作建议 / 仓位计划 / 出场计划 / 加仓计划 / 判断逻辑"));
  }
  if (has_text) {
    lint_position_anchor(text, out);
    lint_exit_trigger(text, out);
    lint_scenarios(text, out);
    lint_snapshot_prices(text, out);
  }

  // The stage list: missing counts as empty; present but not a list skips the rules that read it.
  std::optional<Json> stages;
  if (route) {
    const Json& params = route->contains("custom_params") ? (*route)["custom_params"] : Json();
    // Missing or non-object custom_params give an empty stage list, so ROUTE_001 still fires. A
    // stages value that is present but not an array leaves stages unset.
    if (!params.is_object() || !params.contains("stages")) stages = Json::array();
    else if (params["stages"].is_array()) stages = params["stages"];
  }

  if (route && stages) {
    lint_stop_loss(*stages, out);
    lint_value_expressions(*stages, out);
  }

  // The three branches exclude each other: plan without route, route without plan, or, with both,
  // the price cross-check.
  if (has_text && !route) {
    out.push_back(issue("XREF_002", "warn", "有交易计划.md 但没挂自动监听 (live route 不存在)",
                        "调 POST /api/local/plans/with-attach 一次原子写 .md + 挂 route, 让信号能自动触发"));
  } else if (route && !has_text) {
    out.push_back(issue("XREF_003", "warn", "有自动监听 (live route) 但没交易计划.md",
                        "调 POST /api/local/plans/with-attach 补一份 .md, 跟 route 同步留档"));
  } else if (route && has_text && stages) {
    lint_exit_prices(text, *stages, out);
  }

  if (route && has_text && stages) lint_entry_words(text, *stages, out);

  // Runs only when the caller knows the account does not hold the stock; an unknown holding skips
  // it.
  if (route && stages && input.has_position && !*input.has_position)
    lint_without_position(*route, *stages, out);

  // Runs only for a known, positive holding share.
  if (has_text && input.current_position_pct && *input.current_position_pct > 0)
    lint_target_below_holding(text, *input.current_position_pct, out);

  return out;
}

}  // namespace kovra::plans
