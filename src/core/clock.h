// The business clock: business dates, trading sessions and stored time stamps use the fixed
// offset UTC+08:00, whatever the machine's zone. Nothing else reads the machine clock for
// business purposes. Tests replace the source of "now" through set_now_source().
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kovra::clock {

using SysTime = std::chrono::system_clock::time_point;
using LocalSeconds = std::chrono::local_seconds;

inline constexpr std::chrono::hours kBeijingOffset{8};

// The current instant (the seam tests replace).
SysTime now();
// Replaces the source of now(); pass an empty function to restore the machine clock.
void set_now_source(std::function<SysTime()> source);

// Wall-clock time in UTC+08:00 without an offset (for stored values that carry none).
LocalSeconds beijing_now_naive();
std::chrono::year_month_day beijing_today();
// "2026-05-17T15:30:45+08:00"
std::string now_iso();
// Any instant as UTC+08:00 ISO text to whole seconds with "+08:00".
std::string to_iso(SysTime t);
// "YYYY-MM-DD" of a date.
std::string format_date(std::chrono::year_month_day d);
// Parses "YYYY-MM-DD"; false when malformed.
bool parse_date(std::string_view s, std::chrono::year_month_day& out);
// Parses ISO 8601 with an offset ("+08:00", "Z") or without one (read as UTC+08:00).
bool parse_iso(std::string_view s, SysTime& out);
// Seconds since the epoch, fractional, for file-modification style comparisons.
double unix_seconds(SysTime t);

}  // namespace kovra::clock
