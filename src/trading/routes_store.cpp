/*
 * Stores per-account strategy routes and loop state as JSON files, one file per kind ("live" /
 * "sim"). Most route operations come in pairs: the plain function takes g_routes_mutex through
 * lock_routes() and forwards to its `_locked` twin. The twin reads the whole document with
 * load_routes_doc_locked, edits it and writes it back with save_routes_doc_locked. A damaged
 * routes file reads as an empty document, and the save that would overwrite it first copies it
 * aside with preserve_damaged. State files use their own mutex, and a damaged state file reads as
 * a fresh document with the breaker tripped.
 */
#include "trading/routes_store.h"

#include "core/clock.h"
#include "core/fs.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "trading/strategy_loader.h"

#include <filesystem>

namespace kovra::trading {

namespace fs = std::filesystem;

void require_kind(std::string_view kind) {
  if (kind != "live" && kind != "sim")
    throw KindError("kind 必须是 'live' 或 'sim', 收到: '" + std::string(kind) + "'");
}

namespace {

// Copies a file that could not be read aside ("<name>.corrupt-<time>") so that replacing it
// never loses what the user had. False when no copy could be made.
bool preserve_damaged(const fs::path& path, const std::string& tag) {
  // Keeps the first 19 characters of the ISO timestamp (date and time to the second) and drops the
  // '-' and ':' separators to make a compact suffix.
  std::string stamp = clock::now_iso().substr(0, 19);
  stamp = text::replace_all(text::replace_all(stamp, "-", ""), ":", "");
  fs::path target = path;
  target += ".corrupt-" + stamp;
  // Two damaged copies made in the same second would share a name, so -1, -2, ... is appended
  // until an unused name is found.
  for (int n = 1; fs::exists(target); ++n) {
    target = path;
    target += ".corrupt-" + stamp + "-" + std::to_string(n);
  }
  std::optional<std::string> bytes = read_file(path);
  // A file that cannot be read also counts as a failed copy.
  Status copied = bytes ? file_system().create_exclusive(target, *bytes) : Status(Error::io("read", "cannot read file"));
  // Returning false makes the caller abandon its save, so the damaged original stays in place.
  if (!copied.ok()) {
    log::get("routes_store")->error("{} 无法备份损坏文件 {}: {}", tag, path.string(), copied.error().describe());
    return false;
  }
  log::get("routes_store")->warn("{} 损坏文件已备份到 {}, 再写入新内容", tag, target.string());
  return true;
}

}  // namespace

}  // namespace kovra::trading

namespace kovra::trading::routes_store {

namespace {

auto logger() { return log::get("routes_store"); }

std::mutex g_routes_mutex;  // guards every routes.json (all users, both kinds)

// Any kind other than "live" gets the sim tag; callers run require_kind first.
std::string file_tag(std::string_view kind) { return kind == "live" ? "[live_routes]" : "[sim_routes]"; }

Json empty_doc() {
  Json doc = Json::object();
  doc["schema_version"] = kSchemaVersion;
  doc["updated_at"] = clock::now_iso();
  doc["routes"] = Json::object();
  return doc;
}

// damaged separates an unparsable file from a missing one. Both yield empty_doc, but only damaged
// makes the next save preserve the file first.
struct Loaded {
  Json doc;
  bool damaged = false;
  std::string error;
};

Loaded read_doc(const fs::path& path) {
  JsonFile file = read_json_file(path);
  if (file.state == FileState::missing) return {empty_doc(), false, ""};
  if (file.state == FileState::damaged) return {empty_doc(), true, file.error};
  // Valid JSON of the wrong shape also counts as damaged, so it too is copied aside before being
  // overwritten.
  if (!file.value.is_object() || !file.value.contains("routes") || !file.value["routes"].is_object())
    return {empty_doc(), true, "顶层不是含 routes 对象的 JSON 对象"};
  Json doc = std::move(file.value);
  // Only a missing schema_version is filled in; an existing value, even an older one, is kept as
  // is.
  if (!doc.contains("schema_version")) doc["schema_version"] = kSchemaVersion;
  return {std::move(doc), false, ""};
}

// Non-numbers fall back to the default. Anything above 1 is read as a percentage, so 30 becomes
// 0.3, while exactly 1.0 stays 1.0 and negative values pass unchanged.
double fraction(const Json& v, double fallback, const char* name, const std::string& code) {
  if (!v.is_number()) return fallback;
  double x = v.get<double>();
  if (x > 1.0) {
    logger()->warn("[routes_store] {} {}={} 看起来是百分数, 按 {} 存", code, name, x, x / 100);
    x /= 100;
  }
  return x;
}

// Integers and whole floats in 1..3 are kept, so 2.0 becomes 2. Values like 2.5, 0, 4 or a string
// all become 2.
int priority_of(const Json& v) {
  long long p = 0;
  if (v.is_number_integer()) p = v.get<long long>();
  else if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())))
    p = static_cast<long long>(v.get<double>());
  return p >= 1 && p <= 3 ? static_cast<int>(p) : 2;
}

