/*
 * Tests json_truthy's notion of empty values and the parser's nesting limit, including that an
 * over-deep file reads as damaged.
 */
#include "core/files.h"
#include "core/json.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra {
namespace {

// Only null, false, numeric zero and empty strings, arrays and objects are falsy; "0", " " and [0]
// are truthy.
TEST(JsonTruthy, FalsyValuesAreExactlyTheEmptyOnes) {
  struct Case {
    const char* json;
    bool truthy;
  } cases[] = {
      {"null", false},  {"false", false}, {"0", false},      {"0.0", false},  {"-0.0", false},
      {"\"\"", false},  {"[]", false},    {"{}", false},     {"true", true},  {"1", true},
      {"-1", true},     {"0.5", true},    {"18446744073709551615", true},     {"\" \"", true},
      {"\"0\"", true},  {"\"false\"", true}, {"[0]", true},  {"{\"a\":null}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_truthy(Json::parse(c.json)), c.truthy) << c.json;
}

// Builds depth opening brackets, optional inner text, then the matching closers.
std::string nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJson, RefusesNestingPastTheLimit) {
  // Exactly kMaxJsonDepth levels parse; one more is refused.
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1)));
  // the shape that crashed the server: a deep value followed by another key
  EXPECT_FALSE(parse_json("{\"a\":" + nested(100000) + ",\"b\":1}"));
  // brackets inside strings, escaped quotes included, are text, not nesting
  const std::string text = "\"\\\"" + std::string(2000, '[') + "\"";
  EXPECT_TRUE(parse_json("{\"a\":" + text + ",\"b\":[" + text + "]}"));
}

// Too-deep content is reported as damaged, not as a read error or a crash.
TEST(ParseJson, DeepFileReadsAsDamaged) {
  test::TempDir dir;
  const auto path = dir.path() / "deep.json";
  ASSERT_TRUE(write_text_file(path, "{\"a\":" + nested(100000) + ",\"b\":1}").ok());
  EXPECT_EQ(read_json_file(path).state, FileState::damaged);
}

}  // namespace
}  // namespace kovra
