// The portfolio route group (/api/local/portfolio): the one-call overview, the asset and
// position history curves of the end-of-day snapshots, and the user's cost-price overrides.
// Handlers answer instead of throwing.
#include "server/route_groups.h"

#include "account/account_db.h"
#include "account/cost_overrides.h"
#include "account/portfolio.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/envelope.h"
#include "http/request_fields.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

namespace kovra::account {

namespace {

using http::fail;
using http::Request;
using http::Response;
using http::body_object;
using http::trimmed_query;
using http::trimmed_text;

// Looked up by name on every call rather than cached; only save_override logs through it.
auto logger() { return log::get("portfolio"); }

// A float as the summary lines print it: shortest form, always with a decimal point (350.0).
std::string float_text(double v) {
  // fmt's "{}" prints a double in its shortest round-trip form, so 350.0 comes out as "350"; ".0"
  // is added only when the text has no point, no exponent (1e+20) and no 'n' (nan, inf).
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Every successful answer goes through here: a status-200 envelope carrying the payload, with a
// readable summary string added at the top level beside it.
Response answer(Json data, std::string summary) {
  Json env = http::envelope(200, "ok", std::move(data));
  env["summary"] = std::move(summary);
  return http::send_envelope(env);
}

// True only when identity::resolve_user_id returns without NoUserError; the id itself is
// discarded, and any other exception still propagates.
bool has_user() {
  try {
    identity::resolve_user_id();
    return true;
  } catch (const NoUserError&) {
    return false;
  }
}


// Missing keys and non-numeric values (null, strings) both read as 0.0, so the sums and summaries
// below never throw on an incomplete row.
double number_or(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Builds today's local calendar date from clock::now() with localtime_r, then steps back whole
// days; a negative count is clamped to 0 and so means today.
std::string machine_date_minus(int days) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  std::chrono::sys_days today{std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  return clock::format_date(std::chrono::year_month_day{today - std::chrono::days{std::max(days, 0)}});
}

// Only the exact prefix "Bearer " with one space is recognised; any other header gives an empty
// token, which is passed on to portfolio_overview as is.
std::string bearer_token(const Request& req) {
  std::string h = req.header("Authorization");
  return h.starts_with("Bearer ") ? text::trim(h.substr(7)) : std::string();
}

Response overview(const Request& req) {
  if (!has_user()) return fail(401, "未登录, 缺 Authorization: Bearer 头");
  // Positions are included when the parameter is absent or exactly "1"; any other value, "true"
  // included, leaves them out.
  auto include = req.query("include_positions");
  Overview o = portfolio_overview(!include || *include == "1", bearer_token(req));
  return answer(std::move(o.data), std::move(o.summary));
}

Response history(const Request& req) {
  // Uppercasing makes "aapl" and "AAPL" select the same snapshot rows; an empty code selects the
  // account-level asset curve instead.
  const std::string code = text::to_upper_ascii(trimmed_query(req, "stock_code"));
  int days = 30;
  if (std::string d = trimmed_query(req, "days"); !d.empty()) {
    int v = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    // days changes only when the whole text parses as an int, so "7d" keeps 30; a negative value
    // passes and is clamped inside machine_date_minus, while the summary still prints it.
    if (ec == std::errc() && p == d.data() + d.size()) days = v;
  }
  const std::string since = machine_date_minus(days);
  const fs::path db = paths::account_db_path();
  std::error_code fec;
  // A missing database file answers 200 with empty arrays rather than an error.
  if (!fs::exists(db, fec))
    return answer(Json{{"curve", Json::array()}, {"history", Json::array()}, {"count", 0}}, "还没有持仓快照");

  // not_found is answered as an empty history; every other error becomes a 500 carrying its
  // description.
  auto failed = [](const Error& e) {
    if (e.kind == ErrorKind::not_found)
      return answer(Json{{"curve", Json::array()}, {"history", Json::array()}, {"count", 0}}, "历史快照表还没建立");
    return fail(500, "查询失败: " + e.describe());
  };

  if (!code.empty()) {
    auto rows = position_snapshot_history(db, code, since);
    if (!rows) return failed(rows.error());
    if (rows->empty())
      return answer(Json{{"history", Json::array()}, {"count", 0}, {"stock_code", code}},
                    fmt::format("{} 近 {} 天无持仓快照", code, days));
    Json history = Json::array();
    long long highest = 0;
    // Each row is projected onto a fixed key set: volumes are cut to integers toward zero, the
    // other fields are copied, or null when absent.
    for (const Json& r : *rows) {
      Json e = Json::object();
      e["snapshot_date"] = r.value("snapshot_date", Json());
      e["volume"] = static_cast<long long>(number_or(r, "volume"));
      e["can_use_volume"] = static_cast<long long>(number_or(r, "can_use_volume"));
      for (const char* k : {"avg_price", "last_price", "market_value", "profit", "profit_ratio", "snapshot_at"})
        e[k] = r.value(k, Json());
      highest = std::max(highest, e["volume"].get<long long>());
      history.push_back(std::move(e));
    }
    // rows is non-empty here, so front() and back() exist; the summary takes their dates as the
    // range, in the order the query returned the rows.
    const Json& first = history.front();
    const Json& last = history.back();
    // "{:+.2f}" always shows the sign: a profit of 12.5 prints "+12.50".
    std::string summary = fmt::format("{} 近 {} 天: {} 个交易日有持仓 ({} ~ {}), 最高 {} 股, 当前 {} 股, 当前浮盈 {:+.2f}", code,
                                      days, history.size(), json_string(first, "snapshot_date"),
                                      json_string(last, "snapshot_date"), highest, last["volume"].get<long long>(),
                                      number_or(last, "profit"));
    size_t n = history.size();
    return answer(Json{{"history", std::move(history)}, {"count", n}, {"stock_code", code}, {"days", days}}, summary);
  }

  auto rows = asset_snapshot_history(db, since);
  if (!rows) return failed(rows.error());
  if (rows->empty()) return answer(Json{{"curve", Json::array()}, {"count", 0}}, fmt::format("近 {} 天无资产快照", days));
  Json curve = Json::array();
  for (const Json& r : *rows) {
    Json e = Json::object();
    e["snapshot_date"] = r.value("snapshot_date", Json());
    e["total_asset"] = r.value("total_asset", Json());
    // Frozen cash is folded into cash and frozen_cash is then sent as 0, so cash 8000 plus frozen
    // 2000 is reported as cash 10000, frozen 0.0.
    e["cash"] = number_or(r, "cash") + number_or(r, "frozen_cash");
    e["market_value"] = r.value("market_value", Json());
    e["frozen_cash"] = 0.0;
    e["positions_count"] = r.value("positions_count", Json());
    e["snapshot_at"] = r.value("snapshot_at", Json());
    curve.push_back(std::move(e));
  }
  double first = number_or(curve.front(), "total_asset"), last = number_or(curve.back(), "total_asset");
  // A zero or negative starting asset reports 0% instead of dividing by it; first 200000 and last
  // 210000 give "20.0万 → 21.0万 (+1.0万 / +5.00%)".
  double pct = first > 0 ? (last - first) / first * 100 : 0.0;
  std::string summary = fmt::format("近 {} 天: {} 个交易日记录, 资产 {:.1f}万 → {:.1f}万 ({:+.1f}万 / {:+.2f}%)", days,
                                    curve.size(), first / 10000, last / 10000, (last - first) / 10000, pct);
  size_t n = curve.size();
  return answer(Json{{"curve", std::move(curve)}, {"count", n}, {"days", days}}, summary);
}

Response list_overrides(const Request&) {
  if (!has_user()) return fail(401, "未登录");
  Json overrides = Json::object();
  // The override map becomes a JSON object keyed by stock code, so count is the number of codes.
  for (const auto& [code, price] : load_cost_overrides()) overrides[code] = price;
  size_t n = overrides.size();
  return answer(Json{{"overrides", std::move(overrides)}, {"count", n}}, fmt::format("已配置 {} 只股的成本覆盖", n));
}

Response save_override(const Request& req) {
  if (!has_user()) return fail(401, "未登录");
  Json body = body_object(req);
  std::string code = text::to_upper_ascii(text::trim(json_string(body, "stock_code")));
  if (code.empty()) return fail(400, "stock_code 必填");
  // An absent or null cost_price, or an empty string, leaves price at 0, which clears the override
  // below.
  double price = 0;
  auto it = body.find("cost_price");
  if (it != body.end() && !it->is_null()) {
    if (it->is_number()) {
      price = it->get<double>();
    } else if (it->is_string()) {
      std::string s = text::trim(it->get<std::string>());
      if (!s.empty()) {
        // from_chars accepts no leading '+' and no separators, so "12.5" passes while "+12.5" and
        // "12,5" get the 400.
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), price);
        if (ec != std::errc() || p != s.data() + s.size()) return fail(400, "cost_price 必须是数字");
      }
    } else {
      return fail(400, "cost_price 必须是数字");
    }
  }
  // Catches inf and nan, which a numeric JSON value or from_chars on "inf" or "nan" can produce.
  if (!std::isfinite(price)) return fail(400, "cost_price 必须是数字");
  // Any price not above zero, negative ones included, clears the override instead of being stored.
  Status s = save_cost_override(code, price > 0 ? std::optional<double>(price) : std::nullopt,
                                text::trim(json_string(body, "note")));
  if (!s.ok()) {
    logger()->warn("[portfolio] 保存 {} 成本覆盖失败: {}", code, s.error().describe());
    // The underlying error is only logged; the caller gets a fixed 500 text.
    return fail(500, "保存失败 (account_id 未配置 / 或 db 不可写)");
  }
  if (price > 0)
    return answer(Json{{"stock_code", code}, {"cost_price", price}}, fmt::format("已设 {} 成本为 {}", code, float_text(price)));
  return answer(Json{{"stock_code", code}, {"cleared", true}}, fmt::format("已清除 {} 的成本覆盖", code));
}

}  // namespace

void register_portfolio_routes(http::Router& r) {
  r.get("/api/local/portfolio/overview", overview);
  r.get("/api/local/portfolio/history", history);
  r.get("/api/local/portfolio/cost-overrides", list_overrides);
  r.post("/api/local/portfolio/cost-override", save_override);
}

}  // namespace kovra::account
