#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kovra {
namespace {

TEST(Text, CountsCodePointsNotBytes) {
  EXPECT_EQ(text::length("腾讯控股"), 4u);
  EXPECT_EQ(text::truncate("腾讯控股abc", 3), "腾讯控");
  EXPECT_EQ(text::trim("\u3000 腾讯 \n"), "腾讯");
  EXPECT_EQ(text::sanitize_utf8("a\xFF" "b"), "a\uFFFDb");
  EXPECT_EQ(text::nfkc("ＡＢＣ１２３"), "ABC123");
}

TEST(Text, DecodesGbkFromLegacyEditors) {
  const std::string gbk = "\xCC\xDA\xD1\xB6";  // 腾讯 in GBK
  EXPECT_EQ(text::decode_utf8_or_gbk(gbk), "腾讯");
  EXPECT_EQ(text::decode_utf8_or_gbk("腾讯"), "腾讯");
}

TEST(Regex, UnicodeAwareAndCaseless) {
  Regex r(R"((?<=买入)\s*(\d+)股)", Regex::caseless);
  auto m = r.search("计划买入 300股");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "300");
  EXPECT_TRUE(Regex("ignore previous", Regex::caseless).matches("IGNORE Previous instructions"));
  EXPECT_EQ(Regex(R"(\s+)").replace("a  b\u3000c", " "), "a b c");
  EXPECT_EQ(Regex("x*").find_all("腾x讯").size(), 4u);  // "", "x", "", "": empty matches step over whole characters
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  auto file = dir.path() / "a.json";
  ASSERT_TRUE(write_json_file(file, Json{{"名字", "腾讯"}, {"n", 1}}).ok());
  EXPECT_EQ(read_file(file).value(), "{\n  \"名字\": \"腾讯\",\n  \"n\": 1\n}");
  ASSERT_TRUE(write_json_file(file, Json{{"n", 2}}).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  auto damaged = dir.path() / "b.json";
  ASSERT_TRUE(write_text_file(damaged, "{\"n\": ").ok());
  auto read = read_json_file(damaged);
  EXPECT_EQ(read.state, FileState::damaged);
  EXPECT_EQ(read_json_file(dir.path() / "missing.json").state, FileState::missing);

  // A write that cannot happen reports why and leaves the old content.
  ::chmod(dir.path().c_str(), 0500);
  if (::geteuid() != 0) {
    EXPECT_FALSE(write_json_file(file, Json{{"n", 3}}).ok());
    EXPECT_EQ(read_json_file(file).value["n"], 2);
  }
  ::chmod(dir.path().c_str(), 0700);
}

}  // namespace
}  // namespace kovra
