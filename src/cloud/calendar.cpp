/*
 * Answers trading-day and market-session questions from per-exchange sets of open days fetched
 * from the cloud. The current calendar is an immutable Cache behind a shared pointer. current()
 * returns it when it is fresh. Otherwise, under the fetch lock, it fills an empty memory cache
 * from the local file and then, subject to retry spacing, fetches the exchanges and publishes a
 * whole new Cache. Each public question first resolves a market and an exchange, then asks
 * verdict() whether the day lies inside that exchange's covered range and among its open days. The
 * file is written after every successful fetch and read only while memory is empty.
 */
#include "cloud/calendar.h"

#include "cloud/backend.h"
#include "cloud/stock_codes.h"
#include "cloud/time_zone.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/client.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kovra::cloud {

namespace {

using namespace std::chrono_literals;

// Compared with fetched_at: a calendar fetched 43200 s (12 h) ago or more counts as stale.
constexpr double kFreshSeconds = 43200;       // refresh after 12 hours
// Applies only while some calendar is present; with none, every caller that finds it stale tries a
// fetch, one at a time under the lock.
constexpr double kRetrySpacingSeconds = 600;  // between fetch attempts while a calendar exists
// Used as the connect, read and total limit of each exchange's request; the six requests run one
// after another.
constexpr auto kFetchTimeLimit = 20s;
// Fetched in this order, and the log line of counts follows the same order.
constexpr std::array<const char*, 6> kExchanges = {"SEHK", "NYSE", "NASDAQ", "KRX", "TWSE", "TPEX"};

// One exchange's calendar: its open days, plus the covered range from..to when the cloud gave one;
// days outside that range are unknown rather than closed.
struct Block {
  std::set<std::string> open_days;  // "YYYY-MM-DD"
  std::optional<std::string> from, to;
};

// Maps an exchange name to its block; published only whole and never modified afterwards.
struct Cache {
  std::map<std::string, Block> by_exchange;
  double fetched_at = 0;  // seconds since the epoch of the last successful fetch
};

struct Session {
  // Hours and minutes packed as hh*100+mm, e.g. 13:30 is 1330.
  int start, end;  // local hhmm, start inclusive, end exclusive
  const char* code;
  const char* label;
};

// Sessions must be sorted and contiguous, because market_session reads front().start and
// back().end as the bounds of the day.
struct MarketInfo {
  const char* market;
  const char* exchange;
  const char* zone;
  const char* label;
  std::vector<Session> sessions;
};

// HK, US, TW and KR only; US resolves to NYSE, and TW to TWSE unless resolve() switches it to
// TPEX.
const std::array<MarketInfo, 4>& markets() {
  static const std::array<MarketInfo, 4> table = {{
      {"HK", "SEHK", "Asia/Hong_Kong", "港股",
       {{930, 1200, "open", "盘中 (上午, 未收盘)"},
        {1200, 1300, "lunch", "午间休市 (未收盘, 13:00 复牌)"},
        {1300, 1600, "open", "盘中 (下午, 未收盘)"}}},
      {"US", "NYSE", "America/New_York", "美股", {{930, 1600, "open", "盘中 (未收盘)"}}},
      {"TW", "TWSE", "Asia/Taipei", "台股", {{900, 1330, "open", "盘中 (未收盘)"}}},
      {"KR", "KRX", "Asia/Seoul", "韩股", {{900, 1530, "open", "盘中 (未收盘)"}}},
  }};
  return table;
}

// The published calendar is replaced whole, never edited: readers copy the pointer under
// g_snapshot_mutex and then read without any lock.
std::mutex g_snapshot_mutex;             // guards g_snapshot (the pointer only)
// Starts as an empty Cache, never null, so snapshot() callers dereference without a check; empty
// means no calendar yet.
std::shared_ptr<const Cache> g_snapshot = std::make_shared<Cache>();

// Fetching and loading, and the attempt time, are serialised by g_fetch_mutex.
std::mutex g_fetch_mutex;                // guards g_last_attempt and every fetch or file load
// Time of the last fetch attempt, successful or not; 0 lets the first attempt through.
double g_last_attempt = 0;

std::shared_ptr<const Cache> snapshot() {
  std::lock_guard lock(g_snapshot_mutex);
  return g_snapshot;
}

void publish(std::shared_ptr<const Cache> cache) {
  std::lock_guard lock(g_snapshot_mutex);
  g_snapshot = std::move(cache);
}

double now_seconds() { return clock::unix_seconds(clock::now()); }

// Fresh needs at least one exchange and a recent fetch, e.g. fetched_at = now − 40000 s is fresh,
// now − 50000 s is not.
bool fresh(const Cache& c) { return !c.by_exchange.empty() && now_seconds() - c.fetched_at < kFreshSeconds; }

std::optional<std::string> bound_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A block from {"open_days": [...], "from": ..., "to": ...}; nullopt when it has no open days.
std::optional<Block> block_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("open_days");
  if (it == j.end() || !it->is_array() || it->empty()) return std::nullopt;
  Block b;
  // Non-string entries are skipped; if none remain, the block is refused like an empty one.
  for (const auto& d : *it)
    if (d.is_string()) b.open_days.insert(d.get<std::string>());
  if (b.open_days.empty()) return std::nullopt;
  // A bound that is missing or not a string becomes nullopt, which verdict() treats as that side
  // being unbounded.
  b.from = bound_of(j.value("from", Json()));
  b.to = bound_of(j.value("to", Json()));
  return b;
}

