/*
 * Tests stock-mention detection: detect_all reads user text against a code-to-name dictionary and
 * returns Json with "stocks" entries (code, name, hit, source) and "ambiguous" fragments with
 * candidate lists. format_mention_hint and format_ambiguous_hint turn those arrays into text
 * blocks under fixed headings. The StockMentions fixture injects a fixed dictionary and passes an
 * empty cloud URL and token. StockNamesLoading instead checks where the dictionary comes from. It
 * uses a temporary HOME, a pinned clock and a cloud stub.
 */
#include "agent/stock_mentions.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ag = kovra::agent;
namespace test = kovra::test;
using kovra::Json;

namespace {

// Chosen to exercise each rule: one name in two markets, one set of digits under .KO, .KQ, .TW and
// .TWO, the shared prefixes 中国, 恒生 and 华润, a name 中信 that is also a prefix of others, and a
// mainland .SH code.
const std::map<std::string, std::string> kNames = {
    {"00700.HK", "腾讯控股"},     {"00005.HK", "汇丰控股"},       {"00941.HK", "中国移动"},
    {"03988.HK", "中国银行"},     {"02318.HK", "中国平安"},       {"09868.HK", "小鹏汽车"},
    {"XPEV.US", "小鹏汽车"},      {"AAPL.US", "苹果"},            {"BRK.B.US", "伯克希尔哈撒韦-B"},
    {"035420.KO", "NAVER"},       {"005930.KO", "三星电子"},      {"005930.KQ", "三星电子KQ"},
    {"123456.KQ", "甲乙丙"},      {"123456.TW", "甲乙丙台"},      {"654321.TW", "丁戊己"},
    {"654321.TWO", "丁戊己柜"},   {"111111.TWO", "庚辛壬"},       {"2330.TW", "台积电"},
    {"HSI.INDX", "恒生指数"},     {"00011.HK", "恒生银行"},       {"02800.HK", "恒生指数ETF"},
    {"03033.HK", "恒生科技基金"}, {"00006.HK", "中信"},           {"00267.HK", "中信股份"},
    {"00998.HK", "中信银行"},     {"00291.HK", "华润啤酒"},       {"00836.HK", "华润电力"},
    {"01109.HK", "华润置地"},     {"03320.HK", "华润医药"},       {"01193.HK", "华润燃气"},
    {"600519.SH", "贵州茅台"},      {"01209.HK", "华润万象生活"},
    {"EMPTY.US", ""},
};

// Flattens a result to "code/source" strings, e.g. "00700.HK/code", so one vector comparison
// checks order, stock and kind of match.
std::vector<std::string> codes(const Json& result) {
  std::vector<std::string> out;
  for (const auto& s : result["stocks"]) out.push_back(s["code"].get<std::string>() + "/" + s["source"].get<std::string>());
  return out;
}

class StockMentions : public ::testing::Test {
 protected:
  // Injected per test and reset afterwards, so the fixed map never reaches the loading tests,
  // which need the real load path.
  void SetUp() override { ag::set_stock_names_for_tests(kNames); }
  void TearDown() override { ag::reset_stock_names_for_tests(); }
  static Json detect(const std::string& text) { return ag::detect_all(text, "", ""); }
};

}  // namespace

// Expected ranks: .HK 0, .US 1, .TW 2, .TWO 3, .KO 4, .KQ 5, .INDX 6, and 99 for any other suffix,
// no suffix, or a suffix with nothing before it, as in ".HK".
TEST(MarketRank, BySuffixOrder) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"00700.HK", 0}, {"AAPL.US", 1}, {"2330.TW", 2}, {"6488.TWO", 3}, {"005930.KO", 4},
      {"247540.KQ", 5}, {"HSI.INDX", 6}, {"600519.SH", 99}, {"AAPL", 99}, {".HK", 99}};
  for (const auto& [code, rank] : cases) EXPECT_EQ(ag::market_rank(code), rank) << code;
}

