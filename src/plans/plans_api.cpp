// The plans route group (/api/local/plans): reading, probing, linting, reviewing, cancelling
// and deleting plans, plan-with-attach (plan_attach.h) and the pending signals of plan files.
// Thin handlers over the plan modules; they answer instead of throwing, except the no-user
// error that the router maps to 401.
#include "server/route_groups.h"

#include "account/portfolio.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"
#include "http/envelope.h"
#include "http/request_fields.h"
#include "plans/plan_attach.h"
#include "plans/plan_index.h"
#include "plans/plan_lint.h"
#include "plans/plan_md_io.h"
#include "plans/regime.h"
#include "plans/signal_archive.h"
#include "trading/local_db.h"
#include "trading/routes_store.h"
#include "trading/sim_account.h"
#include "workspace/stock_dir.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace kovra::plans {

namespace {

using http::fail;
using http::ok;
using http::Request;
using http::Response;
using http::body_object;
using http::trimmed_query;
using http::trimmed_text;

auto logger() { return log::get("plans_api"); }

// Wraps each route handler. NoUserError passes through for the router to turn into 401. Any other
// exception is logged and answered as a 500 carrying the exception's text, so a handler failure
// never leaves the route as a throw.
http::Handler guarded(std::function<Response(const Request&)> handler) {
  return [handler = std::move(handler)](const Request& req) -> Response {
    try {
      return handler(req);
    } catch (const NoUserError&) {
      throw;
    } catch (const std::exception& e) {
      logger()->error("[plans_api] {} {} 失败: {}", req.method, req.path, e.what());
      return fail(500, e.what());
    }
  };
}


// The value is trimmed and lower-cased before the comparison. "1", "TRUE" and "Yes" set the flag,
// while a missing or any other value leaves it false.
bool query_flag(const Request& req, const char* name) {
  std::string v = text::to_lower_ascii(trimmed_query(req, name));
  return v == "1" || v == "true" || v == "yes";
}

// The Beijing time is floored to its day and the remainder is split into hours and minutes. For
// example, 09:05:42 gives "09:05", and the seconds are dropped.
std::string hh_mm() {
  auto now = clock::beijing_now_naive();
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::hh_mm_ss hms(now - day);
  return fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
}

// Reviews are stored under the upper-cased code, the same key review looks them up by. A database
// failure is only logged, so the deletion or cancellation that called this still succeeds.
void delete_reviews(const std::string& code) {
  try {
    trading::local_db::execute_update("DELETE FROM plan_reviews WHERE stock_code = ?", {text::to_upper_ascii(code)});
  } catch (const std::exception& e) {
    logger()->warn("[plans_api] 清理 {} 的复盘记录失败: {}", code, e.what());
  }
}

// An unknown position state becomes JSON null rather than false. This lets clients tell "no
// position" apart from "unknown".
Json optional_bool(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// ---- reads ------------------------------------------------------------------------------

Response get_plan(const Request& req) {
  std::string code = trimmed_query(req, "stock_code"), name = trimmed_query(req, "stock_name");
  if (code.empty()) return fail(400, "stock_code 必填");
  // The raw text is needed for the creation-time regime snapshot. read_plan_md then reads the file
  // a second time, and a miss in either read answers 404.
  auto raw = read_plan_md_raw(code, name);
  auto plan = raw ? read_plan_md(code, name) : std::nullopt;
  if (!plan) return fail(404, "交易计划文件不存在");
  Json data = *plan;
  data["regime_at_creation"] = read_regime_snapshot(*raw);
  // A failing regime lookup is logged at info level and answered as null. The plan itself is still
  // returned.
  try {
    data["regime_current"] = latest_regime_row();
  } catch (const std::exception& e) {
    logger()->info("[plans_api] regime 读取失败: {}", e.what());
    data["regime_current"] = nullptr;
  }
  return ok(data);
}

Response get_raw(const Request& req) {
  std::string code = trimmed_query(req, "stock_code"), name = trimmed_query(req, "stock_name");
  if (code.empty()) return fail(400, "stock_code 必填");
  auto raw = read_plan_md_raw(code, name);
  if (!raw) return fail(404, "交易计划文件不存在");
  return ok(Json{{"stock_code", code}, {"stock_name", name}, {"text", *raw}});
}

Response lint(const Request& req) {
  std::string code = trimmed_query(req, "stock_code");
  if (code.empty()) return fail(400, "stock_code 必填");
  LintInput in;
  in.stock_code = code;
  in.auto_load = true;
  in.has_position = account::holds_stock(code);
  in.current_position_pct = account::current_position_share(code);
  Json issues = lint_plan(in);
  // Unless all is set, only issues for the "user" audience are kept. has_error is computed on the
  // filtered list, so an error meant for another audience does not set it.
  if (!query_flag(req, "all")) {
    Json kept = Json::array();
    for (auto& i : issues)
      if (json_string(i, "audience") == "user") kept.push_back(i);
    issues = std::move(kept);
  }
  return ok(Json{{"stock_code", code},
                 {"issues", issues},
                 {"has_error", has_error(issues)},
                 {"has_position", optional_bool(in.has_position)}});
}

Response review(const Request& req) {
  std::string code = trimmed_query(req, "stock_code");
  if (code.empty()) return fail(400, "stock_code 必填");
  // Only the newest review row (the highest id) for the upper-cased code is considered.
  const std::string upper = text::to_upper_ascii(code);
  Json row;
  try {
    auto rows = trading::local_db::execute_query(
        "SELECT id, stock_code, stock_name, verdict, summary, reasons_json, suggested_action, review_date, created_at "
        "FROM plan_reviews WHERE stock_code = ? ORDER BY id DESC LIMIT 1",
        {upper});
    // Having no review and failing to read the review table both answer success with null data,
    // not an error.
    if (rows.empty()) return ok(nullptr);
    row = rows.front();
  } catch (const std::exception& e) {
    logger()->warn("[plans_api] 读 {} 的复盘失败: {}", upper, e.what());
    return ok(nullptr);
  }
  // Without a plan file there is nothing for the review to describe, so the answer is null as
  // well.
  auto plan = find_plan_file(upper);
  if (!plan) return ok(nullptr);
  // A review judged the text it saw: a plan edited after it makes it obsolete.
  clock::SysTime created;
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(*plan, ec);
  // When either time cannot be read, the review is kept rather than hidden. For example, a review
  // created at 10:00 on a plan saved at 10:05 answers null, while a plan saved at 09:55 keeps the
  // review.
  if (!ec && clock::parse_iso(json_string(row, "created_at"), created)) {
    auto modified = std::chrono::file_clock::to_sys(mtime);
    if (modified > created) return ok(nullptr);
  } else {
    logger()->info("[plans_api] {} 复盘时间或计划修改时间不可读, 跳过比较", upper);
  }
  Json reasons = Json::array();
  // reasons_json that is not valid JSON, or is not an array, yields an empty reasons list.
  if (auto parsed = parse_json(json_string(row, "reasons_json")); parsed && parsed->is_array()) reasons = *parsed;
  std::string stock_name = json_string(row, "stock_name");
  return ok(Json{{"id", row["id"]},
                 {"stock_code", row["stock_code"]},
                 {"stock_name", stock_name.empty() ? json_string(row, "stock_code") : stock_name},
                 {"verdict", row["verdict"]},
                 {"summary", json_string(row, "summary")},
                 {"reasons", reasons},
                 {"suggested_action", row["suggested_action"]},
                 {"review_date", row["review_date"]},
                 {"created_at", row["created_at"]}});
}

Response exists_batch(const Request& req) {
  Json body = body_object(req);
  auto it = body.find("stocks");
  if (it == body.end() || !it->is_array()) return fail(400, "stocks 必须是数组");
  Json results = Json::object();
  // Entries that are not objects or carry no code are skipped silently. A repeated code keeps the
  // answer from its last entry.
  for (const auto& s : *it) {
    if (!s.is_object()) continue;
    std::string code = trimmed_text(s, "stock_code");
    if (code.empty()) continue;
    results[code] = find_plan_file(code, trimmed_text(s, "stock_name")).has_value();
  }
  return ok(Json{{"results", results}});
}

Response exists(const Request& req) {
  std::string code = trimmed_query(req, "stock_code");
  if (code.empty()) return fail(400, "stock_code 必填");
  auto path = find_plan_file(code, trimmed_query(req, "stock_name"));
  return ok(Json{{"exists", path.has_value()}, {"path", path ? Json(path->string()) : Json(nullptr)}});
}

// ---- changes ----------------------------------------------------------------------------

// Route first, then the file: a crash between leaves a plan without its route, which lint
// flags, never a route whose plan is gone.
Response cancel(const Request& req) {
  Json body = body_object(req);
  std::string code = trimmed_text(body, "stock_code"), name = trimmed_text(body, "stock_name");
  if (code.empty()) return fail(400, "stock_code 必填");
  const std::string mode = identity::resolve_mode();
  bool route_removed = trading::routes_store::detach_route(code, mode);
  int64_t cancelled = 0;
  // Cancelling pending orders is best effort. On failure it is logged, the count stays 0, and the
  // plan file is still removed.
  try {
    cancelled = trading::pending_orders::cancel_pending_for_stock(code, mode, "cancel_plan: 用户取消监听 + 删除计划");
  } catch (const std::exception& e) {
    logger()->warn("[plans_api] 取消 {} 的待执行单失败: {}", code, e.what());
  }
  bool md_deleted = false;
  // Once a code is given, failures in the later steps show up in the flags and the count, not as
  // an error. A missing plan file just leaves md_deleted false.
  if (auto path = find_plan_file(code, name)) {
    Status s = file_system().remove(*path);
    if (s.ok()) md_deleted = true;
    else logger()->warn("[plans_api] 删 {} 失败: {}", path->string(), s.error().describe());
  }
  delete_reviews(code);
  return ok(Json{{"stock_code", code},
                 {"route_removed", route_removed},
                 {"md_deleted", md_deleted},
                 {"pending_cancelled", cancelled}},
            "已取消监听并删除计划");
}

Response cancel_buy_stages(const Request& req) {
  Json body = body_object(req);
  std::string code = trimmed_text(body, "stock_code");
  if (code.empty()) return fail(400, "stock_code 必填");
  const std::string mode = identity::resolve_mode();
  // The route lock lives until the handler returns. It spans the route read, the stage filtering
  // and the update.
  auto lock = trading::routes_store::lock_routes();
  auto route = trading::routes_store::get_route_locked(lock, code, mode);
  if (!route) return fail(404, "该股没有 " + mode + " route, 无需操作");
  // Missing or malformed custom_params or stages count as empty. That path ends in the
  // nothing-to-clean answer.
  Json custom = route->value("custom_params", Json::object());
  if (!custom.is_object()) custom = Json::object();
  Json stages = custom.value("stages", Json::array());
  Json kept = Json::array();
  size_t removed = 0;
  if (stages.is_array()) {
    for (const auto& s : stages) {
      // Every stage object whose action starts with "buy" is dropped, and stages that are not
      // objects are kept. For example, the actions buy, buy_add and sell leave only sell, giving
      // removed_count 2 and kept_count 1.
      if (s.is_object() && json_string(s, "action").starts_with("buy")) ++removed;
      else kept.push_back(s);
    }
  }
  if (removed == 0) return ok(Json{{"stock_code", code}, {"removed_count", 0}}, "没有 buy stages 可清理");
  custom["stages"] = kept;
  if (!trading::routes_store::update_custom_params_locked(lock, code, custom, mode)) return fail(500, "更新 route 失败");
  return ok(Json{{"stock_code", code}, {"removed_count", removed}, {"kept_count", kept.size()}},
            fmt::format("已清掉 {} 个 buy stages, 保留 {} 个出场动作", removed, kept.size()));
}

Response delete_plan(const Request& req) {
  std::string code = trimmed_query(req, "stock_code"), name = trimmed_query(req, "stock_name");
  if (code.empty()) return fail(400, "stock_code 必填");
  // This uses stock_dir without creating anything, rather than find_plan_file. Unlike cancel, it
  // neither detaches the route nor cancels pending orders.
  auto dir = workspace::stock_dir(code, false, name);
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return fail(404, "股票目录不存在");
  auto path = *dir / kPlanFileName;
  if (!std::filesystem::is_regular_file(path, ec)) return fail(404, "交易计划文件不存在");
  if (Status s = file_system().remove(path); !s.ok()) return fail(500, "删除失败: " + s.error().describe());
  delete_reviews(code);
  return ok(Json{{"path", path.string()}, {"deleted", true}});
}

// ---- pending signals --------------------------------------------------------------------

Response pending_signals(const Request& req) {
  std::string code = trimmed_query(req, "stock_code");
  if (code.empty()) return fail(400, "stock_code 必填");
  Json items = parse_pending_signals(code, trimmed_query(req, "stock_name"), query_flag(req, "include_done"));
  return ok(Json{{"items", items}, {"count", items.size()}});
}

Response all_pending_signals(const Request& req) {
  const bool include_done = query_flag(req, "include_done");
  std::vector<Json> all;
  Json by_stock = Json::object();
  try {
    // A plan that cannot be read or parsed is logged and skipped, so one bad file does not fail
    // the whole listing.
    for (const auto& dir : stock_dirs_with_plans()) {
      Json items;
      try {
        auto text = read_file(dir.plan_file);
        if (!text) throw std::runtime_error("读不到文件");
        items = parse_pending_signals_text(*text, include_done);
      } catch (const std::exception& e) {
        logger()->warn("[plans_api] 解析 {} 的待确认信号失败: {}", dir.plan_file.string(), e.what());
        continue;
      }
      for (auto& item : items) {
        item["stock_code"] = dir.stock_code;
        item["stock_name"] = dir.stock_name;
        all.push_back(std::move(item));
      }
      // by_stock counts the signals collected for each stock. Stocks without signals are left out
      // of it.
      if (!items.empty()) by_stock[dir.stock_code] = by_stock.value(dir.stock_code, 0) + items.size();
    }
  } catch (const NoUserError&) {
    return ok(Json{{"items", Json::array()}, {"count", 0}, {"by_stock", Json::object()}});
  }
  // Signals are sorted newest first by comparing the event_date and time pair as strings, with
  // time only breaking ties. Equal keys keep their per-stock collection order.
  std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) {
    auto ka = std::make_pair(json_string(a, "event_date"), json_string(a, "time"));
    auto kb = std::make_pair(json_string(b, "event_date"), json_string(b, "time"));
    return ka > kb;
  });
  Json items = Json::array();
  for (auto& i : all) items.push_back(std::move(i));
  return ok(Json{{"items", items}, {"count", items.size()}, {"by_stock", by_stock}});
}

