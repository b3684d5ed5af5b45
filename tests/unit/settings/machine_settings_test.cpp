/*
 * Unit tests for the machine settings module: merging stored settings with defaults, checking and
 * rounding the simulated starting cash, applying a partial update, and reading the cash and file
 * damage from the settings file under a temporary HOME. They also cover version parsing and
 * ASCII-only event JSON from the release module. The table-driven cases print their input on
 * failure.
 */
#include "core/files.h"
#include "core/paths.h"
#include "settings/machine_settings.h"
#include "settings/release.h"
#include "support/harness.h"
#include "workspace/tag_dictionary.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra {
namespace {

using namespace settings;

Json parse(const char* text) { return Json::parse(text); }

// Points HOME at a fresh directory for the life of the guard.
struct TempHome {
  test::TempDir dir;
  // Captured before the constructor overrides HOME so the destructor can restore it; an unset HOME
  // comes back as an empty string, not unset.
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  TempHome() { ::setenv("HOME", dir.path().c_str(), 1); }
  ~TempHome() { ::setenv("HOME", old.c_str(), 1); }
};

TEST(MachineSettings, MergeWithDefaults) {
  struct Case {
    const char* stored;
    const char* section;
    const char* expected;
  } cases[] = {
      // one level deep: saved values win, extra keys of a section survive
      {R"({"trade": {"simInitialCash": 50000, "extra": 1}})", "trade",
       R"({"aiOrderMode": "advise", "repoReminder": false, "simInitialCash": 50000, "extra": 1})"},
      // a saved value that is not an object replaces the default section
      {R"({"notification": 3})", "notification", "3"},
      {R"({"dataSource": {"qmtMode": "x", "qmtAccountId": 1, "qmtHttpToken": "t", "qmtHttpUrl": "u",
                          "miniQmtDir": "d", "keep": true}})",
       "dataSource", R"({"keep": true})"},
      {R"({"trade": {"aiOrderMode": "anything"}})", "trade",
       R"({"aiOrderMode": "anything", "repoReminder": false, "simInitialCash": 1000000})"},
  };
  // Each case merges its stored text and compares only the named section with the expected JSON.
  for (const auto& c : cases) {
    Json merged = merge_with_defaults(parse(c.stored));
    EXPECT_EQ(merged[c.section], parse(c.expected)) << c.stored;
  }
  // Unknown top-level keys are dropped, and the output key order is checked too: it does not
  // follow the order in the stored text.
  Json merged = merge_with_defaults(parse(R"({"unknown": 1, "trade": {}, "dataSource": {}})"));
  EXPECT_FALSE(merged.contains("unknown"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : merged.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dataSource", "notification", "trade", "tagDictionary"}));
  EXPECT_EQ(merged["tagDictionary"], workspace::default_tag_dictionary());
}

TEST(MachineSettings, SimInitialCashRangeAndConversion) {
  struct Case {
    const char* value;
    std::optional<double> expected;  // nullopt: refused
    bool range_message;
  } cases[] = {
      {"9999.99", std::nullopt, true},
      {"10000", 10000, false},
      {"10000000", 10000000, false},
      {"10000000.001", std::nullopt, true},
      {"50000.126", 50000.13, false},
      {R"(" 20000 ")", 20000, false},
      {R"("abc")", std::nullopt, false},
      {R"("")", std::nullopt, false},
      {"null", std::nullopt, false},
      {"true", std::nullopt, false},
      {"[50000]", std::nullopt, false},
      // text that converts to NaN passes both comparisons and would corrupt the file
      {R"("nan")", std::nullopt, true},
      {R"("inf")", std::nullopt, true},
  };
  // A refused value is checked for which message it gets: only out-of-range numbers, nan and inf
  // get the range message, and wrong types get some other non-empty error.
  for (const auto& c : cases) {
    CashCheck check = normalize_sim_initial_cash(parse(c.value));
    // Accepted values are rounded to cents (50000.126 becomes 50000.13), and text with spaces
    // around a number is accepted.
    EXPECT_EQ(check.value, c.expected) << c.value;
    if (!c.expected) {
      EXPECT_FALSE(check.error.empty()) << c.value;
      EXPECT_EQ(check.error == kSimCashRangeMessage, c.range_message) << c.value << " -> " << check.error;
    }
  }
}

TEST(MachineSettings, UpdateMergesSectionsAndSanitisesDictionary) {
  // The starting state is the merged defaults with repoReminder true and one extra dataSource key.
  Json current = merge_with_defaults(parse(R"({"trade": {"repoReminder": true}, "dataSource": {"a": 1}})"));
  auto refused = apply_update(current, parse(R"({
      "trade": {"simInitialCash": 123456.789, "aiOrderMode": "auto"},
      "dataSource": {"b": 2, "miniQmtDir": "x"},
      "notification": "not an object",
      "tagDictionary": ["a list"],
      "unknown": 1})"));
  // apply_update returns an empty optional when it accepts the update, else the refusal message.
  ASSERT_FALSE(refused);
  // 123456.789 is rounded to 123456.79, and repoReminder true survives because trade is merged one
  // level deep.
  EXPECT_EQ(current["trade"], parse(R"({"aiOrderMode": "auto", "repoReminder": true, "simInitialCash": 123456.79})"));
  // miniQmtDir is dropped here, as it was in the merge cases.
  EXPECT_EQ(current["dataSource"], parse(R"({"a": 1, "b": 2})"));
  // A non-object notification keeps the default section, whereas merge_with_defaults lets a
  // non-object replace it.
  EXPECT_EQ(current["notification"], parse(R"({"archivistReviewMode": false})"));
  EXPECT_EQ(current["tagDictionary"], workspace::default_tag_dictionary());
  EXPECT_FALSE(current.contains("unknown"));

  Json before = current;
  // The dataSource change is valid but is still not applied, because the cash in the same update
  // is refused.
  auto bad = apply_update(current, parse(R"({"trade": {"simInitialCash": 5}, "dataSource": {"c": 3}})"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, kSimCashRangeMessage);
  EXPECT_EQ(current, before);  // a refused save changes nothing
}

TEST(MachineSettings, SimInitialCashReadsTheFile) {
  TempHome home;
  // With no file yet, the default of 1000000 is read.
  EXPECT_EQ(sim_initial_cash(), 1000000);
  ASSERT_TRUE(write_text_file(paths::settings_path(), R"({"trade": {"simInitialCash": 250000.5}})").ok());
  EXPECT_EQ(sim_initial_cash(), 250000.5);
  ASSERT_TRUE(write_text_file(paths::settings_path(), R"({"trade": {"simInitialCash": "oops"}})").ok());
  // A non-numeric saved value falls back to the default instead of failing.
  EXPECT_EQ(sim_initial_cash(), 1000000);
  // damage is told apart from an empty or missing file
  EXPECT_FALSE(settings_file_damage());
  // Truncated JSON and a non-object top level count as damage; a file of whitespace only does not.
  ASSERT_TRUE(write_text_file(paths::settings_path(), "{\"trade\": ").ok());
  EXPECT_TRUE(settings_file_damage());
  ASSERT_TRUE(write_text_file(paths::settings_path(), "[1]").ok());
  EXPECT_TRUE(settings_file_damage());
  ASSERT_TRUE(write_text_file(paths::settings_path(), "  \n").ok());
  EXPECT_FALSE(settings_file_damage());
}

TEST(Release, ParseVersion) {
  using V = std::array<long long, 3>;
  struct Case {
    const char* text;
    V expected;
  } cases[] = {
      {"1.10.0", {1, 10, 0}}, {"1.9.9", {1, 9, 9}},   {"1.8.7-beta", {1, 8, 7}}, {"1.8.7+build.5", {1, 8, 7}},
      {"2", {2, 0, 0}},       {"1.2.3.4", {1, 2, 3}}, {"v1.2.3", {0, 0, 0}},     {"", {0, 0, 0}},
      {"1..2", {0, 0, 0}},    {"1.x.2", {0, 0, 0}},   {"1.2-rc.x", {1, 2, 0}},
  };
  // A leading "v", an empty part or a non-numeric part before the suffix gives all zeros; text
  // after "-" or "+" is cut off first, so "1.2-rc.x" gives 1,2,0; parts past the third are
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(parse_ver(c.text), c.expected) << c.text;
  // Parts compare as numbers, so 10 beats 9, which a text comparison would get wrong.
  EXPECT_GT(parse_ver("1.10.0"), parse_ver("1.9.9"));
  EXPECT_EQ(parse_ver("1.8.7-beta"), parse_ver("1.8.7"));
}

TEST(Release, EventJsonEscapesNonAscii) {
  Json v = {{"msg", "校验"}, {"n", 5}, {"p", 12.5}, {"list", {1, "a"}}};
  EXPECT_EQ(ascii_event_json(v), R"({"msg": "\u6821\u9a8c", "n": 5, "p": 12.5, "list": [1, "a"]})");
}

}  // namespace
}  // namespace kovra
