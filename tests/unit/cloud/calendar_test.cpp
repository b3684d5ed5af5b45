/*
 * Tests the trade-calendar module: session labels at time boundaries, trading-day checks, the next
 * trading day, refusal when no market can be told, the combined sessions line, and fetching and
 * caching against a cloud stub. Each test gets a temporary HOME, a backend address that refuses
 * connections, a fixed clock at 2026-03-02 10:00 Beijing time and an emptied calendar. Tests then
 * either inject the fixture calendar with set_calendar_for_tests or point the backend at a
 * CloudStub and let the module fetch. The clock reads now_ through the installed now source, so
 * advance and direct assignments move time for the code under test.
 */
#include "cloud/backend.h"
#include "cloud/calendar.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra::cloud {
namespace {

using test::TempDir;

// A string that fails to parse is reported as a test failure, but a default time is still returned
// so the rest of the test runs.
clock::SysTime at(const char* iso) {
  clock::SysTime t;
  EXPECT_TRUE(clock::parse_iso(iso, t)) << iso;
  return t;
}

// Same as at, for calendar dates.
Date date(const char* iso) {
  Date d;
  EXPECT_TRUE(clock::parse_date(iso, d)) << iso;
  return d;
}

// Monday 2026-03-02 .. Friday 2026-03-06 with the Tuesday closed on SEHK and TPEX; NYSE covers
// a July day after the daylight-saving switch.
Json fixture() {
  // 2026-03-09 is listed but lies past SEHK's `to` of 2026-03-06, so it shows the difference
  // between a listed day and a covered one.
  Json week = Json::array({"2026-03-02", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-09"});
  // There is no KRX entry, so every Korean question answers unknown; TPEX lists only 03-02 while
  // TWSE also lists 03-03, which separates .TWO codes from .TW codes on the Tuesday.
  return Json{
      {"SEHK", {{"open_days", week}, {"from", "2026-03-01"}, {"to", "2026-03-06"}}},
      {"NYSE", {{"open_days", {"2026-03-02", "2026-07-01"}}, {"from", "2026-03-01"}, {"to", "2026-07-31"}}},
      {"TWSE", {{"open_days", {"2026-03-02", "2026-03-03"}}, {"from", "2026-03-01"}, {"to", "2026-03-31"}}},
      {"TPEX", {{"open_days", {"2026-03-02"}}, {"from", "2026-03-01"}, {"to", "2026-03-31"}}},
  };
}

class CalendarTest : public ::testing::Test {
 protected:
  // HOME is redirected before anything resolves a path, so the cache file is written inside the
  // temporary directory.
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    // an address nobody listens on: a fetch fails at once
    set_backend_url("http://127.0.0.1:" + std::to_string(test::free_port()));
    now_ = at("2026-03-02T10:00:00+08:00");
    // The lambda captures this, so later changes to now_ are seen by every clock read in the
    // module.
    clock::set_now_source([this] { return now_; });
    reset_calendar_for_tests();
  }
  // The now source is cleared first because its lambda refers to this fixture.
  void TearDown() override {
    clock::set_now_source({});
    reset_calendar_for_tests();
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  // Moves the shared clock forward; the calendar's freshness and retry pauses are measured against
  // it.
  void advance(std::chrono::seconds s) { now_ += s; }

  TempDir home_;
  std::string old_home_;
  clock::SysTime now_;
};

TEST_F(CalendarTest, SessionsAtTheBoundaries) {
  set_calendar_for_tests(fixture());
  // Either market or code may be empty; with an empty market the market is taken from the code.
  struct Case {
    const char* now;
    const char* market;
    const char* code;
    const char* session;
    const char* label;
  };
  // Hong Kong boundaries traced: 09:29 pre_open, 09:30 open (inclusive), 12:00 lunch, 13:00 open
  // again, 16:00 closed.
  const Case cases[] = {
      {"2026-03-02T09:29:00+08:00", "HK", "", "pre_open", "港股 开盘前 (未开盘)"},
      {"2026-03-02T09:30:00+08:00", "HK", "", "open", "港股 盘中 (上午, 未收盘)"},
      {"2026-03-02T11:59:59+08:00", "HK", "", "open", "港股 盘中 (上午, 未收盘)"},
      {"2026-03-02T12:00:00+08:00", "HK", "", "lunch", "港股 午间休市 (未收盘, 13:00 复牌)"},
      {"2026-03-02T13:00:00+08:00", "HK", "", "open", "港股 盘中 (下午, 未收盘)"},
      {"2026-03-02T15:59:00+08:00", "", "00700.HK", "open", "港股 盘中 (下午, 未收盘)"},
      {"2026-03-02T16:00:00+08:00", "HK", "", "closed", "港股 已收盘"},
      {"2026-03-03T10:00:00+08:00", "HK", "", "holiday", "港股 非交易日 (休市)"},
      // after the `to` bound the day is not confirmed, although it is listed
      {"2026-03-09T10:00:00+08:00", "HK", "", "unknown", "港股 交易日历未就绪, 不能判断时段"},
      // New York time from the zone database: 09:30 EST in March, 09:30 EDT in July
      {"2026-03-02T09:30:00-05:00", "US", "", "open", "美股 盘中 (未收盘)"},
      {"2026-03-02T09:29:00-05:00", "US", "", "pre_open", "美股 开盘前 (未开盘)"},
      {"2026-07-01T13:30:00Z", "us", "", "open", "美股 盘中 (未收盘)"},
      {"2026-07-01T13:29:00Z", "US", "", "pre_open", "美股 开盘前 (未开盘)"},
      // a Beijing evening is the New York morning of the same date
      {"2026-03-02T22:45:00+08:00", "", "AAPL.US", "open", "美股 盘中 (未收盘)"},
      // Taiwan: a TPEx code is judged by TPEX even when the market is given as TW
      {"2026-03-03T10:00:00+08:00", "TW", "2330.TW", "open", "台股 盘中 (未收盘)"},
      {"2026-03-03T10:00:00+08:00", "TW", "6488.TWO", "holiday", "台股 非交易日 (休市)"},
      {"2026-03-03T10:00:00+08:00", "TWO", "6488.two", "holiday", "台股 非交易日 (休市)"},
      {"2026-03-02T13:30:00+08:00", "", "6488.TWO", "closed", "台股 已收盘"},
      // no KRX calendar at all
      {"2026-03-02T10:00:00+08:00", "KR", "", "unknown", "韩股 交易日历未就绪, 不能判断时段"},
  };
  // The trace names the case, since the same instant appears in several rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " " + c.market + " " + c.code);
    Json s = market_session(at(c.now), c.market, c.code);
    EXPECT_EQ(s["code"], c.session);
    EXPECT_EQ(s["label"], c.label);
    // assumed is true exactly when the session could not be judged.
    EXPECT_EQ(s["assumed"], std::string(c.session) == "unknown");
  }
  // A .TWO code is judged by TPEX but still reported under the market TW.
  EXPECT_EQ(market_session(at("2026-03-02T10:00:00+08:00"), "", "6488.TWO")["market"], "TW");
}

// is_trading_day only says yes for days inside an exchange's covered range that are listed as
// open.
TEST_F(CalendarTest, TradingDaysAndNextDay) {
  set_calendar_for_tests(fixture());
  EXPECT_TRUE(is_trading_day(date("2026-03-02"), "HK"));
  EXPECT_FALSE(is_trading_day(date("2026-03-03"), "HK"));
  EXPECT_FALSE(is_trading_day(date("2026-03-09"), "HK"));  // listed, but after `to`
  EXPECT_TRUE(confirmed_trading_day(date("2026-03-03"), "", "2330.TW"));
  EXPECT_FALSE(is_trading_day(date("2026-03-03"), "", "6488.TWO"));
  EXPECT_FALSE(is_trading_day(date("2026-03-02"), "KR"));
  // nullopt means the business date from the clock, here 2026-03-02, a listed SEHK day.
  EXPECT_TRUE(is_trading_day(std::nullopt, "HK"));  // business today, 2026-03-02

  // 2026-03-03 is skipped because SEHK does not list it.
  EXPECT_EQ(next_trading_day(date("2026-03-02"), "HK"), date("2026-03-04"));
  // the open days answer even beyond the coverage bounds
  EXPECT_EQ(next_trading_day(date("2026-03-06"), "HK"), date("2026-03-09"));
  // The market comes from the code when none is given: 00700.HK is SEHK.
  EXPECT_EQ(next_trading_day(std::nullopt, "", "00700.HK"), date("2026-03-04"));

  // 2026-03-09 has no listed day after it and is past coverage, so the error names the date, the
  // exchange and its bounds.
  try {
    next_trading_day(date("2026-03-09"), "HK");
    ADD_FAILURE() << "expected an error";
  } catch (const CalendarError& e) {
    EXPECT_STREQ(e.what(), "交易日历未覆盖 2026-03-09 之后 (SEHK 2026-03-01~2026-03-06)");
  }
  // With no calendar for the exchange the lookup cannot proceed at all.
  try {
    next_trading_day(date("2026-03-02"), "KR");
    ADD_FAILURE() << "expected an error";
  } catch (const CalendarError& e) {
    EXPECT_STREQ(e.what(), "交易日历未加载 (KRX), 不能推下一日");
  }
}

// None of these codes maps to a market with a calendar: empty, a bare ticker, a mainland code and
// an unknown index.
TEST_F(CalendarTest, QuestionsWithoutAMarketAreRefused) {
  set_calendar_for_tests(fixture());
  for (const char* code : {"", "AAPL", "600519.SH", "FOO.INDX"}) {
    SCOPED_TRACE(code);
    try {
      market_session(std::nullopt, "", code);
      ADD_FAILURE() << "expected an error";
    } catch (const CalendarError& e) {
      EXPECT_STREQ(e.what(), "market_session / is_trading_day 必须带 market 或可识别的 code");
    }
    EXPECT_THROW(is_trading_day(std::nullopt, "", code), CalendarError);
  }
  // An explicit CN market is refused with an error, whereas KR answers unknown.
  EXPECT_THROW(is_trading_day(std::nullopt, "CN"), CalendarError);
}

// At 12:30 Beijing time Hong Kong is at lunch; New York is 23:30 on Sunday 2026-03-01, not listed,
// so holiday; Taipei is open; Korea has no calendar.
TEST_F(CalendarTest, AllSessionsLine) {
  set_calendar_for_tests(fixture());
  EXPECT_EQ(format_all_sessions(at("2026-03-02T12:30:00+08:00")),
            "港股 午间休市 (未收盘, 13:00 复牌) / 美股 非交易日 (休市) / 台股 盘中 (未收盘) / "
            "韩股 交易日历未就绪, 不能判断时段");
}

// Here the backend refuses connections and no calendar is injected.
TEST_F(CalendarTest, WithoutCalendarNothingIsATradingDay) {
  // cloud down, no cache file: every question tries and answers "unknown"
  EXPECT_FALSE(refresh_now());
  Json s = market_session(at("2026-03-02T10:00:00+08:00"), "HK");
  EXPECT_EQ(s["code"], "unknown");
  EXPECT_EQ(s["assumed"], true);
  EXPECT_FALSE(is_trading_day(date("2026-03-02"), "HK"));
  // A failed fetch leaves no cache file behind.
  EXPECT_FALSE(fs::exists(paths::trade_calendar_path()));
}

// Counts only calendar requests among everything the stub has logged.
size_t calendar_calls(const test::CloudStub& stub) {
  size_t n = 0;
  for (const auto& r : stub.requests())
    if (r["path"] == "/api/trade/calendar") ++n;
  return n;
}

// The first question fetches one request per exchange, six in all.
TEST_F(CalendarTest, FetchesStoresAndPacesAttempts) {
  test::CloudStub stub;
  set_backend_url(stub.url() + "/");

  // start-up fetch: six exchanges over the window, no log-in header, file written
  ASSERT_TRUE(refresh_now());
  Json reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 6u);
  // The window here runs 180 days before and 90 days after the business date 2026-03-02.
  EXPECT_EQ(reqs[0]["query"], "exchange=SEHK&from=2025-09-03&to=2026-05-31");
  EXPECT_EQ(reqs[5]["query"], "exchange=TPEX&from=2025-09-03&to=2026-05-31");
  EXPECT_FALSE(reqs[0]["headers"].contains("Authorization"));
  EXPECT_TRUE(is_trading_day(date("2026-03-02"), "US"));
  EXPECT_FALSE(is_trading_day(date("2026-03-07"), "US"));  // a Saturday
  // Six calls still: the questions above were answered from memory.
  EXPECT_EQ(calendar_calls(stub), 6u);                     // fresh: answered from memory

  JsonFile file = read_json_file(paths::trade_calendar_path());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value["by_exchange"].size(), 6u);
  const Json& days = file.value["by_exchange"]["SEHK"]["open_days"];
  // The stored open days are kept in sorted order.
  EXPECT_TRUE(std::is_sorted(days.begin(), days.end()));
  EXPECT_EQ(file.value["by_exchange"]["SEHK"]["from"], "2025-09-03");