// Exact, case-sensitive match, so "1D" becomes the fallback "1d".
std::string one_of(const std::string& v, std::initializer_list<const char*> allowed, const char* fallback) {
  for (const char* a : allowed)
    if (v == a) return v;
  return fallback;
}

}  // namespace

// std::mutex is not recursive, so calling a plain (self-locking) function while holding this lock
// would deadlock.
RoutesLock lock_routes() { return RoutesLock(std::unique_lock(g_routes_mutex)); }

Json load_routes_doc(std::string_view kind) {
  RoutesLock lock = lock_routes();
  return load_routes_doc_locked(lock, kind);
}

bool save_routes_doc(Json& doc, std::string_view kind) {
  RoutesLock lock = lock_routes();
  return save_routes_doc_locked(lock, doc, kind);
}

Json load_routes_doc_locked(const RoutesLock&, std::string_view kind) {
  require_kind(kind);
  fs::path path = paths::routes_path({}, kind);
  Loaded loaded = read_doc(path);
  // The parse failure is only logged; callers see an empty route map, and the file is preserved at
  // the next save.
  if (loaded.damaged) {
    logger()->warn("{} routes.json 解析失败 ({}): {} -- 格式不对还是多了个逗号? 按无 route 处理",
                   file_tag(kind), path.string(), loaded.error);
  }
  return std::move(loaded.doc);
}

bool save_routes_doc_locked(const RoutesLock&, Json& doc, std::string_view kind) {
  require_kind(kind);
  fs::path path;
  try {
    path = paths::routes_path({}, kind);
    // The file is read again to test for damage. If the copy aside fails, nothing is written and
    // the damaged file survives.
    if (read_doc(path).damaged && !preserve_damaged(path, file_tag(kind))) return false;
    // doc is taken by reference, so the caller's document also carries the new updated_at.
    doc["updated_at"] = clock::now_iso();
    Status written = write_json_file(path, doc);
    if (written.ok()) return true;
    logger()->warn("{} 写 routes.json 失败 ({}): {}", file_tag(kind), path.string(), written.error().describe());
  } catch (const NoUserError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->warn("{} 写 routes.json 失败 ({}): {}", file_tag(kind), path.string(), e.what());
  }
  return false;
}

std::map<std::string, Json> list_routes(std::string_view kind) {
  RoutesLock lock = lock_routes();
  return list_routes_locked(lock, kind);
}

std::map<std::string, Json> list_routes_locked(const RoutesLock& lock, std::string_view kind) {
  Json doc = load_routes_doc_locked(lock, kind);
  std::map<std::string, Json> out;
  for (auto it = doc["routes"].begin(); it != doc["routes"].end(); ++it) {
    // Entries that are not objects are skipped silently. The result is ordered by stock code.
    if (it.value().is_object()) out.emplace(it.key(), it.value());
  }
  return out;
}

std::optional<Json> get_route(std::string_view stock_code, std::string_view kind) {
  RoutesLock lock = lock_routes();
  return get_route_locked(lock, stock_code, kind);
}

std::optional<Json> get_route_locked(const RoutesLock& lock, std::string_view stock_code, std::string_view kind) {
  require_kind(kind);
  // Codes are trimmed and upper-cased exactly as attach does, so " abc " finds the route stored
  // under "ABC".
  std::string code = text::to_upper_ascii(text::trim(stock_code));
  if (code.empty()) return std::nullopt;
  auto routes = list_routes_locked(lock, kind);
  auto it = routes.find(code);
  if (it == routes.end()) return std::nullopt;
  return it->second;
}

std::vector<Json> list_routes_by_strategy(std::string_view strategy_key, std::string_view kind) {
  require_kind(kind);
  std::string key = text::trim(strategy_key);
  std::vector<Json> out;
  if (key.empty()) return out;
  // list_routes takes the lock itself, so this function must not run while the caller holds
  // RoutesLock.
  for (auto& [code, route] : list_routes(kind)) {
    if (text::trim(json_string(route, "strategy_key")) == key) out.push_back(route);
  }
  return out;
}

std::optional<Json> attach_route(std::string_view stock_code, std::string_view stock_name,
                                 std::string_view strategy_key, std::string_view kind,
                                 const AttachOptions& o) {
  RoutesLock lock = lock_routes();
  return attach_route_locked(lock, stock_code, stock_name, strategy_key, kind, o);
}

