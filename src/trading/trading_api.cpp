// The live (/api/local/live) and simulated (/api/local/sim) trading route groups. Thin: they
// parse the request, call the route store, state store, simulated account and pending-order
// modules, and answer with the response envelope. The server places and cancels no real
// orders. Handlers never throw, except the no-user error that the router maps to 401.
#include "server/route_groups.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/envelope.h"
#include "http/request_fields.h"
#include "settings/machine_settings.h"
#include "trading/local_db.h"
#include "trading/route_validator.h"
#include "trading/routes_store.h"
#include "trading/sim_account.h"
#include "trading/strategy_loader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace kovra::trading {

namespace {

using http::fail;
using http::ok;
using http::Request;
using http::Response;
using http::body_object;
using http::trimmed_query;
using http::trimmed_text;

// Used both as the account kind passed to the stores and as the logger tag; string literals live
// for the whole program, so handlers can keep the pointers.
constexpr const char* kLive = "live";
constexpr const char* kSim = "sim";

// Answers instead of throwing: a database or file error becomes 500 with its message.
http::Handler guarded(const char* tag, std::function<Response(const Request&)> handler) {
  // NoUserError is rethrown for the router to answer 401; any other std::exception is logged and
  // answered as 500 with its message.
  return [tag, handler = std::move(handler)](const Request& req) -> Response {
    try {
      return handler(req);
    } catch (const NoUserError&) {
      throw;
    } catch (const std::exception& e) {
      log::get(tag)->error("[{}] {} {} 失败: {}", tag, req.method, req.path, e.what());
      return fail(500, e.what());
    }
  };
}


// Only a base-10 int filling the whole trimmed text is taken: "", "12abc", "1e3" or a value past
// int range give the fallback. A leading minus parses, so callers clamp with max.
int query_int(const Request& req, const char* name, int fallback) {
  std::string s = trimmed_query(req, name);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return fallback;
  return value;
}

// Missing and falsy values, as json_truthy judges them, give the fallback; strings come back
// trimmed, so a max_position_pct of 0 takes its default.
Json value_or(const Json& body, const char* key, Json fallback) {
  auto it = body.find(key);
  if (it == body.end() || !json_truthy(*it)) return fallback;
  if (it->is_string()) return text::trim(it->get<std::string>());
  return *it;
}

Json rows_json(const sqlite::Rows& rows) {
  Json out = Json::array();
  for (const Json& r : rows) out.push_back(r);
  return out;
}

const char* not_attached(std::string_view kind) {
  return kind == kLive ? "该股没挂在实盘上" : "该股没挂在模拟盘上";
}

// Re-attaching with every current field: how a route's parameters change.
routes_store::AttachOptions options_from(const Json& route) {
  routes_store::AttachOptions o;
  o.strategy_kind = json_string(route, "strategy_kind");
  // custom_params becomes an empty object when absent; other missing fields become null or empty
  // text.
  o.custom_params = route.value("custom_params", Json::object());
  o.max_position_pct = route.value("max_position_pct", Json());
  o.stop_loss_pct = route.value("stop_loss_pct", Json());
  o.priority = route.value("priority", Json());
  o.tick_period = json_string(route, "tick_period");
  o.mode = json_string(route, "mode");
  o.daily_loss_circuit_pct = route.value("daily_loss_circuit_pct", Json());
  o.order_price = json_string(route, "order_price");
  o.limit_offset_pct = route.value("limit_offset_pct", Json());
  o.keep_version = route.value("strategy_version", Json());  // a live route keeps its locked version
  return o;
}

// ---- shared by both groups -------------------------------------------------------------

// `kind` is one of the constants above (the handlers keep the pointer).
void register_route_reads(http::Router& r, const std::string& prefix, const char* kind) {
  // kind is captured as the pointer; list_routes gives code and route pairs, and only the routes
  // are returned.
  r.get(prefix + "/routes", guarded(kind, [kind](const Request&) {
    Json list = Json::array();
    for (auto& [code, route] : routes_store::list_routes(kind)) list.push_back(route);
    return ok(Json{{"routes", list}, {"count", list.size()}});
  }));
  r.get(prefix + "/routes/by-strategy", guarded(kind, [kind](const Request& req) {
    std::string key = trimmed_query(req, "key");
    if (key.empty()) return fail(400, "key 必填");
    Json list = Json::array();
    for (auto& route : routes_store::list_routes_by_strategy(key, kind)) list.push_back(route);
    return ok(Json{{"routes", list}, {"count", list.size()}});
  }));
  // A stock with no route answers 200 with null data, not 404.
  r.get(prefix + "/routes/by-stock", guarded(kind, [kind](const Request& req) {
    std::string code = trimmed_query(req, "code");
    if (code.empty()) return fail(400, "code 必填");
    auto route = routes_store::get_route(code, kind);
    return ok(route ? *route : Json(nullptr));
  }));
  // 404 when the stock has no route of this kind; a false from detach_route is answered as a write
  // failure.
  r.del(prefix + "/detach", guarded(kind, [kind](const Request& req) {
    std::string code = trimmed_query(req, "stock_code");
    if (code.empty()) return fail(400, "stock_code 必填");
    if (!routes_store::get_route(code, kind)) return fail(404, not_attached(kind));
    if (!routes_store::detach_route(code, kind)) return fail(500, "卸载失败 (写盘异常, 见服务端日志)");
    log::get(kind)->info("[{}] {} detached", kind, text::to_upper_ascii(code));
    return ok(nullptr, "已卸载");
  }));
  // The routes lock is held across the read and the re-attach, so the route is rewritten as it was
  // read, with only mode changed and every other field carried over by options_from.
  r.post(prefix + "/update-mode", guarded(kind, [kind](const Request& req) {
    Json body = body_object(req);
    std::string code = trimmed_text(body, "stock_code");
    if (code.empty()) return fail(400, "stock_code 必填");
    std::string mode = text::to_lower_ascii(trimmed_text(body, "mode"));
    if (mode != "advise" && mode != "auto") return fail(400, "mode 必须是 advise 或 auto");
    routes_store::RoutesLock lock = routes_store::lock_routes();
    auto route = routes_store::get_route_locked(lock, code, kind);
    if (!route) return fail(404, not_attached(kind));
    routes_store::AttachOptions o = options_from(*route);
    o.mode = mode;
    // Code and name come from the stored route, so the stored spelling is kept whatever the
    // request sent.
    auto updated = routes_store::attach_route_locked(lock, json_string(*route, "stock_code"),
                                                     json_string(*route, "stock_name"),
                                                     json_string(*route, "strategy_key"), kind, o);
    if (!updated)
      return fail(500, std::string_view(kind) == kLive ? "切换失败 (写盘异常, 见服务端日志)" : "切换失败 (写盘异常)");
    std::string msg = kind == std::string_view(kLive) ? (mode == "auto" ? "已切到自动下单" : "已切到仅提示") : "已切到 " + mode;
    return ok(*updated, msg);
  }));
  // status defaults to pending as in select_rows; a strategy key narrows the list to that
  // strategy, both within this group's kind.
  r.get(prefix + "/pending", guarded(kind, [kind](const Request& req) {
    std::string key = trimmed_query(req, "strategy_key");
    std::string status = trimmed_query(req, "status");
    if (status.empty()) status = "pending";
    Json rows = key.empty() ? pending_orders::list_all(kind, status)
                            : pending_orders::list_by_strategy(key, kind, status);
    return ok(Json{{"pending", rows}, {"count", rows.size()}});
  }));
  // The whole id must parse as a base-10 integer; an unparsable id and a row no longer pending
  // both answer 404.
  r.post(prefix + "/pending/{id}/cancel", guarded(kind, [kind](const Request& req) {
    const std::string& raw = req.param("id");
    int64_t id = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
    bool parsed = !raw.empty() && ec == std::errc() && end == raw.data() + raw.size();
    if (!parsed || !pending_orders::mark_cancelled(id, "用户手动取消", kind))
      return fail(404, "该待执行项不存在或状态已变");
    return ok(nullptr, "已取消");
  }));
}

// ---- live only -------------------------------------------------------------------------

Response upgrade_version(const Request& req) {
  Json body = body_object(req);
  std::string code = text::to_upper_ascii(trimmed_text(body, "stock_code"));
  if (code.empty()) return fail(400, "stock_code 必填");
  routes_store::RoutesLock lock = routes_store::lock_routes();
  Json doc = routes_store::load_routes_doc_locked(lock, kLive);
  auto it = doc["routes"].find(code);
  if (it == doc["routes"].end() || !it->is_object()) return fail(404, "该股没挂在实盘上");
  Json& route = *it;
  std::string key = text::trim(json_string(route, "strategy_key"));
  if (key.empty()) return fail(400, "route 缺 strategy_key, 无法升级");
  std::string target = trimmed_text(body, "version");
  if (target.empty()) {
    auto current = strategy_loader::current_version(key);
    if (!current) return fail(400, "策略 meta.json 没写 version 字段, 无法自动升级");
    target = *current;
  }
  // The old version is kept for the answer and the log, where a non-string old version shows as
  // None.
  Json old_version = route.value("strategy_version", Json());
  route["strategy_version"] = target;
  if (!routes_store::save_routes_doc_locked(lock, doc, kLive)) return fail(500, "升级写盘失败");
  std::string old_text = old_version.is_string() ? old_version.get<std::string>() : "None";
  log::get("live")->info("[live] {} upgrade version {} -> {}", code, old_text, target);
  Json data = Json::object();
  data["stock_code"] = code;
  data["strategy_key"] = key;
  data["old_version"] = old_version;
  data["strategy_version"] = target;
  return ok(data, "已升级到 " + target);
}

// Two fixed decimals through printf: 12.3456 gives "12.35".
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Trades archived from the broker account (account.db, read only: the account mirror writes it).
Response trades_archive(const Request& req) {
  // Side is upper-cased and anything but BUY or SELL means no side filter; negative days or limit
  // are clamped to 0.
  std::string code = text::to_upper_ascii(trimmed_query(req, "stock_code"));
  std::string side = text::to_upper_ascii(trimmed_query(req, "side"));
  if (side != "BUY" && side != "SELL") side.clear();
  int days = std::max(query_int(req, "days", 90), 0);
  int limit = std::max(query_int(req, "limit", 200), 0);

  // Used when account.db or its archive table does not exist, so a missing archive answers 200
  // with zeros.
  auto empty_answer = [&] {
    Json data = Json::object();
    data["trades"] = Json::array();
    data["count"] = 0;
    data["buy_count"] = 0;
    data["sell_count"] = 0;
    data["total_amount"] = 0.0;
    data["summary"] = "近 " + std::to_string(days) + " 天, 成交 0 笔";
    return ok(data);
  };

  const auto path = paths::account_db_path();
  std::error_code fec;
  if (!std::filesystem::exists(path, fec)) return empty_answer();
  try {
    auto conn = sqlite::Connection::open(path, {.read_only = true, .busy_timeout_ms = local_db::kBusyTimeoutMs});
    if (conn.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ibkr_trades_archive'").empty())
      return empty_answer();
    auto today = std::chrono::sys_days(clock::beijing_today());
    // The cutoff is today's Beijing date minus days, as date text compared with trade_date; rows
    // without a trade_date always pass.
    std::string cutoff = clock::format_date(std::chrono::year_month_day(today - std::chrono::days(days)));
    std::string sql =
        "SELECT traded_id, order_id, stock_code, side, traded_price, traded_volume, traded_amount, traded_time, "
        "trade_date, archived_at FROM ibkr_trades_archive WHERE (trade_date IS NULL OR trade_date >= ?)";
    sqlite::Params params = {cutoff};
    if (!code.empty()) {
      sql += " AND stock_code = ?";
      params.push_back(code);
    }
    if (!side.empty()) {
      // The stored side is upper-cased before comparing, so lower-case rows match too.
      sql += " AND UPPER(side) = ?";
      params.push_back(side);
    }
    sql += " ORDER BY traded_time DESC, archived_at DESC LIMIT ?";
    params.push_back(limit);
    auto rows = conn.query(sql, params);

    int buys = 0, sells = 0;
    double total = 0;
    for (const Json& row : rows) {
      std::string s = text::to_upper_ascii(json_string(row, "side"));
      if (s == "BUY") ++buys;
      if (s == "SELL") ++sells;
      if (auto a = row.find("traded_amount"); a != row.end() && a->is_number()) total += a->get<double>();
    }
    // Rounded to cents; the summary shows it in units of 10000, so 1234567.8 shows as 123.46.
    total = std::round(total * 100) / 100;
    std::vector<std::string> parts = {"近 " + std::to_string(days) + " 天"};
    if (!code.empty()) parts.push_back(code);
    parts.push_back("成交 " + std::to_string(rows.size()) + " 笔 (买 " + std::to_string(buys) + " 卖 " +
                    std::to_string(sells) + ")");
    if (total > 0) parts.push_back("累计金额 " + two_decimals(total / 10000) + " 万");
    Json data = Json::object();
    data["trades"] = rows_json(rows);
    data["count"] = rows.size();
    data["buy_count"] = buys;
    data["sell_count"] = sells;
    data["total_amount"] = total;
    data["summary"] = text::join(parts, ", ");
    return ok(data);
  } catch (const std::exception& e) {
    log::get("live")->warn("[live] trades-archive 查询失败: {}", e.what());
    return fail(500, std::string("查询失败: ") + e.what());
  }
}

// ---- sim only --------------------------------------------------------------------------

Response sim_attach(const Request& req) {
  Json body = body_object(req);
  std::string code = trimmed_text(body, "stock_code");
  std::string key = trimmed_text(body, "strategy_key");
  if (code.empty() || key.empty()) return fail(400, "stock_code 和 strategy_key 必填");

  // Refused only when a request mode is known and is not sim; with no mode the attach goes ahead.
  if (auto mode = identity::get_request_mode(); mode && *mode != kSim) {
    return fail(400, "当前是 " + *mode +
                         " 模式, 不能调 sim/attach (sim/attach 仅在用户主动切到模拟盘时使用). 想给实盘挂提醒型策略 "
                         "(跌到价位提醒/触发), 用 POST /api/local/plans/with-attach (实盘原子接口: 一次写交易计划.md "
                         "+ 挂 route, 不需要现金, PriceTarget 价位触发).");
  }

  // The same custom_params value is both checked and stored, defaulting to an empty object.
  Json custom_params = value_or(body, "custom_params", Json::object());
  // a falsy fraction takes its default, so it is checked as not given
  Json result = route_validator::validate_attach(code, key, value_or(body, "max_position_pct", Json()),
                                                 value_or(body, "stop_loss_pct", Json()), custom_params);
  if (!result["ok"].get<bool>())
    return fail(400, "参数校验失败: " + route_validator::summary(result), Json{{"errors", result["errors"]}});

  // Runs before the mode check and the attach, so their later refusals leave the task and account
  // in place.
  sim_state::ensure_task(key);  // opens the account first when needed

  Json mode_v = value_or(body, "mode", "auto");
  // A non-string mode is written as JSON text before lower-casing, so it fails the check with that
  // text in the message.
  std::string mode = text::to_lower_ascii(mode_v.is_string() ? mode_v.get<std::string>() : dump_json(mode_v));
  if (mode != "advise" && mode != "auto") {
    return fail(400, "mode='" + mode +
                         "' 非法, 只支持 'auto' (虚拟撮合, 信号即成交) 或 'advise' (待确认, 信号进 pending 等用户确认)");
  }

  routes_store::AttachOptions o;
  Json kind_v = value_or(body, "strategy_kind", "builtin");
  o.strategy_kind = kind_v.is_string() ? kind_v.get<std::string>() : "builtin";
  o.custom_params = custom_params;
  // Defaults are 0.3 position, 0.1 stop loss, priority 2 and tick 1d; falsy given values also take
  // them.
  o.max_position_pct = value_or(body, "max_position_pct", 0.3);
  o.stop_loss_pct = value_or(body, "stop_loss_pct", 0.1);
  o.priority = value_or(body, "priority", 2);
  Json tick = value_or(body, "tick_period", "1d");
  o.tick_period = tick.is_string() ? tick.get<std::string>() : "1d";
  o.mode = mode;
  auto route = routes_store::attach_route(code, trimmed_text(body, "stock_name"), key, kSim, o);
  if (!route) return fail(500, "挂载失败 (写盘异常, 见服务端日志)");
  log::get("sim")->info("[sim] attach {} -> {} (mode={})", json_string(*route, "stock_code"), key, mode);
  return ok(*route, "已挂到模拟盘");
}

Response sim_update_custom_params(const Request& req) {
  Json body = body_object(req);
  std::string code = trimmed_text(body, "stock_code");
  if (code.empty()) return fail(400, "stock_code 必填");
  auto params = body.find("custom_params");
  if (params == body.end() || !params->is_object()) return fail(400, "custom_params 必须是对象");
  routes_store::RoutesLock lock = routes_store::lock_routes();
  auto route = routes_store::get_route_locked(lock, code, kSim);
  if (route) {
    // Checked only when a route exists; under the lock held throughout, no route and a failed
    // update both answer 404.
    Json result = route_validator::validate_update_custom_params(code, route->value("strategy_key", Json()), *params);
    if (!result["ok"].get<bool>())
      return fail(400, "参数校验失败: " + route_validator::summary(result), Json{{"errors", result["errors"]}});
  }
  auto updated = route ? routes_store::update_custom_params_locked(lock, code, *params, kSim) : std::nullopt;
  if (!updated) return fail(404, "该股没挂在模拟盘上 (或写盘异常)");
  return ok(*updated, "已更新 custom_params");
}

Response sim_account_reset(const Request& req) {
  Json body = body_object(req);
  std::optional<double> cash;
  // An absent or null initial_cash takes the machine setting; a given one must pass
  // normalize_sim_initial_cash, whose own error text is used when it has one.
  if (auto it = body.find("initial_cash"); it != body.end() && !it->is_null()) {
    auto check = settings::normalize_sim_initial_cash(*it);
    if (!check.value) return fail(400, check.error.empty() ? "initial_cash 必须是数字" : check.error);
    cash = *check.value;
  } else {
    cash = settings::sim_initial_cash();
  }
  // reset_account checks the cash again and throws on a non-positive value, which guarded answers
  // as 500.
  sim_state::reset_account(cash);
  return ok(Json{{"reset", true}, {"initial_cash", *cash}});
}

Response sim_trades(const Request& req) {
  std::string key = trimmed_query(req, "strategy_key");
  std::string code = text::to_upper_ascii(trimmed_query(req, "stock_code"));
  if (key.empty() && code.empty()) return fail(400, "strategy_key 和 stock_code 至少传一个");
  int limit = std::max(query_int(req, "limit", 50), 0);
  // 1 = 1 lets each filter be appended with AND; at least one filter is required above, and rows
  // come newest first by ts, then id.
  std::string sql = "SELECT * FROM sim_trades WHERE 1 = 1";
  sqlite::Params params;
  if (!key.empty()) {
    sql += " AND strategy_key = ?";
    params.push_back(key);
  }
  if (!code.empty()) {
    sql += " AND stock_code = ?";
    params.push_back(code);
  }
  sql += " ORDER BY ts DESC, id DESC LIMIT ?";
  params.push_back(limit);
  auto rows = local_db::execute_query(sql, params);
  return ok(Json{{"trades", rows_json(rows)}, {"count", rows.size()}});
}

}  // namespace

void register_live_routes(http::Router& r) {
  const std::string p = "/api/local/live";
  // Live status always reports trader_available false, with the route count of the live store.
  r.get(p + "/status", guarded(kLive, [](const Request&) {
    Json state = state_store::load_state(kLive);
    state["trader_available"] = false;
    state["routes_count"] = routes_store::list_routes(kLive).size();
    return ok(state);
  }));
  register_route_reads(r, p, kLive);
  r.post(p + "/upgrade-version", guarded(kLive, upgrade_version));
  r.post(p + "/circuit-breaker/reset", guarded(kLive, [](const Request&) {
    if (!state_store::reset_circuit_breaker(kLive)) return fail(500, "熔断重置失败 (写盘异常, 见服务端日志)");
    return ok(nullptr, "熔断已重置");
  }));
  // Both order routes answer 403 and are not wrapped in guarded.
  r.post(p + "/order", [](const Request&) {
    return fail(403, "本仓库不下单, IBKR 只读持仓. 请到券商 APP 手动挂.");
  });
  r.post(p + "/cancel-order", [](const Request&) {
    return fail(403, "本仓库不撤单, IBKR 只读持仓. 请到券商 APP 手动撤.");
  });
  r.get(p + "/trades", guarded(kLive, [](const Request& req) {
    std::string key = trimmed_query(req, "strategy_key");
    if (key.empty()) return fail(400, "strategy_key 必填");
    // limit defaults to 50 and is clamped at 0, as elsewhere.
    auto rows = live_history::list_recent_trades(key, std::max(query_int(req, "limit", 50), 0));
    return ok(Json{{"trades", rows_json(rows)}, {"count", rows.size()}});
  }));
  r.get(p + "/trades-archive", guarded(kLive, trades_archive));
}

void register_sim_routes(http::Router& r) {
  const std::string p = "/api/local/sim";
  r.get(p + "/status", guarded(kSim, [](const Request&) {
    Json state = state_store::load_state(kSim);
    // circuit_breaker is dropped from the sim status; the sim group registers no route to reset
    // it.
    state.erase("circuit_breaker");
    state["routes_count"] = routes_store::list_routes(kSim).size();
    return ok(state);
  }));
  r.get(p + "/account", guarded(kSim, [](const Request&) {
    auto summary = sim_state::account_summary();
    // No account is still 200, with exists false; otherwise the summary fields sit beside exists.
    if (!summary) return ok(Json{{"exists", false}});
    Json data = Json::object();
    data["exists"] = true;
    for (auto it = summary->begin(); it != summary->end(); ++it) data[it.key()] = it.value();
    return ok(data);
  }));
  r.post(p + "/account/reset", guarded(kSim, sim_account_reset));
  r.get(p + "/tasks", guarded(kSim, [](const Request&) {
    // the envelope written around the views' text: a large account is built once, as text
    std::string body = R"({"code":200,"msg":"ok","data":{"tasks":)";
    const size_t count = sim_state::append_tasks_json(body);
    // count closes the data object and the outer brace closes the envelope; it is the number of
    // task keys written.
    body += ",\"count\":" + std::to_string(count) + "}}";
    return http::text_response(std::move(body), "application/json");
  }));
  register_route_reads(r, p, kSim);
  r.post(p + "/attach", guarded(kSim, sim_attach));
  r.post(p + "/update-custom-params", guarded(kSim, sim_update_custom_params));
  r.get(p + "/trades", guarded(kSim, sim_trades));
  r.post(p + "/reset", guarded(kSim, [](const Request& req) {
    std::string key = trimmed_text(body_object(req), "strategy_key");
    if (key.empty()) return fail(400, "strategy_key 必填");
    bool done = false;
    // Only SqliteError is caught, logged and answered as 500; any other exception reaches guarded.
    try {
      done = sim_state::reset_task(key);
    } catch (const sqlite::SqliteError& e) {
      log::get("sim")->error("[sim] reset {} 失败: {}", key, e.what());
    }
    if (!done) return fail(500, "重置失败");
    return ok(nullptr, "策略已重置 (持仓 / 历史 / 净值清空, 账户 cash 不动)");
  }));
}

}  // namespace kovra::trading
