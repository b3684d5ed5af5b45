/*
 * Tests TurnHooks, which judges each finished chat turn and applies the resulting actions.
 * on_turn_end gathers the existing projects, the files of the hinted project and a tool-call
 * summary, then sends them to the judge. wait_idle lets the test see the outcome. The injected
 * clock drives per-session throttling, skipping of redelivered turns by their anchor, and a
 * circuit breaker kept per user and mode, all without sleeping.
 */
#include "archivist/action_store.h"
#include "archivist/turn_end.h"

#include "fixture.h"

#include <gtest/gtest.h>

namespace kovra::archivist {
namespace {

using test::ArchivistTest;
using namespace std::chrono_literals;

// Builds a sector action with a fixed reason and a confidence of 80. The default act is create.
Json note(const std::string& key, const std::string& file, const std::string& content,
          const std::string& act = "create") {
  return Json{{"action", act}, {"type", "sector"}, {"key", key}, {"file", file},
              {"content", content}, {"reason", "值得记"}, {"confidence", 80}};
}

// Builds the two-message history that on_turn_end receives and from which derive_anchor computes
// the turn's anchor.
Json turn(const std::string& user, const std::string& answer) {
  return Json::array({Json{{"role", "user"}, {"content", user}},
                      Json{{"role", "assistant"}, {"content", answer}}});
}

class TurnEndTest : public ArchivistTest {
 protected:
  // The hooks read time from now_, so a test moves their clock by adding to now_.
  TurnEndTest() : hooks_(TurnHooks::Options{.now = [this] { return now_; }}) {}

  // One turn of session `session`, then waits for its judgement to finish.
  void end_turn(const std::string& session, const std::string& user_msg, const std::string& answer,
                const std::string& project_key = "", const std::string& mode = "live") {
    hooks_.on_turn_end("u1", mode, session, user_msg, answer, gateway(), "tok", turn(user_msg, answer),
                       project_key);
    hooks_.wait_idle();
  }
  size_t judged() { return gateway_calls("archivist_judge").size(); }
  sqlite::Rows rows(const std::string& mode = "live") {
    // Lists up to 50 rows newest first, so index 0 is the most recent action.
    return get_action_store("u1", mode).value()->list_recent(0, 50).value();
  }

