// The simulated account (one cash pool shared by all strategies, with per-strategy task rows,
// positions, trades and daily net values) and the pending-order queue of both accounts, over
// local.db of the caller's mode. Multi-statement changes (resets) run in one transaction on one
// connection, and reads that combine tables read one snapshot, so nobody ever sees cash reset
// with positions still present. No state of its own; any thread may call.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::trading::sim_state {

// {initial_cash, cash, created_at, updated_at}, or nothing when the account was never opened.
// A row with a null initial_cash or cash is damaged: throws RuntimeError.
std::optional<Json> get_account();
// Opens the account (initial cash: given, else the machine setting) unless it exists.
Json ensure_account(std::optional<double> initial_cash = {});
// Back to initial cash: all positions, trades and net values deleted, task counters zeroed.
bool reset_account(std::optional<double> initial_cash = {});

Json ensure_task(std::string_view strategy_key);
std::optional<Json> get_task(std::string_view strategy_key);
// Task views keyed by strategy key, newest first; repairs tasks missing for held strategies.
Json list_tasks();
// The same object as list_tasks, as compact JSON text appended to `out`, each task's view built
// and written in turn so that a large account is never held as one tree; returns the count.
size_t append_tasks_json(std::string& out);
// Clears one strategy's history; the account's cash is left alone. False for an empty key.
bool reset_task(std::string_view strategy_key);

// Position views of the whole account (quantity above 0), oldest first.
Json list_all_positions();

// The account summary from one snapshot: nothing when no account exists, else
// {initial_cash, cash, market_value, total_asset, profit, profit_ratio, updated_at}.
std::optional<Json> account_summary();

}  // namespace kovra::trading::sim_state

namespace kovra::trading::pending_orders {

struct NewOrder {
  std::string target_kind;  // "live" or "sim"
  std::string strategy_key;
  std::string stock_code;
  std::string stock_name;
  std::string side;         // "buy" or "sell"
  double signal_price = 0;
  std::string reason;
  std::optional<int64_t> qty;
  std::optional<double> qty_pct;
  std::optional<std::string> target_at;  // default: next trading day of the market, 09:30+08:00
};

// The new row's id, or 0 (logged) when the order is refused. A calendar failure throws.
int64_t queue_pending(const NewOrder& order);

// Rows ordered by due time, then id. An empty target kind means both accounts.
Json list_all(std::string_view target_kind = {}, std::string_view status = "pending");
Json list_by_strategy(std::string_view strategy_key, std::string_view target_kind = {},
                      std::string_view status = "pending");
// A still pending row becomes cancelled; true when a row changed. With a target kind, only a
// row of that account.
bool mark_cancelled(int64_t id, std::string_view reason, std::string_view target_kind = {});
// Cancels every pending row of the stock; the number of rows changed.
int64_t cancel_pending_for_stock(std::string_view stock_code, std::string_view target_kind = {},
                                 std::string_view reason = "");

}  // namespace kovra::trading::pending_orders
