/*
 * Tests two lenient parsers of model output: extract_routing_block, which finds a fenced routing
 * block in an answer and returns a checked record, and repair_json, which turns malformed JSON
 * text into a Json value. Each test walks a table of inputs and compares every result with an
 * expected value. The tables put mendable input (missing closing fence, single quotes, cut-off
 * text) next to input that must yield nothing.
 */
#include "agent/json_repair.h"
#include "agent/routing_block.h"

#include <gtest/gtest.h>

namespace ag = kovra::agent;
using kovra::Json;

namespace {

// One table row; what is printed with each failed expectation so the failing row can be found.
struct RoutingCase {
  const char* what;
  std::string answer;
  // A null expected means no block may be returned; otherwise the whole to_json output must match,
  // so keys left out are checked as strictly as keys present.
  Json expected;  // null: no block
};

}  // namespace

// The cases fix these rules: the fence word is matched case-insensitively after trimming, and only
// as exactly routing; the last block decides, even one that fails the checks; type and name must
// be non-blank strings; empty optional keys are dropped.
TEST(RoutingBlock, ReadsWhatModelsWrite) {
  const std::vector<RoutingCase> cases = {
      {"plain block at the end",
       "腾讯的看法如下...\n```routing\n{\"type\":\"stock\",\"name\":\"00700.HK-腾讯控股\",\"code\":\"00700.HK\","
       "\"reason\":\"讨论腾讯\"}\n```",
       {{"type", "stock"}, {"name", "00700.HK-腾讯控股"}, {"code", "00700.HK"}, {"reason", "讨论腾讯"}}},
      {"text after the block, fence word in capitals with spaces",
       "```  ROUTING \n{\"type\":\"sector\",\"name\":\"半导体\"}\n```\n以上.",
       {{"type", "sector"}, {"name", "半导体"}}},
      {"closing fence missing", "```routing\n{\"type\":\"theme\",\"name\":\"学习均线\"}",
       {{"type", "theme"}, {"name", "学习均线"}}},
      {"single quotes and a trailing comma", "```routing\n{'type': 'strategy', 'name': 'ma_cross',}\n```",
       {{"type", "strategy"}, {"name", "ma_cross"}}},
      {"cut off inside the reason", "```routing\n{\"type\":\"stock\",\"name\":\"AAPL.US-苹果\",\"reason\":\"讨论苹",
       {{"type", "stock"}, {"name", "AAPL.US-苹果"}, {"reason", "讨论苹"}}},
      {"braces inside strings do not end the object",
       "```routing\n{\"type\":\"theme\",\"name\":\"{括号} 和 \\\"引号\\\"\"}\n```",
       {{"type", "theme"}, {"name", "{括号} 和 \"引号\""}}},
      {"the last of several blocks wins",
       "```routing\n{\"type\":\"stock\",\"name\":\"A\"}\n```\n改主意了\n```routing\n{\"type\":\"sector\",\"name\":\"B\"}\n```",
       {{"type", "sector"}, {"name", "B"}}},
      {"values are trimmed, empty optional keys left out",
       "```routing\n{\"type\":\" stock \",\"name\":\" 00700.HK-腾讯控股 \",\"code\":\"  \",\"reason\":\"\"}\n```",
       {{"type", "stock"}, {"name", "00700.HK-腾讯控股"}}},
      {"no name", "```routing\n{\"type\":\"stock\"}\n```", nullptr},
      {"blank type", "```routing\n{\"type\":\"  \",\"name\":\"x\"}\n```", nullptr},
      {"name not a text", "```routing\n{\"type\":\"stock\",\"name\":7}\n```", nullptr},
      {"a later block without name spoils an earlier good one",
       "```routing\n{\"type\":\"stock\",\"name\":\"A\"}\n```\n```routing\n{\"type\":\"stock\"}\n```", nullptr},
      {"fence word longer than routing", "```routings\n{\"type\":\"stock\",\"name\":\"A\"}\n```", nullptr},
      {"fence word routing_x", "```routing_x\n{\"type\":\"stock\",\"name\":\"A\"}\n```", nullptr},
      {"other fences are not routing", "```json\n{\"type\":\"stock\",\"name\":\"A\"}\n```", nullptr},
      {"no object after the fence", "```routing\n没有内容\n```", nullptr},
      {"empty answer", "", nullptr},
  };
  for (const auto& c : cases) {
    auto block = ag::extract_routing_block(c.answer);
    if (c.expected.is_null()) {
      // When a block comes back unexpectedly, its dump goes into the message; when none does, the
      // ternary yields an empty string.
      EXPECT_FALSE(block.has_value()) << c.what << ": " << (block ? block->to_json().dump() : "");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences block.
      ASSERT_TRUE(block.has_value()) << c.what;
      EXPECT_EQ(block->to_json(), c.expected) << c.what;
    }
  }
}

TEST(JsonRepair, ValidJsonUnchangedAndBrokenJsonMended) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {R"({"a":[1,2.5,"x"],"b":{"c":null}})", Json::parse(R"({"a":[1,2.5,"x"],"b":{"c":null}})")},
      {R"({a: 'b', c: True, d: None,})", {{"a", "b"}, {"c", true}, {"d", nullptr}}},
      {R"({"a": [1, 2,, 3,], })", {{"a", {1, 2, 3}}}},
      {R"({"a": "unterminated)", {{"a", "unterminated"}}},
      {R"({"a": {"b": [1, {"c": 2)", {{"a", {{"b", {1, {{"c", 2}}}}}}}},
      {R"({"a": bare words here, "n": -1.5e2})", {{"a", "bare words here"}, {"n", -150.0}}},
      {R"({"k": "\u817e\u8baf \ud83d\ude00"})", {{"k", "腾讯 😀"}}},
      {R"({"key without value")", {{"key without value", nullptr}}},
  };
  for (const auto& [in, out] : cases) {
    auto got = ag::repair_json(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, out) << in;
  }
  // Empty or whitespace-only input yields no value rather than an empty object.
  EXPECT_FALSE(ag::repair_json("").has_value());
  EXPECT_FALSE(ag::repair_json("   \n").has_value());
  // deep nesting stops instead of exhausting the stack
  EXPECT_TRUE(ag::repair_json(std::string(20000, '[')).has_value());
}
