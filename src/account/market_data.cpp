/*
 * Serves the market-data routes from the IBKR status file rather than from the gateway: single and
 * batch quotes, the account view, and four list calls forwarded upstream. Quotes are looked up in
 * the snapshot's quotes map by upper-cased, normalized stock code. price_source_of labels a price
 * realtime only for a connected status during an open or lunch session. The list calls append the
 * user's position and watchlist codes to the query and forward it. For indicators and stock-data,
 * the snapshot prices are then laid over the returned rows.
 */
#include "account/market_data.h"

#include "account/ibkr_status.h"
#include "account/portfolio.h"
#include "cloud/calendar.h"
#include "cloud/proxy.h"
#include "cloud/stock_codes.h"
#include "core/errors.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/client.h"
#include "http/envelope.h"
#include "server/route_groups.h"
#include "workspace/watchlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kovra::account {

namespace {

using http::fail;
using http::ok;
using http::Request;
using http::Response;
using cloud::ForwardOptions;
using cloud::forward;
using cloud::market_session;
using cloud::normalize_stock_code;
using cloud::time_limit_scale;

auto logger() { return log::get("trade_api"); }

// Rounds half away from zero at the given decimal place: round_to(1.23456, 2) gives 1.23.
double round_to(double v, int digits) {
  double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

double number_or_zero(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Any non-zero number, negative included, is kept; 0 or a missing field gives null.
Json positive_or_null(const Json& obj, const char* key) {
  double v = number_or_zero(obj, key);
  return v != 0 ? Json(v) : Json(nullptr);
}

// A throw from the loader becomes the same read-failed status the loader returns for a bad file,
// so routes always get an object.
Json load_status() {
  try {
    return load_ibkr_status();
  } catch (const std::exception& e) {
    logger()->warn("[trade_api] 读 IBKR 状态失败: {}", e.what());
    return Json{{"connected", false}, {"message", "IB 状态文件读失败"}};
  }
}

// A non-object status or quotes value falls back to an empty object, so later lookups find nothing
// instead of failing.
Json quotes_of(const Json& status) {
  Json q = status.is_object() ? status.value("quotes", Json::object()) : Json::object();
  return q.is_object() ? q : Json::object();
}

std::string without_blanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

Response one_quote(const std::string& raw_code) {
  const std::string code = text::to_upper_ascii(normalize_stock_code(text::trim(raw_code)));
  if (code.empty()) return fail(400, "stock_code 不能为空");
  const Json status = load_status();
  const Json quotes = quotes_of(status);
  // A code missing from the snapshot answers 200 with null data and a hint, not an error status.
  if (!quotes.contains(code) || !quotes[code].is_object())
    return ok(nullptr, "暂无该股实时行情 (不在 IBKR 持仓报价圈). 请看日 K 收盘价.");
  const Json& q = quotes[code];
  const double last = number_or_zero(q, "lastPrice"), prev = number_or_zero(q, "lastClose");
  // Change needs both prices and the percentage needs lastClose. The snapshot stores the same
  // price as lastPrice and lastClose, so snapshot quotes give change 0 and 0%: last 10 and close
  // 10 give 0.
  const double change = last != 0 && prev != 0 ? last - prev : 0.0;
  const double pct = prev != 0 ? change / prev * 100 : 0.0;
  const std::string source = price_source_of(code, json_bool(status, "connected"));
  // The label depends on the price source. {:g} drops trailing zeros from the price, and a
  // percentage of 0 or more gets an explicit '+'.
  std::string summary = last != 0 ? fmt::format("{} {}{:g} {}{:.2f}%", code, source == "realtime" ? "现价" : "收盘", last,
                                                pct >= 0 ? "+" : "", pct)
                                  : code + " 无报价";
  Json data = Json::object();
  data["stock_code"] = code;
  data["current_price"] = last != 0 ? Json(last) : Json(nullptr);
  data["price_source"] = source;
  data["open"] = positive_or_null(q, "open");
  data["high"] = positive_or_null(q, "high");
  data["low"] = positive_or_null(q, "low");
  data["prev_close"] = positive_or_null(q, "lastClose");
  data["volume"] = positive_or_null(q, "volume");
  data["amount"] = positive_or_null(q, "amount");
  data["change"] = last != 0 ? Json(round_to(change, 2)) : Json(nullptr);
  data["change_pct"] = last != 0 ? Json(round_to(pct, 2)) : Json(nullptr);
  Json env = http::envelope(200, "ok", std::move(data));
  env["summary"] = summary;
  return http::send_envelope(env);
}

Response several_quotes(const Request& req) {
  // Whitespace is removed anywhere in the list before splitting, so "AAPL.US, 00700.HK" works.
  const std::string codes = without_blanks(req.query("codes").value_or(""));
  if (codes.empty()) return fail(400, "codes 不能为空 (CSV 格式)");
  std::vector<std::string> list;
  for (const auto& piece : text::split(codes, ",")) {
    // Empty pieces from doubled commas are skipped. A repeated code simply writes the same key
    // again.
    if (piece.empty()) continue;
    std::string code = text::to_upper_ascii(normalize_stock_code(piece));
    if (!code.empty()) list.push_back(std::move(code));
  }
  if (list.empty()) return fail(400, "codes 解析为空");
  const Json status = load_status();
  const Json quotes = quotes_of(status);
  Json data = Json::object();
  for (const auto& code : list) {
    const Json q = quotes.value(code, Json());
    const double last = number_or_zero(q, "lastPrice"), prev = number_or_zero(q, "lastClose");
    // Codes with no quote or a zero last price map to null. When lastClose is missing, change_pct
    // is 0.0 rather than null.
    if (last == 0) {
      data[code] = nullptr;
      continue;
    }
    data[code] = Json{{"price", round_to(last, 4)},
                      {"prev_close", prev != 0 ? Json(round_to(prev, 4)) : Json(nullptr)},
                      {"change_pct", prev != 0 ? round_to((last - prev) / prev * 100, 2) : 0.0}};
  }
  Json env = http::envelope(200, "ok", std::move(data));
  env["snapshot_update_time"] = status.value("update_time", Json());
  // True for any status that is not connected: stale-marked, never started or unreadable.
  env["snapshot_stale"] = !json_bool(status, "connected");
  return http::send_envelope(env);
}

Response ibkr_account(const Request&) {
  try {
    // Only checks that a user resolves: NoUserError gives 401, and any other exception from it
    // propagates.
    identity::resolve_user_id();
  } catch (const NoUserError&) {
    return fail(401, "未登录");
  }
  Json status = load_status();
  // Only a connected, non-stale status is enriched from live_account_view; otherwise the status is
  // returned as read.
  if (json_bool(status, "connected") && !json_bool(status, "stale")) {
    AccountView view = live_account_view();
    if (view.account.is_object()) {
      status["asset"] = view.account;
      status["positions"] = view.positions;
      if (json_bool(view.account, "stale")) {
        status["stale"] = true;
        Json time = view.account.value("snapshot_time", Json());
        // When the view gives no usable snapshot_time, snapshot_date is shown instead.
        if (!time.is_string() || time.get<std::string>().empty()) time = view.account.value("snapshot_date", Json(""));
        status["snapshot_time"] = time;
        status["message"] = fmt::format("IBKR 已连接, 资金接口非交易日暂不可用, 展示 {} 的资金快照. 持仓报价仍可读.",
                                        json_string(view.account, "snapshot_date"));
      }
    }
  }
  return ok(status);
}

// The list calls: forwarded with the holdings appended, then (for two of them) overlaid.
http::Handler list_call(std::string name, bool overlay) {
  return [name = std::move(name), overlay](const Request& req) -> Response {
    auto query = query_with_holdings(req.raw_query);
    // nullopt means the watchlist file could not be read. The call fails with 500 rather than
    // forwarding without the watchlist codes.
    if (!query) return fail(500, "自选股读取失败, 文件损坏, 拒绝注入空 watchlist_codes");
    ForwardOptions o;
    o.method = "GET";
    o.target = "/api/trade/" + name + (query->empty() ? "" : "?" + *query);
    // 60 s scaled by time_limit_scale, converted to milliseconds.
    o.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(60) * time_limit_scale());
    o.log_prefix = "[pos-codes-proxy " + name + "]";
    // Always forwarded as a GET with no body, whatever the incoming method.
    http::Request get = req;
    get.method = "GET";
    get.body.clear();
    Response res = forward(get, o);
    if (!overlay || res.status != 200) return res;
    auto body = parse_json(res.body);
    // Upstream bodies that are not objects, or lack a non-empty data array, pass through
    // untouched.
    if (!body || !body->is_object() || !body->contains("data") || !(*body)["data"].is_array() || (*body)["data"].empty())
      return res;
    const Json status = load_status();
    const bool connected = json_bool(status, "connected");
    Json rewritten = name == "indicators" ? overlay_indicators(std::move(*body), quotes_of(status), connected)
                                          : overlay_stock_data(std::move(*body), quotes_of(status), connected);
    return http::text_response(dump_json(rewritten), "application/json; charset=utf-8", 200);
  };
}

}  // namespace

// Realtime requires all three: connected, a session that was not assumed, and session code "open"
// or "lunch". A closed session gives prev_close.
std::string resolve_price_source(const std::string& session_code, bool connected, bool session_assumed) {
  if (!connected || session_assumed) return "prev_close";
  return session_code == "open" || session_code == "lunch" ? "realtime" : "prev_close";
}

std::string price_source_of(const std::string& stock_code, bool connected) {
  if (!connected) return "prev_close";
  try {
    Json session = market_session(std::nullopt, {}, stock_code);
    return resolve_price_source(json_string(session, "code"), connected, json_bool(session, "assumed"));
  } catch (const std::exception&) {
    return "prev_close";  // no market, no session
  }
}

std::optional<std::string> query_with_holdings(const std::string& raw_query) {
  std::string query = raw_query;
  // '&' is added only when the query already has content.
  auto add = [&query](const std::string& param) { query += (query.empty() ? "" : "&") + param; };

  try {
    // A failure to read positions is logged and only drops position_codes; the watchlist part
    // still runs.
    if (auto codes = position_codes(); codes && !codes->empty()) {
      std::vector<std::string> sorted(codes->begin(), codes->end());
      add("position_codes=" + text::join(sorted, ","));
    }
  } catch (const std::exception& e) {
    logger()->warn("[trade_api] 读持仓失败, 不附 position_codes: {}", e.what());
  }

  std::filesystem::path path;
  try {
    path = paths::watchlist_path();
  } catch (const NoUserError& e) {
    // With no user, the query goes out with positions but no watchlist. Unlike an unreadable
    // watchlist, this is not treated as an error.
    logger()->warn("[trade_api] _get_watchlist_from_local 解 watchlist_path 失败 (多半是缺 Authorization): {}", e.what());
    return query;
  }
  auto items = workspace::read_watchlist_items(path);
  if (!items) return std::nullopt;
  std::vector<std::string> codes, pairs;
  for (const auto& entry : *items) {
    // Inactive entries and entries without a code are skipped.
    if (!workspace::entry_is_active(entry)) continue;
    std::string code = text::to_upper_ascii(json_string(entry, "stock_code"));
    if (code.empty()) continue;
    codes.push_back(code);
    std::string name = json_string(entry, "stock_name");
    // Names containing ',' or '=' are left out, since they would break the code=name pairs list;
    // their codes are still sent.
    if (!name.empty() && name.find(',') == std::string::npos && name.find('=') == std::string::npos)
      pairs.push_back(code + "=" + name);
  }
  if (!codes.empty()) {
    std::vector<std::string> sorted = codes;
    // Watchlist codes are sorted, and duplicates are kept.
    std::sort(sorted.begin(), sorted.end());
    add("watchlist_codes=" + text::join(sorted, ","));
  }
  // The pairs are URL-encoded and then %20 is turned into '+', so spaces in names are sent as '+'.
  if (!pairs.empty()) add("watchlist_names=" + text::replace_all(http::url_encode(text::join(pairs, ",")), "%20", "+"));
  return query;
}

// Rows without a positive last price keep the upstream price and are only labelled prev_close.
// change_pct here is a fraction rounded to 6 places, not a percentage: last 11 and close 10 give
// 0.1.
Json overlay_indicators(Json body, const Json& quotes, bool connected) {
  for (auto& item : body["data"]) {
    if (!item.is_object() || !item.contains("stock_code") || !item["stock_code"].is_string()) continue;
    const std::string code = text::to_upper_ascii(without_blanks(item["stock_code"].get<std::string>()));
    const Json q = quotes.value(code, Json());
    const double last = number_or_zero(q, "lastPrice"), prev = number_or_zero(q, "lastClose");
    if (last <= 0) {
      item["price_source"] = "prev_close";
      continue;
    }
    item["price"] = round_to(last, 4);
    item["price_source"] = price_source_of(code, connected);
    if (prev > 0) item["change_pct"] = round_to((last - prev) / prev, 6);
  }
  return body;
}

Json overlay_stock_data(Json body, const Json& quotes, bool connected) {
  for (auto& item : body["data"]) {
    if (!item.is_object() || !item.contains("stock_code") || !item["stock_code"].is_string()) continue;
    // Pending rows are left entirely alone, with no price and no price_source.
    if (item.value("pending", false) == true) continue;
    const std::string code = text::to_upper_ascii(without_blanks(item["stock_code"].get<std::string>()));
    const double last = number_or_zero(quotes.value(code, Json()), "lastPrice");
    if (last <= 0) {
      item["price_source"] = "prev_close";
      continue;
    }
    item["latest_price"] = round_to(last, 4);
    item["price_source"] = price_source_of(code, connected);
  }
  return body;
}

void register_market_data_routes(http::Router& r) {
  r.get("/api/trade/ibkr-account", ibkr_account);
  r.get("/api/trade/realtime-quote", [](const Request& req) { return one_quote(req.query("stock_code").value_or("")); });
  r.get("/api/trade/realtime-quote/{stock_code}", [](const Request& req) { return one_quote(req.param("stock_code")); });
  r.get("/api/trade/realtime-quotes", several_quotes);
  // These two routes always answer 503 with a fixed message.
  r.get("/api/trade/anomaly-distance", [](const Request&) { return fail(503, "本仓库没有 A 股异动阈值."); });
  r.get("/api/local/intraday", [](const Request&) { return fail(503, "本仓库没有分时. 请看日 K."); });
  r.get("/api/trade/indicators", list_call("indicators", true));
  r.get("/api/trade/stock-data", list_call("stock-data", true));
  r.get("/api/trade/news", list_call("news", false));
  r.get("/api/trade/available-stocks", list_call("available-stocks", false));
}

}  // namespace kovra::account
