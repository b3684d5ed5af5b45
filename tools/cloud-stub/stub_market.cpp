// Market data of the stand-in: trading calendars, stock names, risk config, market regime,
// macro context and the list calls that the local server forwards with holdings.
#include "stub.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

namespace stub {

namespace {

using namespace std::chrono;

// Builds the text from the calendar fields as a four-digit year and a two-digit month and day, so
// the result is always 10 characters for years 0 to 9999. The calendar handler relies on this when
// it cuts the month-day part at offset 5.
std::string iso(sys_days d) {
  year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return buf;
}

// Accepts only a 10-character string that scans as three numbers, then uses `ok()` to reject
// impossible dates such as the 31st of a 30-day month. On failure `out` is not touched. On success
// it is replaced.
bool parse_iso(const std::string& s, sys_days& out) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (s.size() != 10 || std::sscanf(s.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return false;
  year_month_day ymd{year{y}, month{m}, day{d}};
  if (!ymd.ok()) return false;
  out = sys_days{ymd};
  return true;
}

// A few fixed holidays per exchange (month-day), enough to make weekdays differ from trading days.
const std::set<std::string>& holidays(const std::string& exchange) {
  // Keys are "MM-DD" strings matched against the month-day part of `iso` output, so each holiday
  // repeats on the same month and day every year. One that falls on a weekend is not moved. The
  // function-local static is built once, on the first call.
  static const std::map<std::string, std::set<std::string>> table = {
      {"SEHK", {"01-01", "05-01", "07-01", "10-01", "12-25", "12-26"}},
      {"NYSE", {"01-01", "06-19", "07-04", "12-25"}},
      {"NASDAQ", {"01-01", "06-19", "07-04", "12-25"}},
      {"KRX", {"01-01", "03-01", "05-05", "08-15", "10-03", "10-09", "12-25", "12-31"}},
      {"TWSE", {"01-01", "02-28", "04-04", "05-01", "10-10"}},
      {"TPEX", {"01-01", "02-28", "04-04", "05-01", "10-10"}},
  };
  // Unknown exchanges get this empty static set, because the function returns a reference and a
  // temporary would dangle.
  static const std::set<std::string> none;
  auto it = table.find(exchange);
  return it == table.end() ? none : it->second;
}

// Splits one comma-separated query value and drops empty items, so "a,,b," becomes ["a","b"]. A
// missing parameter gives an empty array. Items are neither trimmed nor case-changed.
Json list_param(const httplib::Request& req, const char* name) {
  Json out = Json::array();
  if (!req.has_param(name)) return out;
  std::stringstream in(req.get_param_value(name));
  std::string item;
  while (std::getline(in, item, ',')) if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

// Lives in stub_names.cpp: code -> {name, is_st}.
const Json& stock_names();

// Registers every market route on `server`. Each JSON reply uses the `code`/`msg`/`data` envelope,
// with code 0 for success and 400 for bad input.
void register_market(httplib::Server& server) {
  // No log-in needed: the local server asks for calendars before anyone logs in.
  server.Get("/api/trade/calendar", [](const httplib::Request& req, httplib::Response& res) {
    const std::string exchange = req.get_param_value("exchange");
    // A missing `exchange` reads as an empty string and fails here with 400. This list has to be
    // kept in step with the `holidays` table. An exchange present only there is still refused.
    if (!std::set<std::string>{"SEHK", "NYSE", "NASDAQ", "KRX", "TWSE", "TPEX"}.count(exchange))
      return reply_json(res, {{"code", 400}, {"msg", "unknown exchange: " + exchange}, {"data", nullptr}}, 400);
    // Days are floored from `system_clock`, so "today" is the UTC date.
    const sys_days today = floor<days>(system_clock::now());
    // With no parameters the window runs from 180 days back to 90 days ahead. Either bound can be
    // overridden on its own.
    sys_days from = today - days{180}, to = today + days{90};
    if (req.has_param("from") && !parse_iso(req.get_param_value("from"), from))
      return reply_json(res, {{"code", 400}, {"msg", "bad from"}, {"data", nullptr}}, 400);
    if (req.has_param("to") && !parse_iso(req.get_param_value("to"), to))
      return reply_json(res, {{"code", 400}, {"msg", "bad to"}, {"data", nullptr}}, 400);
    Json open_days = Json::array();
    const auto& off = holidays(exchange);
    // Both bounds are inclusive, and `from` later than `to` gives an empty list. The 5000 cap
    // stops the loop early on huge ranges, which is roughly twenty years of weekdays.
    for (sys_days d = from; d <= to && open_days.size() < 5000; d += days{1}) {
      weekday wd{d};
      if (wd == Saturday || wd == Sunday) continue;
      std::string text = iso(d);
      // `substr(5)` of "YYYY-MM-DD" is "MM-DD", the key format of the holiday table.
      if (off.count(text.substr(5))) continue;
      open_days.push_back(text);
    }
    // `from` and `to` are echoed back as normalised ISO text, whether they were defaults or parsed
    // values.
    reply_json(res, {{"code", 0},
                     {"msg", "ok"},
                     {"data", {{"exchange", exchange}, {"open_days", open_days}, {"from", iso(from)}, {"to", iso(to)}}}});
  });

  server.Get("/api/trade/stocks/names", [](const httplib::Request& req, httplib::Response& res) {
    const Json& all = stock_names();
    Json codes = list_param(req, "codes");
    // With no `codes` parameter, or only empty items, the whole table is returned.
    if (codes.empty()) return reply_json(res, {{"code", 0}, {"msg", "ok"}, {"data", all}});
    Json data = Json::object();
    for (const auto& c : codes) {
      std::string code = c.get<std::string>();
      // Codes are upper-cased before lookup, so a lower-case suffix still matches the upper-case
      // keys. Unknown codes are left out silently, and repeated codes collapse into one object
      // key.
      for (auto& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (all.contains(code)) data[code] = all[code];
    }
    reply_json(res, {{"code", 0}, {"msg", "ok"}, {"data", data}});
  });

  // Fixed values with no request input. The limits are fractions, for example 0.2 for
  // `max_single`.
  server.Get("/api/trade/risk-config", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, {{"code", 0},
                     {"msg", "ok"},
                     {"data", {{"max_position", 0.8}, {"max_single", 0.2}, {"stop_loss", 0.08}, {"preset", "balanced"}}}});
  });

  server.Get("/api/trade/market-regime/history", [](const httplib::Request& req, httplib::Response& res) {
    int n = 1;
    // `days` is clamped to 1..365. A non-numeric value makes `atoi` return 0, which clamps to 1,
    // and "1000" becomes 365.
    if (req.has_param("days")) n = std::max(1, std::min(365, std::atoi(req.get_param_value("days").c_str())));
    const sys_days today = floor<days>(system_clock::now());
    static const char* kRegimes[] = {"bull", "range", "bear"};
    Json rows = Json::array();
    // `i` counts down, so rows are oldest first and the last row is today (i = 0). The regime
    // cycles on `i % 3`: today "bull", yesterday "range", the day before "bear". Score falls by
    // 0.01 per day back, so with 365 days the oldest row has 0.55 − 3.64 = −3.09.
    for (int i = n - 1; i >= 0; --i) {
      // the engine's fields the plans stamp into a saved plan
      rows.push_back({{"date", iso(today - days{i})},
                      {"trade_date", iso(today - days{i})},
                      {"regime", kRegimes[i % 3]},
                      {"score", 0.55 - 0.01 * i},
                      {"risk_level", 1},
                      {"expo_suggestion", 0.6},
                      {"jm_state", 0},
                      {"vol_regime", 1},
                      {"mmd_flag", 0},
                      {"breadth_score", 1},
                      {"engine", "stub-regime-v1"}});
    }
    reply_json(res, {{"code", 0}, {"msg", "ok"}, {"data", {{"rows", rows}}}});
  });

  // Fixed indicator values, stamped with today's UTC date.
  server.Get("/api/trade/brune/macro-context", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, {{"code", 0},
                     {"msg", "ok"},
                     {"data",
                      {{"as_of", iso(floor<days>(system_clock::now()))},
                       {"indicators",
                        {{"VIX", {{"value", 17.4}, {"change", -0.6}}},
                         {"DXY", {{"value", 104.2}, {"change", 0.1}}},
                         {"US10Y", {{"value", 4.21}, {"change", 0.02}}}}}}}});
  });