  TurnHooks::Clock::time_point now_ = TurnHooks::Clock::time_point{} + 1000h;
  TurnHooks hooks_;
};

TEST_F(TurnEndTest, FilesANewNoteAndUpdatesAnExistingProject) {
  const fs::path dir = projects() / "sectors" / "光伏";
  // The existing project's updated_at should reach the judge's input as its date only.
  write_raw(dir / "_project.json", R"({"type": "sector", "updated_at": "2026-01-05T10:00:00+08:00"})");
  write_raw(dir / "板块研究.md", "# 光伏 - 板块研究\n旧观点\n");
  script("archivist_judge",
         Json::array({judge_answer(Json::array({note("sectors/存储芯片", "板块研究.md", "# 存储芯片\n")})),
                      judge_answer(Json::array({note("sectors/光伏", "板块研究.md", "# 光伏\n新观点\n", "update")}))}));

  end_turn("web:a", "存储芯片怎么看", "龙头是...");
  EXPECT_EQ(read(projects() / "sectors" / "存储芯片" / "板块研究.md"), "# 存储芯片\n");

  // The project_key hint makes the judge's input include that project's own note. The judge's
  // update then replaces the note in full.
  end_turn("web:b", "光伏我改主意了", "好的", "sectors/光伏");
  EXPECT_EQ(read(dir / "板块研究.md"), "# 光伏\n新观点\n");

  // The judge saw the existing projects and the project's own file.
  Json body = Json::parse(gateway_calls("archivist_judge")[1]["body"].get<std::string>());
  const std::string input = body["messages"][1]["content"];
  EXPECT_NE(input.find("- sectors/光伏 (最近更新 2026-01-05)"), std::string::npos) << input;
  EXPECT_NE(input.find("--- 档案: sectors/光伏/板块研究.md ---\n# 光伏 - 板块研究\n旧观点"), std::string::npos);

  auto recorded = rows();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["session_id"], "web:b");
  // before_md keeps the overwritten text for undo, and the row carries the turn's anchor.
  EXPECT_EQ(recorded[0]["before_md"], "# 光伏 - 板块研究\n旧观点\n");
  EXPECT_FALSE(recorded[0]["msg_anchor"].is_null());
}

TEST_F(TurnEndTest, SkipsEmptyTurnsAndThrottlesASession) {
  script("archivist_judge", Json::array({judge_answer(Json::array()), judge_answer(Json::array())}));
  // Three turns are skipped without a judge call: an empty answer, an empty session id, and an
  // empty user token.
  end_turn("web:a", "问题", "");  // the assistant answered nothing
  end_turn("", "问题", "答案");
  hooks_.on_turn_end("u1", "live", "web:a", "问题", "答案", gateway(), "", turn("问题", "答案"));
  EXPECT_EQ(judged(), 0u);

  end_turn("web:a", "问题一", "答案一");
  now_ += 3s;
  // The throttle window counts from the last judged turn. The turn 3 s later is dropped, while the
  // turn 6 s after the judged one is judged, so the window is longer than 3 s and no longer than 6
  // s.
  end_turn("web:a", "问题二", "答案二");  // 3 s later: throttled, whatever its content
  EXPECT_EQ(judged(), 1u);
  now_ += 3s;
  end_turn("web:a", "问题三", "答案三");
  EXPECT_EQ(judged(), 2u);
}

TEST_F(TurnEndTest, TwoTurnsWithTheSameMessageCountAreBothJudged) {
  script("archivist_judge",
         Json::array({judge_answer(Json::array({note("themes/AI", "a.md", "一")})),
                      judge_answer(Json::array({note("themes/AI", "b.md", "二")})),
                      judge_answer(Json::array({note("themes/AI", "c.md", "三")}))}));
  // Both turns have two messages. They are still judged separately because their anchors differ by
  // content.
  end_turn("web:a", "第一问", "第一答");
  now_ += 10s;
  end_turn("web:a", "第二问", "第二答");
  EXPECT_EQ(rows().size(), 2u);
  // The same turn delivered again (a reconnection) is judged once.
  now_ += 10s;
  // The repeated turn is past the throttle window but has the same anchor as the last judged turn,
  // so the third scripted answer is never used.
  end_turn("web:a", "第二问", "第二答");
  EXPECT_EQ(judged(), 2u);
  EXPECT_NE(derive_anchor(turn("第一问", "第一答")), derive_anchor(turn("第二问", "第二答")));
}

TEST_F(TurnEndTest, BreakerOpensAfterThreeFailuresAndClosesAfterTheCooldown) {
  Json failures = Json::array();
  // Four failures are scripted: three to open the breaker and one for the probe after the
  // cool-down.
  for (int i = 0; i < 4; ++i) failures.push_back(Json{{"status", 500}, {"body", "down"}});
  script("archivist_judge", failures);
  for (int i = 0; i < 3; ++i) {
    // Each failing turn uses a new session so that throttling cannot hide a call.
    end_turn("web:" + std::to_string(i), "问", "答");
  }
  EXPECT_TRUE(hooks_.breaker_open("u1", "live"));
  EXPECT_FALSE(hooks_.breaker_open("u1", "sim"));  // one user's mode never pauses the other
  // While the breaker is open, the turn is dropped without calling the gateway, so the count stays
  // at 3.
  end_turn("web:9", "问", "答");
  EXPECT_EQ(judged(), 3u);

  // 301 s covers the cool-down. The next turn reaches the gateway, and its single failure does not
  // reopen the breaker.
  now_ += 301s;
  end_turn("web:10", "问", "答");
  EXPECT_EQ(judged(), 4u);
  EXPECT_FALSE(hooks_.breaker_open("u1", "live"));  // one failure after the cool-down alone
}

TEST_F(TurnEndTest, AJudgeAnswerClimbingOutWritesNothing) {
  // Four escapes are tried: a parent-reference key, an absolute key, a climbing file name and an
  // absolute file name. All are refused, with no row and no folder left behind.
  script("archivist_judge", Json::array({judge_answer(Json::array(
                                {note("sectors/..", "x.md", "x"), note("/tmp", "x.md", "x"),
                                 note("sectors/a", "../../../../escape.md", "x"),
                                 note("sectors/a", "/tmp/escape.md", "x")}))}));
  end_turn("web:a", "问", "答");
  EXPECT_EQ(judged(), 1u);
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(projects() / "sectors"));
  // Checks the place the climbing file name would resolve to under the temporary home.
  EXPECT_FALSE(fs::exists(home_.path() / ".kovra-trade-hk" / "escape.md"));
}