// Writes the same shape that load_file reads back, with absent bounds as JSON null.
Json cache_to_json(const Cache& c) {
  Json by = Json::object();
  for (const auto& [ex, b] : c.by_exchange) {
    Json days = Json::array();
    for (const auto& d : b.open_days) days.push_back(d);  // a std::set is already sorted
    by[ex] = Json{{"open_days", days},
                  {"from", b.from ? Json(*b.from) : Json()},
                  {"to", b.to ? Json(*b.to) : Json()}};
  }
  return Json{{"by_exchange", by}, {"fetched_at", c.fetched_at}};
}

// Reads trade_calendar.json; nullptr when missing, damaged or without any usable exchange.
std::shared_ptr<Cache> load_file() {
  try {
    JsonFile file = read_json_file(paths::trade_calendar_path());
    if (file.state == FileState::missing) return nullptr;
    if (file.state == FileState::damaged) {
      log::get("calendar")->warn("[calendar] 读本地缓存失败: {}", file.error);
      return nullptr;
    }
    auto cache = std::make_shared<Cache>();
    // A top-level value that is not an object yields no exchanges and therefore nullptr.
    const Json& by = file.value.is_object() ? file.value.value("by_exchange", Json()) : Json();
    if (by.is_object())
      for (const auto& [ex, block] : by.items())
        if (auto b = block_from_json(block)) cache->by_exchange[ex] = std::move(*b);
    if (cache->by_exchange.empty()) return nullptr;
    // A missing or non-numeric fetched_at becomes 0, which makes the loaded calendar stale, so
    // current() still tries a fetch after loading it.
    const Json fetched = file.value.value("fetched_at", Json());
    cache->fetched_at = fetched.is_number() ? fetched.get<double>() : 0;
    return cache;
  } catch (const std::exception& e) {
    log::get("calendar")->warn("[calendar] 读本地缓存失败: {}", e.what());
    return nullptr;
  }
}

