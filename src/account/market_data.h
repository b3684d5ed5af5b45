// Market data answered on this machine: quotes and the account snapshot from the IBKR mirror's
// status file, the mirror's live prices laid over two cloud answers, and the user's holdings and
// watchlist appended to the four list calls the cloud no longer keeps them for. These routes
// sit beside the market-data forwarder and win over it by the router's specificity rule. The
// status file is read afresh for every answer. Stateless; any thread may call.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace kovra::account {

// "realtime" for a live price during the session, "prev_close" otherwise: the mirror must be
// connected, the session confirmed (not assumed) and its code "open" or "lunch". The chat
// context's quote hint applies the same rule.
std::string resolve_price_source(const std::string& session_code, bool connected, bool session_assumed);

// The price source of a stock now, for a mirror that is or is not connected; a market the
// calendar cannot place has no session ("prev_close").
std::string price_source_of(const std::string& stock_code, bool connected);

// The query a list call is forwarded with: the request's own query, then position_codes,
// watchlist_codes and watchlist_names where there are any. Nothing when the watchlist file is
// damaged (an empty watchlist must never be sent in place of an unreadable one).
std::optional<std::string> query_with_holdings(const std::string& raw_query);

// The cloud's list answer with the mirror's prices laid over its items (`pending` items of
// stock-data are left alone); `quotes` is the mirror's quote map.
Json overlay_indicators(Json body, const Json& quotes, bool connected);
Json overlay_stock_data(Json body, const Json& quotes, bool connected);

}  // namespace kovra::account
