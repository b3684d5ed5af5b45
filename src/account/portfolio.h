// The account as the views see it: the live account read from the IBKR status file with its
// fall-backs (stale status, last end-of-day snapshot, zero placeholder), the simulated account,
// the facts the plans need about a stock's position, and the one-call portfolio overview with
// its market mood and Chinese summary line. Everything is read from existing sources; nothing
// here writes account data. Stateless; any thread may call.
#pragma once

#include "core/json.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kovra::account {

// An account (null when none) and its positions.
struct AccountView {
  Json account = nullptr;
  Json positions = Json::array();
};

// The live account by the fall-back rules: a non-null account always means the IB link has
// been seen; a stale one says so (`stale`, `snapshot_time`) and is never shown as live.
AccountView live_account_view();
// The simulated account ({exists false, amounts null} when never opened).
AccountView sim_account_view();
// The view of `mode` ("sim" or anything else for live; empty: the caller's mode).
AccountView account_view_by_mode(std::string_view mode = {});

// The last end-of-day snapshot of the account database as a view; nothing when there is none.
std::optional<AccountView> last_eod_snapshot();

// Positions' market value + cash + order_frozen_cash, rounded to 2; nothing without cash.
std::optional<double> total_asset_calc(const Json& account, const Json& positions);

// Position facts of the caller's mode. Unknown (nothing) when the account or positions cannot be
// read, or the live mirror is not connected.
// The stock's market value over total assets, rounded to 4 (0 when not held).
std::optional<double> current_position_share(std::string_view stock_code);
// Whether the account holds the stock.
std::optional<bool> holds_stock(std::string_view stock_code);
// The upper-cased codes the account holds (empty: holds nothing).
std::optional<std::set<std::string>> position_codes();

// VIX reading: {vix, level, level_text, hint}; unknown when vix is null.
Json market_mood(std::optional<double> vix);

// The overview data and its summary line; `token` is the request's bearer token (the cloud's
// macro context is asked only when there is one).
struct Overview {
  Json data;
  std::string summary;
};
Overview portfolio_overview(bool include_positions, const std::string& token);

}  // namespace kovra::account