// Failures are only logged; by the time this runs, the new calendar is already published in
// memory.
void write_file(const Cache& c) {
  try {
    const auto path = paths::trade_calendar_path();
    // The file only mirrors the cloud's calendars, so a fresh fetch may replace it; a damaged
    // one is still kept aside rather than overwritten, for whoever wants to look at it.
    if (read_json_file(path).state == FileState::damaged) {
      if (Status moved = file_system().rename_replace(path, fs::path(path.string() + ".damaged")); !moved.ok())
        log::get("calendar")->warn("[calendar] 损坏的本地缓存挪不走: {}", moved.error().describe());
    }
    if (Status written = write_json_file(path, cache_to_json(c)); !written.ok())
      log::get("calendar")->warn("[calendar] 写本地缓存失败: {}", written.error().describe());
  } catch (const std::exception& e) {
    log::get("calendar")->warn("[calendar] 写本地缓存失败: {}", e.what());
  }
}

// One fetch of the six exchanges; publishes and stores the result. Caller holds g_fetch_mutex.
bool fetch_locked() {
  auto logger = log::get("calendar");
  // Requested window: from 180 days before to 90 days after the Beijing business date.
  const auto today = std::chrono::sys_days{clock::beijing_today()};
  const std::string from = clock::format_date(std::chrono::year_month_day{today - std::chrono::days{180}});
  const std::string to = clock::format_date(std::chrono::year_month_day{today + std::chrono::days{90}});
  const std::string base = backend_url();

  auto cache = std::make_shared<Cache>();
  // An exchange that fails on transport, status, body or an empty block is skipped; the remaining
  // ones still make a calendar.
  for (const char* ex : kExchanges) {
    http::ClientRequest req;
    req.url = base + "/api/trade/calendar?exchange=" + http::url_encode(ex) + "&from=" + from + "&to=" + to;
    req.connect_timeout = kFetchTimeLimit;
    req.read_timeout = kFetchTimeLimit;
    req.total_timeout = kFetchTimeLimit;
    http::ClientResponse res = http::fetch(req);
    if (!res.ok()) {
      logger->warn("[calendar] {} 拉取失败: {}", ex, res.error_message);
      continue;
    }
    if (res.status != 200) {
      logger->warn("[calendar] {} HTTP {}", ex, res.status);
      continue;
    }
    auto body = parse_json(res.body);
    if (!body || !body->is_object()) {
      logger->warn("[calendar] {} 拉取失败: {}", ex, "answer is not a JSON object");
      continue;
    }
    auto b = block_from_json(body->value("data", Json()));
    if (!b) continue;
    cache->by_exchange[ex] = std::move(*b);
  }
  // Only when every exchange failed is the old calendar kept, with nothing published or written.
  if (cache->by_exchange.empty()) {
    logger->warn("[calendar] 六个交易所都没拉到交易日");
    return false;
  }
  // Publishing precedes the file write, so readers see the new calendar even when the write fails.
  cache->fetched_at = now_seconds();
  publish(cache);
  write_file(*cache);
  std::vector<std::string> counts;
  for (const char* ex : kExchanges) {
    auto it = cache->by_exchange.find(ex);
    if (it != cache->by_exchange.end()) counts.push_back(std::string(ex) + "=" + std::to_string(it->second.open_days.size()));
  }
  logger->info("[calendar] 已更新交易日历: {}", text::join(counts, ", "));
  return true;
}

// The calendar to answer from, refreshed when stale (see the pacing rules in the header).
std::shared_ptr<const Cache> current() {
  // Fast path: only the pointer copy takes g_snapshot_mutex, and no fetch lock is held.
  if (auto c = snapshot(); fresh(*c)) return c;
  std::lock_guard lock(g_fetch_mutex);
  auto c = snapshot();
  if (fresh(*c)) return c;  // another thread fetched while we waited
  // The file is consulted only while memory holds nothing, so a file load never replaces a
  // calendar already in memory.
  if (c->by_exchange.empty()) {
    if (auto loaded = load_file()) {
      publish(loaded);
      c = loaded;
      // A file calendar fetched less than 12 hours ago is used without touching the network.
      if (fresh(*c)) return c;
    }
  }
  // With a calendar present, attempts are spaced 600 s apart, e.g. a last attempt 300 s ago
  // returns the stale calendar; with none present, this check never returns early.
  if (!c->by_exchange.empty() && now_seconds() - g_last_attempt < kRetrySpacingSeconds) return c;
  g_last_attempt = now_seconds();
  // The result is ignored: a failed fetch leaves the snapshot as it was, and that snapshot is
  // returned.
  fetch_locked();
  return snapshot();
}