TEST_F(StockMentions, CodesInTheText) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Bare digits count only when they stand apart from letters and CJK text. Short Hong Kong digits
  // are padded, so 700 becomes 00700.HK. Six digits are tried as .KO, .KQ, .TW, then .TWO.
  const std::vector<Case> cases = {
      {"00700", {"00700.HK/code"}},
      {"700", {"00700.HK/code"}},
      {"00700怎么看", {}},                    // bare digits glued to Chinese are not a code
      {"看看00700.HK", {"00700.HK/code"}},   // a code with its suffix is
      {"00700,后市?", {"00700.HK/code"}},
      {"(00700)", {"00700.HK/code"}},
      {"00700X", {}},
      {"X00700", {}},
      {"aapl.us,brk.b.us", {"AAPL.US/code", "BRK.B.US/code"}},
      {"005930", {"005930.KO/code"}},
      {"123456", {"123456.KQ/code"}},          // .KO absent: .KQ comes before .TW
      {"654321", {"654321.TW/code"}},          // then .TW before .TWO
      {"111111", {"111111.TWO/code"}},
      {"222222", {}},                          // in no Korean or Taiwanese form
      {"600519.SH", {}},                       // mainland codes never count
      {"600519", {}},
      {"2330.TW", {"2330.TW/code"}},
      {"2330.TWO", {"2330.TW/code"}},          // the sibling board of the same market
      {"2330", {}},                            // 02330.HK is not known: nothing else is guessed
      {"HSI.INDX", {"HSI.INDX/code"}},
      {"００７００", {"00700.HK/code"}},       // full-width digits
      {"00700,700", {"00700.HK/code"}},    // once per code
  };
  for (const auto& c : cases) EXPECT_EQ(codes(detect(c.text)), c.expected) << c.text;
  // The full entry: hit keeps the text as the user typed it.
  EXPECT_EQ(detect("00700")["stocks"][0], Json::parse(R"({"code":"00700.HK","name":"腾讯控股","hit":"00700","source":"code"})"));
}

TEST_F(StockMentions, NamesInTheText) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Names are matched after spaces are removed and full-width forms are folded. A code together
  // with its own name is reported once, as a code match.
  const std::vector<Case> cases = {
      {"腾讯控股还能买吗", {"00700.HK/name"}},
      {"腾 讯　控 股", {"00700.HK/name"}},               // spaces, ideographic space included
      {"ＮＡＶＥＲ最近", {"035420.KO/name"}},            // full-width letters
      {"00700,腾讯控股", {"00700.HK/code"}},             // a code and its own name: once
      {"小鹏汽车", {"09868.HK/name"}},                   // same name in two markets: Hong Kong first
      {"苹果怎么样", {}},                                // names under 3 characters never match alone
      {"恒生指数ETF和恒生指数", {"02800.HK/name", "HSI.INDX/name"}},  // longest name first
  };
  for (const auto& c : cases) EXPECT_EQ(codes(detect(c.text)), c.expected) << c.text;
  // With spaces inside, both name and hit come back as the dictionary name without the spaces.
  Json r = detect("腾 讯控股");
  EXPECT_EQ(r["stocks"][0]["name"], "腾讯控股");
  EXPECT_EQ(r["stocks"][0]["hit"], "腾讯控股");
}

// A leftover fragment that begins several names is listed with its candidates. 中国 begins 中国移动,
// 中国平安 and 中国银行, so it has three.
TEST_F(StockMentions, AmbiguousFragments) {
  auto prefixes = [](const Json& r) {
    std::vector<std::string> out;
    for (const auto& a : r["ambiguous"]) out.push_back(a["prefix"]);
    return out;
  };
  EXPECT_EQ(prefixes(detect("中国的股票")), std::vector<std::string>{"中国"});
  EXPECT_EQ(detect("中国的股票")["ambiguous"][0]["candidates"].size(), 3u);
  // funds and ETFs are left out: two candidates remain
  Json hs = detect("恒生怎么样");
  ASSERT_EQ(prefixes(hs), std::vector<std::string>{"恒生"});
  EXPECT_EQ(hs["ambiguous"][0]["candidates"], Json::parse(R"([{"code":"00011.HK","name":"恒生银行"},{"code":"HSI.INDX","name":"恒生指数"}])"));
  EXPECT_TRUE(prefixes(detect("华润")).empty());       // six candidates: too many to ask
  EXPECT_TRUE(prefixes(detect("中信")).empty());       // a full name itself
  EXPECT_TRUE(prefixes(detect("中国移动")).empty());   // the whole name matched, nothing left over
  EXPECT_TRUE(prefixes(detect("腾讯")).empty());       // one candidate is not ambiguous
}

// The mention line carries "(用户原文: …)" for the 00700 code match. It has none for 中国平安, whose hit
// equals its name.
TEST_F(StockMentions, HintBlocks) {
  Json r = detect("00700,中国平安,还有中国");
  EXPECT_EQ(ag::format_mention_hint(r["stocks"]),
            std::string(ag::kMentionHintHeading) + "\n- 腾讯控股 = 00700.HK (用户原文: 00700)\n- 中国平安 = 02318.HK");
  std::string amb = ag::format_ambiguous_hint(r["ambiguous"]);
  EXPECT_TRUE(amb.starts_with(std::string(ag::kAmbiguousHintHeading) +
                              "\n- \"中国\" 可能是: 中国移动(00941.HK) / 中国平安(02318.HK) / 中国银行(03988.HK)\n"))
      << amb;
  EXPECT_NE(amb.find("\"腾讯控股 (00700.HK)\""), std::string::npos);
  // Empty arrays give empty strings, so a caller can leave an empty hint out.
  EXPECT_EQ(ag::format_mention_hint(Json::array()), "");
  EXPECT_EQ(ag::format_ambiguous_hint(Json::array()), "");
}