TEST(ToolCallSummary, NamesEndpointsAndToolsOnce) {
  // Both spellings of the quote endpoint collapse into one entry. Unparsable arguments and the
  // non-object entry are ignored, and read_file is named once whether or not it has arguments.
  Json messages = Json::array({
      Json{{"role", "user"}, {"content", "q"}},
      Json{{"role", "assistant"},
           {"tool_calls", Json::array({
                              Json{{"function", {{"name", "kovra_api"}, {"arguments", R"({"endpoint": "/api/trade/quote/"})"}}}},
                              Json{{"name", "kovra_api"}, {"arguments", Json{{"endpoint", "api/trade/quote"}}}},
                              Json{{"function", {{"name", "kovra_api"}, {"arguments", "not json"}}}},
                              Json{{"function", {{"name", "read_file"}, {"arguments", "{}"}}}},
                              "junk",
                              Json{{"function", {{"name", "read_file"}}}},
                          })}},
      Json{{"role", "tool"}, {"content", "r"}},
  });
  EXPECT_EQ(tool_call_summary(messages), "调了 quote; 工具 read_file");
  EXPECT_EQ(tool_call_summary(turn("q", "a")), "");
  // A history with no tool calls, and a null value, both give an empty summary.
  EXPECT_EQ(tool_call_summary(Json()), "");
}

TEST_F(TurnEndTest, ProjectsAndRelatedFilesStayInsideTheRoot) {
  // 36 projects exist, 35 themes and one stock. The list is capped at 30 with stocks first, and
  // the stock's timestamp is shortened to its date.
  for (int i = 0; i < 35; ++i) write_raw(projects() / "themes" / ("t" + std::to_string(i)) / "a.md", "x");
  write_raw(projects() / "stocks" / "AAPL.US-苹果" / "_project.json", R"({"updated_at": "2026-02-03T01:00:00+08:00"})");
  auto listed = list_existing_projects("u1", "live");
  ASSERT_EQ(listed.size(), 30u);
  EXPECT_EQ(listed[0].key, "stocks/AAPL.US-苹果");  // stocks first
  EXPECT_EQ(listed[0].updated_at, "2026-02-03");

  const fs::path dir = projects() / "sectors" / "光伏";
  for (const char* f : {"a.md", "b.MD", "_hidden.md", "c.txt", "d.md", "e.md", "f.md", "g.md"}) write_raw(dir / f, f);
  // Spaces around the key and its slash are tolerated. Five files come back, none of them the
  // hidden note or the .txt file.
  auto files = read_related_files("u1", "live", " sectors / 光伏 ");
  EXPECT_EQ(files.size(), 5u);
  for (const auto& f : files) {
    EXPECT_TRUE(f.path.starts_with("sectors/光伏/")) << f.path;
    EXPECT_EQ(f.path.find("_hidden"), std::string::npos);
    EXPECT_EQ(f.path.find("c.txt"), std::string::npos);
  }
  write_raw(projects().parent_path() / "x" / "secret.md", "secret");
  // Keys that climb out of the root, or that use a category other than the project ones, return
  // nothing rather than outside files.
  EXPECT_TRUE(read_related_files("u1", "live", "sectors/../../x").empty());
  EXPECT_TRUE(read_related_files("u1", "live", "sectors/..").empty());
  EXPECT_TRUE(read_related_files("u1", "live", "other/光伏").empty());
}

}  // namespace
}  // namespace kovra::archivist