const MarketInfo* market_info(std::string_view market) {
  for (const auto& m : markets())
    if (market == m.market) return &m;
  return nullptr;
}

struct Resolved {
  const MarketInfo* info;
  std::string exchange;
};

// A non-empty market argument wins over the code; only an empty market falls back to the market
// derived from the code.
Resolved resolve(std::string_view market, std::string_view code) {
  std::string m = text::to_upper_ascii(text::trim(market));
  if (m == "TWO") m = "TW";
  if (m.empty() && !code.empty()) m = market_from_code(normalize_stock_code(code));
  const MarketInfo* info = market_info(m);
  if (!info) throw CalendarError("market_session / is_trading_day 必须带 market 或可识别的 code");
  std::string exchange = info->exchange;
  // TPEX is chosen only from a code ending in .TWO, so market "TWO" with no code resolves to TWSE.
  if (m == "TW" && text::to_upper_ascii(text::trim(code)).ends_with(".TWO")) exchange = "TPEX";
  return {info, exchange};
}

struct Verdict {
  bool trading = false, confirmed = false;
};

// confirmed is false when the exchange has no block or the day lies outside from..to; "YYYY-MM-DD"
// strings compare in date order, so plain string comparison suffices.
Verdict verdict(const Cache& c, const std::string& exchange, const std::string& day) {
  auto it = c.by_exchange.find(exchange);
  if (it == c.by_exchange.end()) return {};
  const Block& b = it->second;
  if ((b.from && day < *b.from) || (b.to && day > *b.to)) return {};
  return {b.open_days.count(day) > 0, true};
}

// Replaces each "%s" in pattern with a.
std::string format(const char* pattern, std::string_view a) {
  return text::replace_all(pattern, "%s", std::string(a));
}

}  // namespace

// May fetch through current(), so a call made while no calendar is held can block on the network.
bool is_trading_day(std::optional<Date> day, std::string_view market, std::string_view code) {
  const Resolved r = resolve(market, code);
  const std::string d = clock::format_date(day.value_or(clock::beijing_today()));
  Verdict v = verdict(*current(), r.exchange, d);
  return v.trading && v.confirmed;
}

// Gives the same answer as is_trading_day, which already requires the day to be confirmed.
bool confirmed_trading_day(std::optional<Date> day, std::string_view market, std::string_view code) {
  return is_trading_day(day, market, code);
}

Date next_trading_day(std::optional<Date> day, std::string_view market, std::string_view code) {
  const Resolved r = resolve(market, code);
  const std::string d = clock::format_date(day.value_or(clock::beijing_today()));
  auto cache = current();
  auto it = cache->by_exchange.find(r.exchange);
  if (it == cache->by_exchange.end() || it->second.open_days.empty())
    throw CalendarError("交易日历未加载 (" + r.exchange + "), 不能推下一日");
  const Block& b = it->second;
  // upper_bound finds the first open day strictly after d, because the set's string order is date
  // order.
  auto next = b.open_days.upper_bound(d);
  if (next == b.open_days.end())
    throw CalendarError("交易日历未覆盖 " + d + " 之后 (" + r.exchange + " " + b.from.value_or("None") + "~" +
                        b.to.value_or("None") + ")");
  Date out;
  // A stored day that does not parse is reported as uncovered too.
  if (!clock::parse_date(*next, out))
    throw CalendarError("交易日历未覆盖 " + d + " 之后 (" + r.exchange + " " + b.from.value_or("None") + "~" +
                        b.to.value_or("None") + ")");
  return out;
}

