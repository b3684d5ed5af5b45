// Trading calendars of SEHK, NYSE, NASDAQ, KRX, TWSE and TPEX, fetched from the cloud and
// cached in memory and in trade_calendar.json. Without a calendar nothing is a trading day and
// the session is unknown: days are never guessed from weekdays. Thread-safe (one lock).
#pragma once

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::cloud {

using Date = std::chrono::year_month_day;

// Raised for a question without a recognisable market, or a next day the calendar cannot give.
class CalendarError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// `day` defaults to business today; the market comes from `market` ("TWO" counts as TW) or else
// from `code`; throws CalendarError when neither gives one.
bool is_trading_day(std::optional<Date> day = {}, std::string_view market = {}, std::string_view code = {});
Date next_trading_day(std::optional<Date> day = {}, std::string_view market = {}, std::string_view code = {});
// {"code", "label", "assumed", "market"}
Json market_session(std::optional<clock::SysTime> now = {}, std::string_view market = {},
                    std::string_view code = {});
std::string format_all_sessions(std::optional<clock::SysTime> now = {});

// Loads the calendars from the cloud (or the cache); false when none could be loaded.
bool refresh_now();

}  // namespace kovra::cloud
