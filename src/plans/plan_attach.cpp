/*
 * Handles the plan-with-attach request from start to finish. plan_with_attach reads stock_code,
 * stock_name and plan_md from the body, checks the plan structure and stamps the latest regime
 * into the text. When strategy_key is given, it also builds and validates a pending route. Plan
 * lint then judges the text, that route and the stock's current position share together. Only
 * after lint passes does it write the plan file, delete the stock's stored reviews and attach the
 * route under the routes-store lock. Each answer is an http::envelope whose code is the HTTP
 * status: 400 for missing or malformed input, 422 for failed checks, 500 for failed writes.
 */
#include "plans/plan_attach.h"

#include "account/portfolio.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"
#include "http/envelope.h"
#include "plans/plan_lint.h"
#include "plans/plan_markdown.h"
#include "plans/plan_md_io.h"
#include "plans/regime.h"
#include "trading/local_db.h"
#include "trading/route_validator.h"
#include "trading/routes_store.h"
#include "trading/sim_account.h"

#include <charconv>

namespace kovra::plans {

namespace {

auto logger() { return log::get("plans_api"); }

// A string value comes back trimmed, and a number comes back as its JSON text, so {"stock_code":
// 600519} gives "600519". Booleans, objects, arrays, null and a missing key all give "", which
// callers treat as not given.
std::string trimmed_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_string()) return text::trim(it->get<std::string>());
  if (it->is_number()) return dump_json(*it);
  return {};
}

// An optional field: falsy takes the default (null for the store's own).
Json optional_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !json_truthy(*it)) return nullptr;
  return *it;
}

// A numeric field as a number where its text converts; anything else is left null so the route
// store applies its default, and the plan is never written without its route over it.
Json numeric_field(const Json& body, const char* key) {
  // Examples: 5 stays 5; " 5 " becomes the integer 5; "5.0" becomes the double 5.0, because it has
  // a '.'; "0.5" becomes 0.5; "abc", "" and a truthy boolean or object become null. from_chars
  // takes no leading '+', so "+5" is also null.
  Json v = optional_field(body, key);
  if (v.is_number() || v.is_null()) return v;
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) {
      if (d == static_cast<double>(static_cast<long long>(d)) && s.find('.') == std::string::npos)
        return static_cast<long long>(d);
      return d;
    }
  }
  return nullptr;
}

// Unlike optional_field, 0 and false count as present here, so max_position_pct = 0 passes this
// check and is left for the route validator to judge.
bool absent(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() || (it->is_string() && text::trim(it->get<std::string>()).empty());
}

// Shaped like a plan-lint issue but always of severity "error" and without an audience key; used
// for the two refusals sent before lint runs.
Json lint_issue(const char* code, const char* msg, const char* hint) {
  Json j = Json::object();
  j["code"] = code;
  j["severity"] = "error";
  j["msg"] = msg;
  j["hint"] = hint;
  return j;
}

Json refusal(int code, std::string msg, Json data = nullptr) { return http::envelope(code, std::move(msg), std::move(data)); }

// The code is upper-cased to match the stored rows. A database failure is only logged, so the
// already written plan still gets its success answer.
void delete_reviews(const std::string& code) {
  try {
    trading::local_db::execute_update("DELETE FROM plan_reviews WHERE stock_code = ?", {text::to_upper_ascii(code)});
  } catch (const std::exception& e) {
    logger()->warn("[plans_api] 清理 {} 的复盘记录失败: {}", code, e.what());
  }
}

}  // namespace