// Loading the dictionary: memory, fresh file, cloud, old file, nothing, each for one day.
class StockNamesLoading : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary HOME, restored in TearDown. It also gets an empty in-memory
  // dictionary and a clock pinned to now_. The day-long switch-off can then be passed by advancing
  // now_.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    now_ = kovra::clock::now();
    kovra::clock::set_now_source([this] { return now_; });
    ag::reset_stock_names_for_tests();
  }
  void TearDown() override {
    ag::reset_stock_names_for_tests();
    // The now source captures this, so it is cleared before the fixture is destroyed.
    kovra::clock::set_now_source({});
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  static std::filesystem::path cache() { return kovra::paths::stock_names_cache_path(); }
  // Backdates the file's modification time by age on the filesystem clock. 23 hours counts as
  // fresh and 25 hours as old.
  void write_cache(const Json& names, std::chrono::hours age) {
    std::filesystem::create_directories(cache().parent_path());
    ASSERT_TRUE(kovra::write_json_file(cache(), names).ok());
    std::filesystem::last_write_time(cache(), std::filesystem::file_time_type::clock::now() - age);
  }
  // Counts only requests to the names endpoint; other traffic to the stub is ignored.
  int names_calls() const {
    int n = 0;
    for (const auto& r : stub_.requests())
      if (r.value("path", "") == "/api/trade/stocks/names") ++n;
    return n;
  }
  // Makes the stub answer 500 to any request under the names prefix.
  void fail_names() const { stub_.set_failures(Json::parse(R"([{"prefix":"/api/trade/stocks/names","status":500}])")); }

  test::TempDir home_;
  std::string old_home_;
  kovra::clock::SysTime now_;
  test::CloudStub stub_;
};

// The first call fetches from the cloud and writes the cache file. The second is served from
// memory, so the request count stays at 1.
TEST_F(StockNamesLoading, FromTheCloudIntoTheCacheFileThenFromMemory) {
  Json r = ag::detect_all("腾讯控股", stub_.url(), "tok");
  EXPECT_EQ(codes(r), std::vector<std::string>{"00700.HK/name"});
  EXPECT_EQ(names_calls(), 1);
  auto file = kovra::read_json_file(cache());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value["00700.HK"], "腾讯控股");
  ag::detect_all("腾讯控股", stub_.url(), "tok");
  EXPECT_EQ(names_calls(), 1);
}

TEST_F(StockNamesLoading, FreshFileIsUsedWithoutAsking) {
  // The 23-hour file is used without a request. Its .SH entry is still never reported.
  write_cache({{"99999.HK", "测试股份"}, {"600519.SH", "贵州茅台"}}, std::chrono::hours(23));
  EXPECT_EQ(codes(ag::detect_all("测试股份和贵州茅台", stub_.url(), "tok")), std::vector<std::string>{"99999.HK/name"});
  EXPECT_EQ(names_calls(), 0);
}

// The 25-hour file is stale, so the cloud is asked once. When that request fails, the old file is
// used and left as it was.
TEST_F(StockNamesLoading, OldFileWhenTheCloudFails) {
  write_cache({{"99999.HK", "测试股份"}}, std::chrono::hours(25));
  fail_names();
  EXPECT_EQ(codes(ag::detect_all("测试股份", stub_.url(), "tok")), std::vector<std::string>{"99999.HK/name"});
  EXPECT_EQ(names_calls(), 1);
  EXPECT_EQ(kovra::read_json_file(cache()).value, Json({{"99999.HK", "测试股份"}}));  // not replaced
}

// With no file and a failing cloud, detection finds nothing. No request is made again until the
// pinned clock moves 24 hours on.
TEST_F(StockNamesLoading, NothingAnywhereSwitchesRecognitionOffForADay) {
  fail_names();
  EXPECT_TRUE(ag::detect_all("腾讯控股", stub_.url(), "tok")["stocks"].empty());
  stub_.reset();  // the cloud is back, but nobody asks it again today
  EXPECT_TRUE(ag::detect_all("腾讯控股", stub_.url(), "tok")["stocks"].empty());
  EXPECT_EQ(names_calls(), 0);
  now_ += std::chrono::hours(24);
  EXPECT_EQ(codes(ag::detect_all("腾讯控股", stub_.url(), "tok")), std::vector<std::string>{"00700.HK/name"});
}

// Unparseable cache content is treated like a missing file. With the cloud failing too, nothing is
// found.
TEST_F(StockNamesLoading, DamagedFileCountsAsMissing) {
  std::filesystem::create_directories(cache().parent_path());
  ASSERT_TRUE(kovra::write_text_file(cache(), "{not json").ok());
  fail_names();
  EXPECT_TRUE(ag::detect_all("腾讯控股", stub_.url(), "tok")["stocks"].empty());
}