std::optional<Json> attach_route_locked(const RoutesLock& lock, std::string_view stock_code,
                                        std::string_view stock_name, std::string_view strategy_key,
                                        std::string_view kind, const AttachOptions& o) {
  require_kind(kind);
  const std::string code = text::to_upper_ascii(text::trim(stock_code));
  const std::string key = text::trim(strategy_key);
  if (code.empty() || key.empty()) return std::nullopt;
  const bool live = kind == "live";

  Json route = Json::object();
  route["stock_code"] = code;
  std::string name = text::trim(stock_name);
  // An empty stock name falls back to the code.
  route["stock_name"] = name.empty() ? code : name;
  route["strategy_key"] = key;
  std::string skind = text::trim(o.strategy_kind);
  route["strategy_kind"] = skind.empty() ? "builtin" : skind;
  route["custom_params"] = o.custom_params.is_object() ? o.custom_params : Json::object();
  route["tick_period"] = one_of(o.tick_period, {"1d", "5min", "1min", "tick"}, "1d");
  route["mode"] = one_of(o.mode, {"advise", "auto"}, "advise");
  route["max_position_pct"] = fraction(o.max_position_pct, 0.3, "max_position_pct", code);
  route["stop_loss_pct"] = fraction(o.stop_loss_pct, 0.1, "stop_loss_pct", code);
  route["priority"] = priority_of(o.priority);
  route["attached_at"] = clock::now_iso();
  route["paused"] = false;
  // Only live routes get these fields; sim routes never carry them.
  if (live) {
    route["daily_loss_circuit_pct"] = fraction(o.daily_loss_circuit_pct, 0.05, "daily_loss_circuit_pct", code);
    route["order_price"] = one_of(o.order_price, {"peer", "limit_signal", "market"}, "peer");
    // Unlike the percentages above, this value skips fraction(), so 0.5 is stored as 0.5 with no
    // percentage conversion.
    route["limit_offset_pct"] = o.limit_offset_pct.is_number() ? o.limit_offset_pct.get<double>() : 0.005;
    Json version = nullptr;
    // keep_version wins over lock_version. With neither set, strategy_version is stored as null.
    if (o.keep_version) {
      version = *o.keep_version;
    } else if (o.lock_version) {
      auto read = strategy_loader::read_current_version(key);
      if (read.version) {
        version = *read.version;
      } else {
        // A failed catalogue read does not block the attach; the route is saved with a null
        // version.
        logger()->warn("[routes_store] 版本锁解析失败 ({}): {} -- 本条 route 不锁版本, 实盘将吃最新策略代码",
                       key, read.error);
      }
    }
    route["strategy_version"] = version;
  }

  Json doc = load_routes_doc_locked(lock, kind);
  Json& routes = doc["routes"];
  // Re-attaching replaces every field but keeps the original attached_at when it is a non-empty
  // string.
  if (auto it = routes.find(code); it != routes.end() && it->is_object()) {
    if (auto at = it->find("attached_at"); at != it->end() && at->is_string() && !at->get<std::string>().empty())
      route["attached_at"] = *at;
  }
  routes[code] = route;
  // The new route was already placed in doc, but on a failed save nothing is returned and the file
  // is unchanged.
  if (!save_routes_doc_locked(lock, doc, kind)) return std::nullopt;
  return route;
}

bool detach_route(std::string_view stock_code, std::string_view kind) {
  // Kind and code are checked before locking, so bad input never touches the mutex.
  require_kind(kind);
  const std::string code = text::to_upper_ascii(text::trim(stock_code));
  if (code.empty()) return false;
  RoutesLock lock = lock_routes();
  Json doc = load_routes_doc_locked(lock, kind);
  // The check accepts any entry, so non-object leftovers are removed too. A missing code returns
  // false without writing.
  if (!doc["routes"].contains(code)) return false;
  doc["routes"].erase(code);
  return save_routes_doc_locked(lock, doc, kind);
}

std::optional<Json> update_custom_params(std::string_view stock_code, const Json& custom_params,
                                         std::string_view kind) {
  RoutesLock lock = lock_routes();
  return update_custom_params_locked(lock, stock_code, custom_params, kind);
}

std::optional<Json> update_custom_params_locked(const RoutesLock& lock, std::string_view stock_code,
                                                const Json& custom_params, std::string_view kind) {
  require_kind(kind);
  const std::string code = text::to_upper_ascii(text::trim(stock_code));
  if (code.empty()) return std::nullopt;
  Json doc = load_routes_doc_locked(lock, kind);
  auto it = doc["routes"].find(code);
  // An existing non-object entry is treated as no route.
  if (it == doc["routes"].end() || !it->is_object()) return std::nullopt;
  (*it)["custom_params"] = custom_params.is_object() ? custom_params : Json::object();
  // The copy is taken before saving; the save stamps updated_at on the document, not on the route.
  Json route = *it;
  if (!save_routes_doc_locked(lock, doc, kind)) return std::nullopt;
  return route;
}

}  // namespace kovra::trading::routes_store