  // 12 hours later the cloud fails: one attempt, then the stale calendar is used for 600 s
  stub.set_failures(Json::array({{{"prefix", "/api/trade/calendar"}, {"status", 500}}}));
  // Twelve hours makes the calendar stale, so the next question refetches all six exchanges (6 + 6
  // = 12); every fetch fails, yet the stale calendar still answers.
  advance(std::chrono::hours(12));
  EXPECT_TRUE(is_trading_day(date("2026-03-02"), "HK"));
  EXPECT_EQ(calendar_calls(stub), 12u);
  // 599 s after the failed attempt no new fetch is made.
  advance(std::chrono::seconds(599));
  EXPECT_TRUE(is_trading_day(date("2026-03-02"), "HK"));
  EXPECT_EQ(calendar_calls(stub), 12u);
  // At 601 s the pause has ended and all six are tried again, 18 calls in total.
  advance(std::chrono::seconds(2));
  EXPECT_TRUE(is_trading_day(date("2026-03-02"), "HK"));
  EXPECT_EQ(calendar_calls(stub), 18u);

  // a new process without memory: the file, still fresh by its own stamp, answers alone
  reset_calendar_for_tests();
  now_ = at("2026-03-02T11:00:00+08:00");
  EXPECT_TRUE(is_trading_day(date("2026-03-02"), "HK"));
  EXPECT_EQ(calendar_calls(stub), 18u);
}

