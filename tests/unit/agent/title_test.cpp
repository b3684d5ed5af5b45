/*
 * Tests the title helpers: clean_title turns a model reply into a short one-line title,
 * title_context_hint and title_messages build the title prompt from the user's current view and
 * question, and keep_stock_prefix carries a bracketed stock code over from the old title.
 */
#include "agent/title_gen.h"

#include <gtest/gtest.h>

namespace ag = kovra::agent;
using kovra::Json;

TEST(TitleCleaning, StripsQuotesMarksAndClosingPunctuationThenCuts) {
  // Only the first line is kept, surrounding quotes and brackets and trailing punctuation are
  // stripped, and the rest is cut to 10 characters; a reply of punctuation alone becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"《腾讯止损方案》。", "腾讯止损方案"},
      {"RSI背离判断\n第二行解释", "RSI背离判断"},
      {"  “体检苹果”  ", "体检苹果"},
      {"【腾讯控股交易方案】", "腾讯控股交易方案"},
      {"'\"quoted\"'", "quoted"},
      {"止损怎么设？！ ", "止损怎么设"},
      {"一二三四五六七八九十一二三四", "一二三四五六七八九十"},
      {"MACD 金叉: ", "MACD 金叉"},
      {"。。。", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ag::clean_title(in), out) << in;
}

TEST(TitleContext, HintFromTheSelectedObjectOrThePage) {
  // Name and key give "name (key)", either one alone is used as is, no selection falls back to the
  // feature's page label, and an unknown feature or null gives "".
  EXPECT_EQ(ag::title_context_hint(Json::parse(R"({"feature":"holdings","selected":{"name":"腾讯控股","key":"00700.HK"}})")),
            "用户当前在看: 腾讯控股 (00700.HK)");
  EXPECT_EQ(ag::title_context_hint(Json::parse(R"({"selected":{"name":"腾讯控股"}})")), "用户当前在看: 腾讯控股");
  EXPECT_EQ(ag::title_context_hint(Json::parse(R"({"selected":{"key":"00700.HK"}})")), "用户当前在看: 00700.HK");
  EXPECT_EQ(ag::title_context_hint(Json::parse(R"({"feature":"trade-plans","selected":null})")), "用户当前在: 交易计划");
  EXPECT_EQ(ag::title_context_hint(Json::parse(R"({"feature":"unknown"})")), "");
  EXPECT_EQ(ag::title_context_hint(nullptr), "");

  // The question is trimmed and cut to 800 characters, and a non-empty hint goes in brackets on
  // the line before it.
  Json m = ag::title_messages("  " + std::string(900, 'a') + "  ", "用户当前在: 持仓");
  EXPECT_EQ(m[1]["content"], "[用户当前在: 持仓]\n[用户问题]\n" + std::string(800, 'a') +
                                 "\n\n请输出标题 (不超过 10 个汉字, 只一行, 无标点结尾):");
  EXPECT_TRUE(ag::title_messages("q", "")[1]["content"].get<std::string>().starts_with("[用户问题]\nq"));
}

TEST(TitleStockPrefix, KeptFromTheOldTitle) {
  // The old title's bracketed code replaces any code in the new title; a code too long to count as
  // a prefix is not carried over.
  EXPECT_EQ(ag::keep_stock_prefix("[00700.HK] 腾讯怎么看", "腾讯止损方案"), "[00700.HK] 腾讯止损方案");
  EXPECT_EQ(ag::keep_stock_prefix("[00700.HK] 腾讯怎么看", "[AAPL.US] 苹果"), "[00700.HK] 苹果");
  EXPECT_EQ(ag::keep_stock_prefix("[00700.HK]", "[AAPL.US]"), "[00700.HK]");
  EXPECT_EQ(ag::keep_stock_prefix("腾讯怎么看", "腾讯止损方案"), "腾讯止损方案");
  EXPECT_EQ(ag::keep_stock_prefix("[TOOLONGCODE12X] a", "b"), "b");
}