Response accept_signal(const Request& req) {
  Json body = body_object(req);
  std::string code = trimmed_text(body, "stock_code"), name = trimmed_text(body, "stock_name"), ps_id = trimmed_text(body, "ps_id");
  if (code.empty() || ps_id.empty()) return fail(400, "stock_code / ps_id 必填");
  Json found = nullptr;
  // Finished signals are included so that an already handled id answers 409 rather than 404. If an
  // id appeared twice, the last match would win.
  for (const auto& item : parse_pending_signals(code, name, true))
    if (json_string(item, "ps_id") == ps_id) found = item;
  if (found.is_null()) return fail(404, "找不到对应信号 (ps_id=" + ps_id + ")");
  if (json_string(found, "state") != "pending") return fail(409, "该信号已处理过, 不能重复接受");

  // The file is marked before the order is queued. If queueing then fails, the signal stays
  // accepted, pending_id remains 0, and the request still answers success.
  auto marked = mark_pending_signal(code, name, ps_id, "accepted", "已接受 @ " + hh_mm());
  if (!marked) return fail(500, "标记失败 (写文件异常)");

  int64_t pending_id = 0;
  try {
    trading::pending_orders::NewOrder order;
    std::string source = json_string(found, "signal_source", "live_advise");
    // Any source other than "sim", including the default live_advise, targets the live account.
    order.target_kind = source == "sim" ? "sim" : "live";
    order.strategy_key = json_string(found, "strategy_key");
    order.stock_code = code;
    order.stock_name = name;
    order.side = json_string(found, "side");
    // A price that is not a number becomes 0.0. qty is set only for an integer quantity and
    // otherwise keeps NewOrder's default.
    order.signal_price = found.value("price", Json(0.0)).is_number() ? found["price"].get<double>() : 0.0;
    if (found.value("quantity", Json()).is_number_integer()) order.qty = found["quantity"].get<int64_t>();
    order.reason = "(用户从 Nilo 交易计划接受) " + json_string(found, "reason");
    pending_id = trading::pending_orders::queue_pending(order);
  } catch (const std::exception& e) {
    logger()->warn("[plans_api] 接受信号 {} 后排队失败: {}", ps_id, e.what());
  }
  return ok(Json{{"item", *marked}, {"pending_id", pending_id}});
}

