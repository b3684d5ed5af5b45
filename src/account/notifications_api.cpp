// The notification feeds of the UI's bell (/api/local/notifications): today's trades of the
// current mode, after-close plan reviews that need attention, and the reminder feed (always
// empty). The UI polls with the highest id it has shown (`since_id`); no read state is kept
// here. Database errors are not caught: the router answers them as server errors.
#include "server/route_groups.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/identity.h"
#include "core/text.h"
#include "http/envelope.h"
#include "trading/local_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

namespace kovra::account {

namespace {

using http::fail;
using http::ok;
using http::Request;
using http::Response;

// Leading and trailing spaces are trimmed; anything that is not a whole integer gives `fallback`:
// " 42 " reads 42, while "42x" or an empty value gives the fallback.
long long query_int(const Request& req, const char* name, long long fallback) {
  auto v = req.query(name);
  if (!v) return fallback;
  std::string s = text::trim(*v);
  long long out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return s.empty() || ec != std::errc() || p != s.data() + s.size() ? fallback : out;
}

// Shortest form with a forced decimal point: 12 prints "12.0", 12.5 stays "12.5". Forms with an
// exponent and "nan"/"inf" already contain e or n and are left as printed.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Unix seconds of a stored time; a time without offset is the machine's local time; 0 when
// the text is not an ISO 8601 time.
long long unix_seconds_of(const std::string& ts) {
  // Accepts a 'T' or space separator at index 10. A fraction after the seconds is dropped; any
  // remaining suffix is treated as an offset and read by clock::parse_iso, while a bare time goes
  // through mktime. Fewer than six fields gives 0.
  if (ts.size() < 19 || (ts[10] != 'T' && ts[10] != ' ')) return 0;
  std::string iso = ts;
  iso[10] = 'T';
  std::string_view rest = std::string_view(iso).substr(19);
  if (!rest.empty() && rest.front() == '.') {
    size_t digits = rest.find_first_not_of("0123456789", 1);
    rest = rest.substr(digits == std::string_view::npos ? rest.size() : digits);
  }
  if (!rest.empty()) {
    clock::SysTime t;
    if (!clock::parse_iso(iso.substr(0, 19) + std::string(rest), t)) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  std::tm tm{};
  char tail = 0;
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &tail) < 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // -1 lets mktime decide daylight saving for the machine's zone.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<long long>(t);
}

// Unknown statuses give null, and the caller then prints the raw status text.
const char* status_word(const std::string& status) {
  if (status == "submitted") return "已委托";
  if (status == "filled") return "已成交";
  if (status == "partial") return "部分成交";
  if (status == "rejected") return "已拒单";
  if (status == "cancelled") return "已撤单";
  return nullptr;
}

std::string text_or_empty(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the missing-user error is turned into false; any other error from identity resolution
// reaches the router.
bool require_user() {
  try {
    identity::resolve_user_id();
    return true;
  } catch (const NoUserError&) {
    return false;
  }
}

struct Page {
  long long since_id;
  long long limit;
};

// limit defaults to 20 and is clamped to 1..50, so limit=0 reads 1 and limit=200 reads 50;
// since_id defaults to 0.
Page page_of(const Request& req) {
  return {query_int(req, "since_id", 0), std::clamp(query_int(req, "limit", 20), 1LL, 50LL)};
}

// Days are taken back from the Beijing calendar date, so the cut-offs follow the business day
// rather than the machine's zone.
std::string business_date_minus(int days) {
  auto today = std::chrono::sys_days{clock::beijing_today()};
  return clock::format_date(std::chrono::year_month_day{today - std::chrono::days{days}});
}

Response trades(const Request& req) {
  if (!require_user()) return fail(401, "未登录");
  const Page page = page_of(req);
  const std::string today = business_date_minus(0);
  Json items = Json::array();
  // Newest first, capped at `limit`; when more than `limit` trades are newer than since_id, only
  // the newest ones come back. The ts >= today comparison is on text, so any time on today's date
  // sorts at or after the bare date.
  if (identity::resolve_mode() == "sim") {
    auto rows = trading::local_db::execute_query(
        "SELECT id, stock_code, stock_name, side, qty, price, reason, ts FROM sim_trades "
        "WHERE id > ? AND ts >= ? ORDER BY id DESC LIMIT ?",
        {page.since_id, today, page.limit});
    for (const Json& r : rows) {
      std::string code = text_or_empty(r, "stock_code"), name = text_or_empty(r, "stock_name");
      std::string ts = text_or_empty(r, "ts");
      // An empty stock name falls back to the code.
      items.push_back(Json{{"id", r["id"]}, {"stock_code", code}, {"stock_name", name.empty() ? code : name},
                           {"side", r["side"]}, {"qty", r["qty"]}, {"price", r["price"]},
                           {"reason", text_or_empty(r, "reason")}, {"ts", ts}, {"ts_unix", unix_seconds_of(ts)}});
    }
  } else {
    auto rows = trading::local_db::execute_query(
        "SELECT id, stock_code, stock_name, side, qty, signal_price, fill_price, placed_at, status FROM live_trades "
        "WHERE id > ? AND placed_at >= ? ORDER BY id DESC LIMIT ?",
        {page.since_id, today, page.limit});
    for (const Json& r : rows) {
      std::string code = text_or_empty(r, "stock_code"), name = text_or_empty(r, "stock_name");
      std::string ts = text_or_empty(r, "placed_at");
      // The fill price when known, else the signal price, so unfilled orders still show a price.
      Json price = r["fill_price"].is_null() ? r["signal_price"] : r["fill_price"];
      std::string status = text_or_empty(r, "status");
      const char* word = status_word(status);
      std::string side = text_or_empty(r, "side");
      std::string price_text = price.is_number_float() ? float_text(price.get<double>()) : dump_json(price);
      // Example: a filled buy of 100 at 12.5 gives "买入 100股 @ 12.5 (已成交)". Any side other than
      // "buy" is printed as a sell.
      std::string reason = fmt::format("{} {}股 @ {} ({})", side == "buy" ? "买入" : "卖出", dump_json(r["qty"]),
                                       price_text, word ? word : status);
      items.push_back(Json{{"id", r["id"]}, {"stock_code", code}, {"stock_name", name.empty() ? code : name},
                           {"side", r["side"]}, {"qty", r["qty"]}, {"price", price}, {"reason", reason},
                           {"ts", ts}, {"ts_unix", unix_seconds_of(ts)}});
    }
  }
  size_t n = items.size();
  return ok(Json{{"items", std::move(items)}, {"count", n}});
}

Response plan_reviews(const Request& req) {
  if (!require_user()) return fail(401, "未登录");
  const Page page = page_of(req);
  // Only reviews that need attention (needs_adjust or invalidated) from the last seven business
  // days are listed.
  auto rows = trading::local_db::execute_query(
      "SELECT id, stock_code, stock_name, verdict, summary, reasons_json, suggested_action, review_date, created_at "
      "FROM plan_reviews WHERE id > ? AND review_date >= ? AND verdict IN ('needs_adjust', 'invalidated') "
      "ORDER BY id DESC LIMIT ?",
      {page.since_id, business_date_minus(7), page.limit});
  Json items = Json::array();
  for (const Json& r : rows) {
    std::string code = text_or_empty(r, "stock_code"), name = text_or_empty(r, "stock_name");
    Json reasons = Json::array();
    // An empty, broken or non-array reasons_json gives an empty reasons list, not an error.
    if (auto parsed = parse_json(text_or_empty(r, "reasons_json")); parsed && parsed->is_array()) reasons = *parsed;
    std::string ts = text_or_empty(r, "created_at");
    items.push_back(Json{{"id", r["id"]}, {"stock_code", code}, {"stock_name", name.empty() ? code : name},
                         {"verdict", r["verdict"]}, {"summary", text_or_empty(r, "summary")}, {"reasons", reasons},
                         {"suggested_action", text_or_empty(r, "suggested_action")}, {"review_date", r["review_date"]},
                         {"ts", ts}, {"ts_unix", unix_seconds_of(ts)}});
  }
  size_t n = items.size();
  return ok(Json{{"items", std::move(items)}, {"count", n}});
}

}  // namespace

void register_notifications_routes(http::Router& r) {
  r.get("/api/local/notifications/trade", trades);
  r.get("/api/local/notifications/plan-review", plan_reviews);
  // The reminder feed still requires a user, so it answers 401 like the other feeds.
  r.get("/api/local/notifications/repo", [](const Request&) {
    if (!require_user()) return fail(401, "未登录");
    return ok(Json{{"items", Json::array()}, {"count", 0}});
  });
}

}  // namespace kovra::account
