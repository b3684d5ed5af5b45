// Trading calendars of SEHK, NYSE, NASDAQ, KRX, TWSE and TPEX, fetched from the cloud and
// cached in memory and in trade_calendar.json. Without a calendar nothing is a trading day and
// the session is unknown: days are never guessed from weekdays.
//
// Freshness: a calendar younger than 12 hours is answered from memory without a lock. Otherwise
// one lock serialises loading and fetching: an empty memory cache is first filled from the file;
// a calendar still stale (or absent) is fetched again, but while any calendar is present fetch
// attempts are at least 600 seconds apart (without one, every question tries). A failed fetch
// keeps the old calendar. Thread-safe; "now" comes from kovra::clock.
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
bool confirmed_trading_day(std::optional<Date> day = {}, std::string_view market = {},
                           std::string_view code = {});
// The first open day strictly after `day`, whatever the coverage bounds; throws CalendarError
// when the calendar has no open day after it.
Date next_trading_day(std::optional<Date> day = {}, std::string_view market = {}, std::string_view code = {});
// {"code", "label", "assumed", "market"}
Json market_session(std::optional<clock::SysTime> now = {}, std::string_view market = {},
                    std::string_view code = {});
std::string format_all_sessions(std::optional<clock::SysTime> now = {});

// Fetches the calendars from the cloud at once (start-up); false when no exchange came back.
bool refresh_now();

// Test seams: install calendars ({exchange: {open_days, from, to}}) fetched at `fetched_at`
// (seconds since the epoch, default now), or forget every calendar and the last attempt.
void set_calendar_for_tests(const Json& by_exchange, std::optional<double> fetched_at = {});
void reset_calendar_for_tests();

}  // namespace kovra::cloud