Json market_session(std::optional<clock::SysTime> now, std::string_view market, std::string_view code) {
  const Resolved r = resolve(market, code);
  const MarketInfo& m = *r.info;
  // The time of day is taken in the market's own zone, and the local date derived from it is the
  // day looked up.
  const auto lt = zone_local_time(m.zone, now.value_or(clock::now()));
  const auto local_day = std::chrono::floor<std::chrono::days>(lt);
  const std::chrono::hh_mm_ss hms{lt - local_day};
  // e.g. 12:30 local gives 1230, which falls in HK's lunch session [1200, 1300).
  const int hhmm = static_cast<int>(hms.hours().count()) * 100 + static_cast<int>(hms.minutes().count());
  const std::string day = clock::format_date(Date{std::chrono::sys_days{local_day.time_since_epoch()}});

  auto answer = [&](const char* session, std::string label, bool assumed) {
    return Json{{"code", session}, {"label", std::move(label)}, {"assumed", assumed}, {"market", m.market}};
  };
  const Verdict v = verdict(*current(), r.exchange, day);
  // Checks run in order: calendar readiness, holiday, before the first session, after the last
  // session, then the session itself. Only the unknown answer is marked assumed.
  if (!v.confirmed) return answer("unknown", format("%s 交易日历未就绪, 不能判断时段", m.label), true);
  if (!v.trading) return answer("holiday", format("%s 非交易日 (休市)", m.label), false);
  if (hhmm < m.sessions.front().start) return answer("pre_open", format("%s 开盘前 (未开盘)", m.label), false);
  // The end is exclusive, so 16:00 in HK is already closed.
  if (hhmm >= m.sessions.back().end) return answer("closed", format("%s 已收盘", m.label), false);
  for (const auto& s : m.sessions)
    if (s.start <= hhmm && hhmm < s.end) return answer(s.code, std::string(m.label) + " " + s.label, false);
  // the sessions are contiguous, so this is not reached
  return answer("closed", format("%s 已收盘", m.label), false);
}

std::string format_all_sessions(std::optional<clock::SysTime> now) {
  const auto t = now.value_or(clock::now());
  std::vector<std::string> parts;
  for (const auto& m : markets()) {
    try {
      // Each market may go through current() and so a fetch; a throw becomes a per-market unknown
      // label, so one failure does not drop the other markets.
      parts.push_back(market_session(t, m.market).value("label", std::string()));
    } catch (const std::exception&) {
      parts.push_back(std::string(m.label) + " 时段未知");
    }
  }
  return text::join(parts, " / ");
}

// Bypasses freshness and retry spacing but still records the attempt, so while a calendar exists
// current() waits 600 s after it.
bool refresh_now() {
  std::lock_guard lock(g_fetch_mutex);
  g_last_attempt = now_seconds();
  return fetch_locked();
}

// Holds g_fetch_mutex so an install never interleaves with a fetch or file load; blocks without
// open days are dropped, as in load_file.
void set_calendar_for_tests(const Json& by_exchange, std::optional<double> fetched_at) {
  std::lock_guard lock(g_fetch_mutex);
  auto cache = std::make_shared<Cache>();
  if (by_exchange.is_object())
    for (const auto& [ex, block] : by_exchange.items())
      if (auto b = block_from_json(block)) cache->by_exchange[ex] = std::move(*b);
  cache->fetched_at = fetched_at.value_or(now_seconds());
  publish(cache);
}

// Publishes an empty Cache rather than null, keeping snapshots non-null, and clears the attempt
// time so the next stale question fetches.
void reset_calendar_for_tests() {
  std::lock_guard lock(g_fetch_mutex);
  publish(std::make_shared<Cache>());
  g_last_attempt = 0;
}

}  // namespace kovra::cloud