// Without any calendar to fall back on, failures are not paced: each question retries all six
// exchanges, so two questions make 12 calls.
TEST_F(CalendarTest, NoCacheMeansNoPause) {
  test::CloudStub stub;
  set_backend_url(stub.url());
  stub.set_failures(Json::array({{{"prefix", "/api/trade/calendar"}, {"status", 503}}}));
  EXPECT_FALSE(is_trading_day(date("2026-03-02"), "HK"));
  EXPECT_FALSE(is_trading_day(date("2026-03-02"), "HK"));
  EXPECT_EQ(calendar_calls(stub), 12u);
}

TEST_F(CalendarTest, AnswersWithoutOpenDaysKeepTheOldCalendar) {
  test::CloudStub stub;
  set_backend_url(stub.url());
  // The second argument makes the injected calendar stale at once, so refresh_now really fetches.
  set_calendar_for_tests(fixture(), 0);  // stale
  stub.set_failures(Json::array({
      {{"prefix", "/api/trade/calendar"}, {"status", 200}, {"body", R"({"code":0,"data":{"open_days":[]}})"}},
  }));
  // An answer with an empty open_days list counts as a failed refresh and does not replace the
  // stored calendar.
  EXPECT_FALSE(refresh_now());  // nothing usable: the old calendar stays
  EXPECT_EQ(market_session(at("2026-03-02T10:00:00+08:00"), "HK")["code"], "open");
}

// An unreadable cache file is moved aside with its content intact under a .damaged name, and a
// fresh fetch writes a readable file in its place.
TEST_F(CalendarTest, DamagedCacheFileIsKeptAside) {
  const auto path = paths::trade_calendar_path();
  ASSERT_TRUE(write_text_file(path, "{not json").ok());
  test::CloudStub stub;
  set_backend_url(stub.url());
  EXPECT_TRUE(is_trading_day(date("2026-03-02"), "HK"));  // the file is unreadable: fetched
  EXPECT_TRUE(read_json_file(path).ok());
  EXPECT_EQ(read_file(fs::path(path.string() + ".damaged")).value_or(""), "{not json");
}

}  // namespace
}  // namespace kovra::cloud