namespace kovra::trading::state_store {

namespace {

std::mutex g_state_mutex;  // guards every state.json (all users, both kinds)

auto logger() { return log::get("state_store"); }

// tripped_at is always null here, even when the breaker is tripped.
Json fresh_breaker(bool tripped, Json reason) {
  Json b = Json::object();
  b["tripped"] = tripped;
  b["tripped_at"] = nullptr;
  b["reason"] = std::move(reason);
  return b;
}

Json fresh_state() {
  Json s = Json::object();
  s["schema_version"] = 1;
  s["updated_at"] = clock::now_iso();
  s["loop_running"] = false;
  s["last_tick_at"] = nullptr;
  s["circuit_breaker"] = fresh_breaker(false, nullptr);
  s["today_signals"] = Json::array();
  return s;
}

struct Loaded {
  Json doc;
  bool damaged = false;
};

// A missing file is a normal fresh state. An unreadable or non-object file fails toward a tripped
// breaker with a reason naming the problem.
Loaded read_state(std::string_view mode) {
  fs::path path = paths::state_path({}, mode);
  JsonFile file = read_json_file(path);
  if (file.state == FileState::missing) return {fresh_state(), false};
  if (file.state == FileState::damaged) {
    logger()->error("[state_store] state.json 读取失败 ({}): {} -- 保守熔断", path.string(), file.error);
    Json s = fresh_state();
    s["circuit_breaker"] = fresh_breaker(true, "state.json 读取失败 (" + file.error + "), 保守熔断");
    return {std::move(s), true};
  }
  if (!file.value.is_object()) {
    logger()->error("[state_store] state.json 结构非法 ({}) -- 保守熔断", path.string());
    Json s = fresh_state();
    s["circuit_breaker"] = fresh_breaker(true, "state.json 结构非法, 保守熔断");
    return {std::move(s), true};
  }
  Json doc = std::move(file.value);
  if (!doc.contains("schema_version")) doc["schema_version"] = 1;
  // Missing keys are added, but existing values are kept whatever their type. load_state therefore
  // checks that today_signals is an array.
  if (!doc.contains("circuit_breaker")) doc["circuit_breaker"] = fresh_breaker(false, nullptr);
  if (!doc.contains("today_signals")) doc["today_signals"] = Json::array();
  return {std::move(doc), false};
}

}  // namespace

// Keeps signals whose "ts" text begins with today's Beijing date string. Entries that are not
// objects, or have no matching ts, are dropped.
Json load_state(std::string_view mode) {
  require_kind(mode);
  std::lock_guard lock(g_state_mutex);
  Json doc = read_state(mode).doc;
  const std::string today = clock::format_date(clock::beijing_today());
  Json kept = Json::array();
  if (doc["today_signals"].is_array()) {
    for (const Json& s : doc["today_signals"]) {
      if (s.is_object() && json_string(s, "ts").starts_with(today)) kept.push_back(s);
    }
  }
  if (kept.size() > kMaxTodaySignals) {
    // Keeps the tail: of 250 matching signals, the last 200 in file order remain.
    kept = Json(std::vector<Json>(kept.end() - kMaxTodaySignals, kept.end()));
  }
  doc["today_signals"] = std::move(kept);
  return doc;
}

bool reset_circuit_breaker(std::string_view mode) {
  require_kind(mode);
  std::lock_guard lock(g_state_mutex);
  fs::path path;
  try {
    path = paths::state_path({}, mode);
    Loaded loaded = read_state(mode);
    // A damaged read carries a tripped breaker, so a fresh state is used instead, and the file is
    // copied aside before it is overwritten.
    Json doc = loaded.damaged ? fresh_state() : std::move(loaded.doc);
    // If the copy fails, nothing is written and the breaker stays tripped on the next load.
    if (loaded.damaged && !preserve_damaged(path, "[state_store]")) return false;
    doc["circuit_breaker"] = fresh_breaker(false, nullptr);
    doc["updated_at"] = clock::now_iso();
    Status written = write_json_file(path, doc);
    if (written.ok()) return true;
    logger()->warn("[state_store] 写 state.json 失败 ({}): {}", path.string(), written.error().describe());
  } catch (const NoUserError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->warn("[state_store] 写 state.json 失败 ({}): {}", path.string(), e.what());
  }
  return false;
}

}  // namespace kovra::trading::state_store