Response ignore_signal(const Request& req) {
  Json body = body_object(req);
  std::string code = trimmed_text(body, "stock_code"), name = trimmed_text(body, "stock_name"), ps_id = trimmed_text(body, "ps_id");
  if (code.empty() || ps_id.empty()) return fail(400, "stock_code / ps_id 必填");
  // Unlike accept, this does not check the signal's current state first. Whether an already
  // handled signal can be re-marked rests on mark_pending_signal.
  auto marked = mark_pending_signal(code, name, ps_id, "ignored", "已忽略 @ " + hh_mm());
  if (!marked) return fail(404, "标记失败 (找不到该 ps_id 或文件异常)");
  return ok(Json{{"item", *marked}});
}

}  // namespace

void register_routes(http::Router& r) {
  const std::string p = "/api/local/plans";
  // Every route goes through guarded. Plan deletion is registered on the group's root path with
  // DELETE.
  r.get(p + "/list", guarded([](const Request&) { return ok(list_all_plans()); }));
  r.get(p + "/get", guarded(get_plan));
  r.get(p + "/raw", guarded(get_raw));
  // The envelope that plan_with_attach builds is sent as is, not wrapped by ok or fail.
  r.post(p + "/with-attach", guarded([](const Request& req) { return http::send_envelope(plan_with_attach(body_object(req))); }));
  r.get(p + "/lint", guarded(lint));
  r.get(p + "/review", guarded(review));
  r.post(p + "/exists-batch", guarded(exists_batch));
  r.get(p + "/exists", guarded(exists));
  r.post(p + "/cancel", guarded(cancel));
  r.post(p + "/cancel-buy-stages", guarded(cancel_buy_stages));
  r.del(p, guarded(delete_plan));
  r.get(p + "/pending-signals", guarded(pending_signals));
  r.get(p + "/pending-signals/all", guarded(all_pending_signals));
  r.post(p + "/pending-signal/accept", guarded(accept_signal));
  r.post(p + "/pending-signal/ignore", guarded(ignore_signal));
}

}  // namespace kovra::plans