  // The list calls answered with one item per code the local server appended, and an echo of the
  // holdings parameters so tests can see what was sent.
  for (const char* name : {"indicators", "stock-data", "news", "available-stocks"}) {
    // Each iteration builds its own path string, and the lambda captures it by copy. That way
    // every handler keeps its own route to report in `source`.
    std::string route = std::string("/api/trade/") + name;
    server.Get(route, [route](const httplib::Request& req, httplib::Response& res) {
      Json positions = list_param(req, "position_codes");
      Json watch = list_param(req, "watchlist_codes");
      Json items = Json::array();
      // `seen` removes duplicates across both lists. Position codes are walked first, so a code in
      // both lists appears once, in the positions order.
      std::set<std::string> seen;
      const Json& names = stock_names();
      for (const Json* list : {&positions, &watch})
        for (const auto& c : *list) {
          // Unlike the names route, codes are not upper-cased here. Lookup is exact, and a code
          // missing from the table uses the code itself as its name.
          std::string code = c.get<std::string>();
          if (!seen.insert(code).second) continue;
          items.push_back({{"stock_code", code},
                           {"name", names.contains(code) ? names[code]["name"] : Json(code)},
                           {"source", route}});
        }
      // `received` echoes each raw parameter string, or null when absent. `watchlist_names` is
      // only echoed and never turned into items.
      reply_json(res, {{"code", 0},
                       {"msg", "ok"},
                       {"data", items},
                       {"received",
                        {{"position_codes", req.has_param("position_codes") ? Json(req.get_param_value("position_codes")) : Json()},
                         {"watchlist_codes", req.has_param("watchlist_codes") ? Json(req.get_param_value("watchlist_codes")) : Json()},
                         {"watchlist_names", req.has_param("watchlist_names") ? Json(req.get_param_value("watchlist_names")) : Json()}}}});
    });
  }
}

}  // namespace stub
