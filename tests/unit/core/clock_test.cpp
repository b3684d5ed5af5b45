/*
 * Tests that the business clock is fixed at UTC+08:00 whatever the process time zone, and that ISO
 * text is parsed with or without an offset and printed back with +08:00.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kovra {
namespace {

// The zones span negative, half-hour and +14 offsets, and tzset makes each TZ change take effect
// before the clock is read.
TEST(BusinessClock, IsUtcPlusEightWhateverTheMachineZone) {
  // 2026-05-17T07:30:45Z is 15:30:45 in UTC+08:00
  clock::SysTime instant = std::chrono::sys_days{std::chrono::year{2026} / 5 / 17} +
                           std::chrono::hours{7} + std::chrono::minutes{30} + std::chrono::seconds{45};
  clock::set_now_source([instant] { return instant; });
  for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Kiritimati"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    EXPECT_EQ(clock::now_iso(), "2026-05-17T15:30:45+08:00") << tz;
    EXPECT_EQ(clock::format_date(clock::beijing_today()), "2026-05-17") << tz;
  }
  // Late evening UTC is already the next business day.
  clock::set_now_source([instant] { return instant + std::chrono::hours{17}; });
  EXPECT_EQ(clock::format_date(clock::beijing_today()), "2026-05-18");
  // Restores the real clock so later tests are not pinned to this instant.
  clock::set_now_source({});
  ::unsetenv("TZ");
  ::tzset();
}

TEST(BusinessClock, ParsesIsoTextWithAndWithoutOffset) {
  clock::SysTime a, b, c;
  ASSERT_TRUE(clock::parse_iso("2026-05-17T15:30:45+08:00", a));
  ASSERT_TRUE(clock::parse_iso("2026-05-17T07:30:45Z", b));
  // Text without an offset is read as business time, so it equals the +08:00 and Z forms.
  ASSERT_TRUE(clock::parse_iso("2026-05-17 15:30:45", c));  // no offset: business time
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(clock::to_iso(a), "2026-05-17T15:30:45+08:00");
  // Impossible calendar dates are rejected, not rolled over into March.
  EXPECT_FALSE(clock::parse_iso("2026-02-30T00:00:00", a));
  EXPECT_FALSE(clock::parse_iso("yesterday", a));
}

}  // namespace
}  // namespace kovra
