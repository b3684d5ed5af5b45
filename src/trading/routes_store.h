// Strategy routes: one route per stock and account kind ("live" / "sim"), kept in the
// account's routes.json (users/<user>/<kind>/data/routes.json). Routes are returned as copies.
// Every read and every read-modify-write holds the routes lock, one process-wide mutex shared
// by all users and both kinds; saves are atomic (temporary file + rename). A caller whose
// read-modify-write spans several calls takes the lock with lock_routes() and calls the
// `_locked` functions, which take the held lock as proof; the others take it themselves.
// File problems never throw: reads degrade to an empty document, writes answer false/nothing.
// A routes file that cannot be parsed is copied aside before the first save replaces it.
#pragma once

#include "core/errors.h"
#include "core/json.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::trading {

// A kind other than "live" / "sim": a programming error, raised at once.
class KindError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Throws KindError unless kind is "live" or "sim".
void require_kind(std::string_view kind);

}  // namespace kovra::trading

namespace kovra::trading::routes_store {

inline constexpr int kSchemaVersion = 2;

// Optional attach fields. A null Json / empty text means "not given" and takes the default;
// numeric fields take raw values so the store applies its own coercion rules.
struct AttachOptions {
  std::string strategy_kind;          // default "builtin"
  Json custom_params;                 // default {}
  Json max_position_pct;              // default 0.3, >1 read as a percentage
  Json stop_loss_pct;                 // default 0.1, >1 read as a percentage
  Json priority;                      // 1..3, default 2
  std::string tick_period;            // 1d / 5min / 1min / tick, default 1d
  std::string mode;                   // advise / auto, default advise
  // live only
  Json daily_loss_circuit_pct;        // default 0.05, >1 read as a percentage
  std::string order_price;            // peer / limit_signal / market, default peer
  Json limit_offset_pct;              // default 0.005
  bool lock_version = true;           // read the strategy's current version from the catalogue
  std::optional<Json> keep_version;   // when set, store this strategy_version as is
};

// The routes lock, held until destroyed. Not re-entrant: under it, call only `_locked` functions.
class [[nodiscard]] RoutesLock {
 public:
  explicit RoutesLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_lock<std::mutex> lock_;
};
RoutesLock lock_routes();

// Whole-document access for callers that change a route in place under the lock.
Json load_routes_doc(std::string_view kind);
bool save_routes_doc(Json& doc, std::string_view kind);
Json load_routes_doc_locked(const RoutesLock& lock, std::string_view kind);
bool save_routes_doc_locked(const RoutesLock& lock, Json& doc, std::string_view kind);

std::map<std::string, Json> list_routes(std::string_view kind);
std::map<std::string, Json> list_routes_locked(const RoutesLock& lock, std::string_view kind);
std::optional<Json> get_route(std::string_view stock_code, std::string_view kind);
std::optional<Json> get_route_locked(const RoutesLock& lock, std::string_view stock_code, std::string_view kind);
std::vector<Json> list_routes_by_strategy(std::string_view strategy_key, std::string_view kind);

// The route as saved; nothing when code or strategy key is empty or the save failed.
std::optional<Json> attach_route(std::string_view stock_code, std::string_view stock_name,
                                 std::string_view strategy_key, std::string_view kind,
                                 const AttachOptions& options = {});
std::optional<Json> attach_route_locked(const RoutesLock& lock, std::string_view stock_code,
                                        std::string_view stock_name, std::string_view strategy_key,
                                        std::string_view kind, const AttachOptions& options = {});
bool detach_route(std::string_view stock_code, std::string_view kind);
// Replaces custom_params whole; nothing when there is no route or the save failed.
std::optional<Json> update_custom_params(std::string_view stock_code, const Json& custom_params,
                                         std::string_view kind);
std::optional<Json> update_custom_params_locked(const RoutesLock& lock, std::string_view stock_code,
                                                const Json& custom_params, std::string_view kind);

}  // namespace kovra::trading::routes_store

// Loop state of an account: heartbeat, daily circuit breaker and today's signals, in the
// account's state.json. Guarded by a separate process-wide mutex of its own.
namespace kovra::trading::state_store {

inline constexpr size_t kMaxTodaySignals = 200;

// The state document with today_signals cut to today's (the cut is not saved). An unreadable
// file reads as a fresh document with the breaker tripped.
Json load_state(std::string_view mode = "live");
// Clears the breaker and saves; false when the save failed.
bool reset_circuit_breaker(std::string_view mode = "live");

}  // namespace kovra::trading::state_store
