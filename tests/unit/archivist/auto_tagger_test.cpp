/*
 * Tests the automatic stock tagger. extract_tags pulls a tags array out of free model text.
 * run_tag_cycle walks the stock projects of both modes, asks the scripted gateway only about
 * projects not yet tagged, and writes the filtered tags into each project's _project.json.
 * start_auto_tagger repeats such cycles on a background thread. The fixture exports
 * KOVRA_AUTH_TOKEN so the tagger has a credential for the gateway.
 */
#include "archivist/auto_tagger.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace kovra::archivist {
namespace {

using namespace std::chrono_literals;

// The cases cover five inputs. A fenced object followed by prose keeps only its string tags, so 3
// is dropped. An object inside prose is still found. Text with no JSON, a tags value that is not
// an array, and empty text all give an empty array.
TEST(ExtractTags, ToleratesFencesAndProse) {
  struct Case {
    const char* text;
    Json tags;
  };
  const Case cases[] = {
      {"```json\n{\"tags\": [\"高股息\", 3]}\n```\n以上是结果", Json::array({"高股息"})},
      {"结果: {\"tags\": [\"成长\"]} 完毕", Json::array({"成长"})},
      {"没有", Json::array()},
      {"{\"tags\": \"成长\"}", Json::array()},
      {"", Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_tags(c.text), c.tags) << c.text;
}

class AutoTaggerTest : public test::ArchivistTest {
 protected:
  void SetUp() override {
    ArchivistTest::SetUp();
    ::setenv("KOVRA_AUTH_TOKEN", test::token_for("u1", "live").c_str(), 1);
  }
  // Wraps a JSON array literal as the text of one scripted model answer, in the shape extract_tags
  // reads.
  static Json tag_answer(const std::string& tags_json) {
    return Json{{"text", "{\"tags\": " + tags_json + "}"}};
  }
  fs::path stock(const std::string& mode, const std::string& dir) { return projects("u1", mode) / "stocks" / dir; }
  Json meta(const std::string& mode, const std::string& dir) {
    return Json::parse(read(stock(mode, dir) / "_project.json"));
  }
  // All three pauses are zero so a test cycle runs without sleeping.
  TaggerTiming quick_{.first_delay = 0ms, .cycle_pause = 0ms, .project_pause = 0ms};
};

TEST_F(AutoTaggerTest, TagsUntaggedStocksInBothModesWithDictionaryTagsOnly) {
  // Of these five projects, three need tags. The first has an empty tags list. NVDA has no
  // _project.json at all. The sim project has only a note. AAPL already has a tag, and MSFT
  // carries auto_tagged_at, so both are skipped.
  write_raw(stock("live", "00700.HK-腾讯控股") / "个股观察.md", "# 腾讯\n高分红");
  write_raw(stock("live", "00700.HK-腾讯控股") / "_project.json", R"({"name": "腾讯控股", "tags": []})");
  write_raw(stock("live", "NVDA") / "交易计划.md", "计划");
  write_raw(stock("live", "AAPL.US-苹果") / "_project.json", R"({"tags": ["核心仓"]})");
  write_raw(stock("live", "MSFT.US-微软") / "_project.json", R"({"tags": [], "auto_tagged_at": "2026-01-01T00:00:00+08:00"})");
  write_raw(stock("sim", "9988.HK-阿里巴巴") / "a.md", "x");
  // "高分红" appears in the answers but is not kept. The first answer becomes ["高股息", "长线"] and the
  // second becomes an empty list.
  script("auto_tag", Json::array({tag_answer(R"(["高股息", "高分红", "长线"])"),
                                  tag_answer(R"(["高分红"])"), tag_answer(R"(["波段"])")}));

  // The count of 3 includes the project whose filtered tags came out empty.
  EXPECT_EQ(run_tag_cycle(gateway(), {}, quick_), 3);
  auto calls = gateway_calls("auto_tag");
  ASSERT_EQ(calls.size(), 3u);  // the tagged stocks were not asked about
  for (size_t i = 0; i < calls.size(); ++i) {
    Json body = Json::parse(calls[i]["body"].get<std::string>());
    // Every tagging request disables thinking through this header and uses a session id under
    // autotag:stocks/.
    EXPECT_EQ(calls[i]["headers"]["X-Kovra-Thinking"], "disabled");
    EXPECT_TRUE(body["session_id"].get<std::string>().starts_with("autotag:stocks/"));
  }
  // Listing order decides which answer each live project got; check by content instead.
  Json tencent = meta("live", "00700.HK-腾讯控股");
  Json nvda = meta("live", "NVDA");
  // A set is used because the listing order decides which live project received which answer.
  std::set<Json> live_tags{tencent["tags"], nvda["tags"]};
  EXPECT_EQ(live_tags, (std::set<Json>{Json::array({"高股息", "长线"}), Json::array()}));
  EXPECT_EQ(tencent["name"], "腾讯控股");
  // NVDA had no metadata, so its new file holds only the three keys the tagger writes.
  EXPECT_EQ(nvda.size(), 3u);  // tags, auto_tagged_at, updated_at only
  EXPECT_TRUE(nvda.contains("auto_tagged_at"));
  EXPECT_EQ(meta("sim", "9988.HK-阿里巴巴")["tags"], Json::array({"波段"}));

  // Converged: nothing is asked again, even the project stored with no tags.
  EXPECT_EQ(run_tag_cycle(gateway(), {}, quick_), 0);
  EXPECT_EQ(gateway_calls("auto_tag").size(), 3u);
}

TEST_F(AutoTaggerTest, AFailedCallStaysUntaggedAndADamagedFileIsLeftAlone) {
  write_raw(stock("live", "AAPL.US-苹果") / "观察.md", "x");
  write_raw(stock("live", "BAD") / "_project.json", "{broken");
  // Only one answer is scripted, a 500, and it goes to AAPL. The damaged BAD project is never
  // asked about.
  script("auto_tag", Json::array({Json{{"status", 500}, {"body", "down"}}}));
  EXPECT_EQ(run_tag_cycle(gateway(), {}, quick_), 0);
  EXPECT_FALSE(fs::exists(stock("live", "AAPL.US-苹果") / "_project.json"));
  EXPECT_EQ(read(stock("live", "BAD") / "_project.json"), "{broken");
  // The damaged BAD project is left out of the untagged list, while the failed AAPL stays in it
  // for a later cycle.
  EXPECT_EQ(list_untagged_stocks("u1", "live"), std::vector<std::string>{"stocks/AAPL.US-苹果"});
  // A key that climbs out of stocks/ is rejected with a reason before any gateway call.
  EXPECT_EQ((*auto_tag_project("u1", "live", "stocks/../..", gateway(), "t"))["reason"],
            "not a stock project or folder missing");
}

// Writes seven files: five .md notes, one note starting with an underscore, and one .txt file. The
// test then checks which four files reach the prompt and in what order.
TEST_F(AutoTaggerTest, SendsTheLabelAndTheRankedFiles) {
  const fs::path dir = stock("live", "00700.HK-腾讯控股");
  for (const char* f : {"a.md", "b.md", "个股观察.md", "交易计划.md", "c.md", "_x.md", "d.txt"})
    write_raw(dir / f, std::string(f) + std::string(3100, 'z'));
  script("auto_tag", Json::array({tag_answer("[]")}));
  ASSERT_TRUE(auto_tag_project("u1", "live", "stocks/00700.HK-腾讯控股", gateway(), "tok").ok());
  Json body = Json::parse(gateway_calls("auto_tag")[0]["body"].get<std::string>());
  const std::string user = body["messages"][1]["content"];
  // The label is derived from the folder name "00700.HK-腾讯控股": the name comes after the dash and
  // the code in parentheses. The trade plan file is ranked first.
  EXPECT_TRUE(user.starts_with("股票: 腾讯控股 (00700.HK)\n以下是这只股票已有的资料:\n===== 交易计划.md =====\n"));
  EXPECT_LT(user.find("===== 交易计划.md"), user.find("===== 个股观察.md"));
  size_t blocks = 0;
  // Counts the marker occurrences, stepping five characters past each one so the same marker is
  // not counted twice.
  for (size_t p = user.find("====="); p != std::string::npos; p = user.find("=====", p + 5)) ++blocks;
  EXPECT_EQ(blocks, 8u);  // four blocks, each with an opening and a closing marker
  // Files whose names start with an underscore never reach the prompt.
  EXPECT_EQ(user.find("_x.md"), std::string::npos);
  // The system message carries the tag dictionary, one category per line.
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("- 投资逻辑: 高股息 / 困境反转"), std::string::npos);
}

TEST_F(AutoTaggerTest, TheThreadRunsCyclesUntilStopped) {
  write_raw(stock("live", "NVDA") / "a.md", "x");
  script("auto_tag", Json::array({tag_answer(R"(["成长"])")}));
  {
    // The inner scope destroys tagger before the result is checked, so the check runs after the
    // thread has ended.
    BackgroundThread tagger =
        start_auto_tagger(gateway(), {.first_delay = 0ms, .cycle_pause = 50ms, .project_pause = 0ms});
    // Polls for up to 200 × 10 ms, that is two seconds, until the first cycle has written NVDA's
    // metadata.
    for (int i = 0; i < 200 && !fs::exists(stock("live", "NVDA") / "_project.json"); ++i)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(meta("live", "NVDA")["tags"], Json::array({"成长"}));
}

}  // namespace
}  // namespace kovra::archivist