Json plan_with_attach(const Json& body) {
  const std::string code = trimmed_text(body, "stock_code");
  const std::string name = trimmed_text(body, "stock_name");
  // Code is checked before name, and both before plan_md, so a body missing several fields gets
  // only the first of these refusals.
  if (code.empty()) return refusal(400, "stock_code 必填");
  if (name.empty()) return refusal(400, "stock_name 必填 (写 .md 需要中文名做目录)");
  auto plan_it = body.find("plan_md");
  // The plan text is kept untrimmed; only its type is checked here, and validate_plan_md_text
  // judges its content.
  if (plan_it == body.end() || !plan_it->is_string()) return refusal(400, "plan_md 必填 (markdown 原文)");

  std::string text = plan_it->get<std::string>();
  if (auto err = validate_plan_md_text(text)) return refusal(400, "交易计划结构不合法: " + *err);

  // A regime lookup or stamping failure is logged at info level and the unstamped text goes on;
  // the write is not refused.
  try {
    text = stamp_regime(text, latest_regime_row());
  } catch (const std::exception& e) {
    logger()->info("[plans_api] regime 盖章跳过: {}", e.what());
  }

  // Resolved once, so the had_route lookup and the attach below both use the same mode.
  const std::string mode = identity::resolve_mode();
  const std::string strategy_key = trimmed_text(body, "strategy_key");
  std::optional<Json> pending_route;
  // Without strategy_key the request is a plan-only write: no route checks run and the existing
  // route is left as it is.
  if (!strategy_key.empty()) {
    if (absent(body, "max_position_pct")) {
      Json env = refusal(422, "max_position_pct 必填 (0~1, 必须跟 ## 仓位计划 写的目标上限对齐, 例 .md 写 5-10% 就传 0.10)");
      env["lint_issues"] = Json::array({lint_issue("ROUTE_002", "max_position_pct 没传",
                                                   "跟 .md 仓位计划目标上限对齐, 例 0.10. 别用 0.30 默认.")});
      return env;
    }
    if (absent(body, "stop_loss_pct")) {
      Json env = refusal(422, "stop_loss_pct 必填 (0~1, 一般跟 stages 里最严的 sl_pct 对齐, 例 0.08)");
      env["lint_issues"] = Json::array({lint_issue("ROUTE_003", "stop_loss_pct 没传", "跟 stages 里 sl_* 最严位对齐.")});
      return env;
    }
    std::string kind = trimmed_text(body, "strategy_kind");
    Json custom = optional_field(body, "custom_params");
    // A missing or falsy value becomes an empty object; a truthy non-object, such as an array, is
    // passed on unchanged so the validator can reject it.
    if (!custom.is_object()) custom = custom.is_null() ? Json::object() : custom;
    std::string route_mode = trimmed_text(body, "mode");
    Json route = Json::object();
    route["stock_code"] = text::to_upper_ascii(code);
    route["stock_name"] = name;
    route["strategy_key"] = strategy_key;
    route["strategy_kind"] = kind.empty() ? "builtin" : kind;
    route["custom_params"] = custom;
    route["mode"] = route_mode.empty() ? "advise" : route_mode;
    // The two percentages are copied exactly as sent, so the validator and lint see the client's
    // own types.
    route["max_position_pct"] = body["max_position_pct"];
    route["stop_loss_pct"] = body["stop_loss_pct"];

    Json result = trading::route_validator::validate_attach(code, strategy_key, route["max_position_pct"],
                                                            route["stop_loss_pct"], custom);
    if (!result.value("ok", false))
      return refusal(422, "挂载参数校验失败: " + trading::route_validator::summary(result),
                     Json{{"errors", result.value("errors", Json::array())}});
    pending_route = std::move(route);
  }

  // auto_load is off, so a plan-only write is linted as having no route (XREF_002, a warning)
  // instead of against the stored one. has_position stays unknown, so the BIZ_001 and BIZ_002
  // rules do not run; the position share feeds BIZ_003.
  LintInput lint;
  lint.stock_code = code;
  lint.plan_text = text;
  if (pending_route) lint.route = *pending_route;
  lint.auto_load = false;
  lint.current_position_pct = account::current_position_share(code);
  Json issues = lint_plan(lint);
  // Only issues of severity "error" refuse the write; warnings travel with the success answer in
  // lint_issues.
  if (has_error(issues)) {
    Json env = refusal(422, "lint 校验未通过, 修了 error 再提交");
    env["lint_issues"] = issues;
    return env;
  }

  auto path = write_plan_md_raw(code, name, text);
  if (!path) return refusal(500, "写 .md 失败 (写盘异常, 见服务端日志)");
  // Runs only after the plan file is on disk, so a failed write leaves the old reviews in place.
  delete_reviews(code);

  bool had_route = false;
  Json attached = nullptr;
  if (pending_route) {
    trading::routes_store::AttachOptions o;
    o.strategy_kind = (*pending_route)["strategy_kind"].get<std::string>();
    o.custom_params = (*pending_route)["custom_params"];
    o.max_position_pct = (*pending_route)["max_position_pct"];
    o.stop_loss_pct = (*pending_route)["stop_loss_pct"];
    o.mode = (*pending_route)["mode"].get<std::string>();
    // Numeric extras go through numeric_field, so an unparsable value is stored as null and the
    // store applies its default. Text extras are trimmed, and they are "" when absent.
    o.priority = numeric_field(body, "priority");
    o.tick_period = trimmed_text(body, "tick_period");
    o.daily_loss_circuit_pct = numeric_field(body, "daily_loss_circuit_pct");
    o.order_price = trimmed_text(body, "order_price");
    o.limit_offset_pct = numeric_field(body, "limit_offset_pct");
    std::optional<Json> saved;
    {
      // The lock covers both the lookup and the attach, so had_route tells whether a route existed
      // just before this write. It is released at the end of the block, before the sim task is
      // created.
      auto lock = trading::routes_store::lock_routes();
      had_route = trading::routes_store::get_route_locked(lock, code, mode).has_value();
      saved = trading::routes_store::attach_route_locked(lock, code, name, strategy_key, mode, o);
    }
    if (!saved) {
      logger()->error("[plans_api] {} 的 .md 已写, route 挂载失败", code);
      // The path is returned so the caller knows the plan is saved and can resend only the route
      // part.
      Json env = refusal(500, ".md 已保存, 但 attach 失败 (见服务端日志). 重试时只发 attach 部分即可.",
                         Json{{"path", path->string()}});
      env["lint_issues"] = issues;
      return env;
    }
    attached = *saved;
    if (mode == "sim") {
      try {
        // A sim task failure is logged only; the route is already attached and the answer stays
        // 200.
        trading::sim_state::ensure_task(strategy_key);
      } catch (const std::exception& e) {
        logger()->warn("[plans_api] 模拟账户任务行 {} 建立失败: {}", strategy_key, e.what());
      }
    }
  } else {
    // No route part: had_route is read without the lock, only to report it.
    had_route = trading::routes_store::get_route(code, mode).has_value();
  }

  Json env = http::envelope(200, std::string("已写 .md") + (pending_route ? " + 挂 route" : " (route 未变更)"),
                            Json{{"path", path->string()}, {"route", attached}});
  env["mutation"] = Json{{"type", "plan_attach"}, {"stock_code", code}, {"stock_name", name},
                         {"had_route", had_route}, {"mode", mode}};
  env["lint_issues"] = issues;
  return env;
}

}  // namespace kovra::plans
