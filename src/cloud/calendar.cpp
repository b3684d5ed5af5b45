// Placeholder until the calendar module lands: no calendar, nothing is a trading day.
#include "cloud/calendar.h"

namespace kovra::cloud {

bool is_trading_day(std::optional<Date>, std::string_view, std::string_view) { return false; }
Date next_trading_day(std::optional<Date>, std::string_view market, std::string_view) {
  throw CalendarError("交易日历未加载 (" + std::string(market) + "), 不能推下一日");
}
Json market_session(std::optional<clock::SysTime>, std::string_view market, std::string_view) {
  return Json{{"code", "unknown"}, {"label", ""}, {"assumed", true}, {"market", std::string(market)}};
}
std::string format_all_sessions(std::optional<clock::SysTime>) { return ""; }
bool refresh_now() { return false; }

}  // namespace kovra::cloud
