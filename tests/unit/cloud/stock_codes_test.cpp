/*
 * Tests the stock-code helpers: normalising user-typed codes, validating the result exactly,
 * telling a code's market and looking up board lots. Each test is a table of inputs checked
 * against expected outputs.
 */
#include "cloud/stock_codes.h"

#include <gtest/gtest.h>

namespace kovra::cloud {
namespace {

// One row: what the user typed, what normalising gives, and whether that result validates.
struct CodeCase {
  const char* input;
  const char* normalized;
  bool valid;  // of the normalised result
};

// Hong Kong numbers are padded to five digits, Taiwan .TW to four; a six-digit HK code and a
// two-digit .TWO code keep their digits and then fail validation, and unrecognised input is
// returned untrimmed except for whitespace-only text.
TEST(StockCodes, NormalizeAndValidate) {
  const CodeCase cases[] = {
      // Hong Kong: prefixes, short forms and padding
      {"hk 700", "00700.HK", true},
      {"HK.700", "00700.HK", true},
      {"HK700", "00700.HK", true},
      {"700", "00700.HK", true},
      {"00700.hk", "00700.HK", true},
      {"0700.HK", "00700.HK", true},
      {"  9988  ", "09988.HK", true},
      {"123456.HK", "123456.HK", false},
      // US: share classes, bare tickers stay as typed
      {"brk-b.us", "BRK.B.US", true},
      {"aapl.us", "AAPL.US", true},
      {"aapl", "aapl", false},
      // Korea and Taiwan
      {"005930.ko", "005930.KO", true},
      {"035720.KQ", "035720.KQ", true},
      {"05930.KO", "05930.KO", false},
      {"2330.tw", "2330.TW", true},
      {"660.TW", "0660.TW", true},
      {"6488.two", "6488.TWO", true},
      {"50.TWO", "50.TWO", false},
      // indices and aliases
      {"hsi", "HSI.INDX", true},
      {"^HSI", "HSI.INDX", true},
      {"spx", "GSPC.INDX", true},
      {"^GSPC", "GSPC.INDX", true},
      {"kosdaq", "KQ11.INDX", true},
      {"twii.indx", "TWII.INDX", true},
      {"S&P", "S&P", false},
      // mainland codes are never recognised or given a suffix
      {"600519", "600519", false},
      {"600519.SH", "600519.SH", false},
      {"000001.sz", "000001.sz", false},
      // empty and junk
      {"", "", false},
      {"   ", "", false},
      {"12", "12", false},
      {"腾讯", "腾讯", false},
  };
  // Validity is checked on the normalised text, not on the raw input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_stock_code(c.input), c.normalized);
    EXPECT_EQ(is_valid_stock_code(normalize_stock_code(c.input)), c.valid);
  }
}

// Validation takes the text as given: a lower-case suffix passes, but leading blanks, a trailing
// newline, a missing suffix or a dash in an index name fail.
TEST(StockCodes, ValidationDoesNotTrimOrAcceptTrailingJunk) {
  EXPECT_TRUE(is_valid_stock_code("00700.hk"));
  EXPECT_FALSE(is_valid_stock_code(" 00700.HK"));
  EXPECT_FALSE(is_valid_stock_code("00700.HK\n"));
  EXPECT_FALSE(is_valid_stock_code("00700"));
  EXPECT_FALSE(is_valid_stock_code("HSI-1.INDX"));
}

// .TWO maps to TW and both .KO and .KQ to KR; indices map by name, an unknown index and mainland
// or bare codes give an empty market.
TEST(StockCodes, MarketOfCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"00700.HK", "HK"}, {"aapl.us", "US"},   {"2330.TW", "TW"},   {"6488.TWO", "TW"},
      {"005930.KO", "KR"}, {"035720.KQ", "KR"}, {"HSI.INDX", "HK"}, {"GSPC.INDX", "US"},
      {"KQ11.INDX", "KR"}, {"TWII.INDX", "TW"}, {"FOO.INDX", ""},   {"600519.SH", ""},
      {"AAPL", ""},        {"", ""},
  };
  for (const auto& [code, market] : cases) EXPECT_EQ(market_from_code(code), market) << code;
}

// Hong Kong lots depend on the code and default to 100 (01234.HK); Taiwan uses 1000, US and Korea
// 1, and an index or a mainland code 100.
TEST(StockCodes, BoardLots) {
  const std::pair<const char*, int> cases[] = {
      {"00700.HK", 100}, {"09626.HK", 20},  {"09618.HK", 50},   {"00005.HK", 400},
      {"00941.HK", 500}, {"00883.HK", 1000}, {"00857.HK", 2000}, {"09961.HK", 250},
      {"01234.HK", 100}, {"2330.TW", 1000}, {"6488.TWO", 1000},  {"AAPL.US", 1},
      {"005930.KO", 1},  {"035720.KQ", 1},  {"HSI.INDX", 100},   {"600519", 100},
  };
  for (const auto& [code, lot] : cases) EXPECT_EQ(lot_size(code), lot) << code;
}

}  // namespace
}  // namespace kovra::cloud
