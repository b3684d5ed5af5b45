/*
 * Tests for the tag dictionary: filtering tag lists against the allowed set, sanitising a saved
 * dictionary and loading it from the settings file under a per-test HOME. When no saved dictionary
 * is usable, the built-in one applies. Each test gets a fresh home, so the saved settings never
 * leak between tests.
 */
#include "core/files.h"
#include "core/paths.h"
#include "support/harness.h"
#include "workspace/tag_dictionary.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra {
namespace {

using workspace::allowed_tag_set;
using workspace::default_tag_dictionary;
using workspace::load_dictionary;
using workspace::normalize_tags;
using workspace::sanitize_dictionary;

class TagDictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before HOME is redirected so TearDown can put it back; settings_path() then resolves
    // under the temporary home.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }
  void write_settings(const std::string& text) {
    ASSERT_TRUE(write_text_file(paths::settings_path(), text).ok());
  }
  test::TempDir home_;
  std::string old_home_;
};

Json parse(const char* text) { return Json::parse(text); }

TEST_F(TagDictionary, BuiltInAppliesWithoutSavedDictionary) {
  Json tags = normalize_tags(parse(R"(["高股息", "高股票利息"])"));
  EXPECT_EQ(tags, parse(R"(["高股息"])"));
  // The built-in dictionary has four dimensions; the last tag of the fourth pins its content.
  EXPECT_EQ(load_dictionary()["dimensions"].size(), 4u);
  EXPECT_EQ(load_dictionary()["dimensions"][3]["tags"].back(), "已止损");
}

TEST_F(TagDictionary, FilteringTrimsDropsUnknownsAndDuplicates) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"([" 成长 ", "成长", "未知", 5])", R"(["成长"])"},
      {R"(["短线", null, "", "   ", ["长线"], "长线", "短线"])", R"(["短线", "长线"])"},
      {R"("成长")", "[]"},  // not a list
      {R"({"a": "成长"})", "[]"},
      {"null", "[]"},
  };
  // Tags are trimmed, and non-strings, blanks and unknown tags are skipped; duplicates are removed
  // and first-seen order is kept; any input that is not a list gives an empty list.
  for (const auto& c : cases) EXPECT_EQ(normalize_tags(parse(c.input)), parse(c.expected)) << c.input;
}

TEST_F(TagDictionary, SanitisingKeepsValidDimensionsAndFallsBack) {
  const Json builtin = default_tag_dictionary();
  struct Case {
    const char* input;
    Json expected;
  } cases[] = {
      {R"({"dimensions": [{"name": "", "tags": ["a"]}]})", builtin},
      {R"({"dimensions": [{"name": "X", "tags": ["a", " a ", ""]}]})",
       parse(R"({"dimensions": [{"name": "X", "tags": ["a"]}]})")},
      {R"([{"name": "X", "tags": ["a"]}])", builtin},  // a list, not an object
      {R"({"dimensions": {"name": "X"}})", builtin},
      {"null", builtin},
      {R"({"dimensions": []})", builtin},
      // skipped elements: not an object, blank name, tags not a list; an empty dimension stays
      {R"({"dimensions": ["X", {"name": "  ", "tags": ["a"]}, {"name": "Y", "tags": "a"},
                          {"name": " 空 ", "tags": [1, null]}, {"name": 7, "tags": ["b", "b"]}]})",
       parse(R"({"dimensions": [{"name": "空", "tags": []}, {"name": "7", "tags": ["b"]}]})")},
  };
  // Names are trimmed and a numeric name becomes its text; tags within a dimension are trimmed and
  // de-duplicated; one valid dimension, even an empty one, is enough to avoid the fallback.
  for (const auto& c : cases) EXPECT_EQ(sanitize_dictionary(parse(c.input)), c.expected) << c.input;
}

TEST_F(TagDictionary, SavedDictionaryIsReadFromSettingsFile) {
  write_settings(R"({"tagDictionary": {"dimensions": [{"name": "A", "tags": ["x", "共有"]},
                                                     {"name": "B", "tags": ["共有", "y"]}]}})");
  // The allowed set is the union of all dimensions, with a shared tag counted once.
  EXPECT_EQ(allowed_tag_set(), (std::set<std::string>{"x", "y", "共有"}));
  // a tag listed in two dimensions is kept once
  EXPECT_EQ(normalize_tags(parse(R"(["共有", "y", "共有", "高股息"])")), parse(R"(["共有", "y"])"));
  // an explicit dictionary wins over the saved one
  EXPECT_EQ(normalize_tags(parse(R"(["x", "高股息"])"), default_tag_dictionary()), parse(R"(["高股息"])"));
}

TEST_F(TagDictionary, UnusableSettingsFileMeansBuiltIn) {
  // Truncated JSON, a non-object root, a null dictionary and a non-object dictionary behind three
  // leading bytes all fall back to the built-in dictionary.
  for (const char* text : {"{\"tagDictionary\": ", "[1, 2]", "{\"tagDictionary\": null}",
                           "\xEF\xBB\xBF{\"tagDictionary\": 3}"}) {
    write_settings(text);
    EXPECT_EQ(load_dictionary(), default_tag_dictionary()) << text;
  }
  // The same leading bytes before a valid dictionary do not stop it from being read.
  write_settings("\xEF\xBB\xBF{\"tagDictionary\": {\"dimensions\": [{\"name\": \"A\", \"tags\": [\"x\"]}]}}");
  EXPECT_EQ(allowed_tag_set(), (std::set<std::string>{"x"}));
}

}  // namespace
}  // namespace kovra
