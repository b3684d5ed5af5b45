// The title writer against the stand-in's gateway, with real session files.
#include "agent/session_store.h"
#include "agent/title_gen.h"
#include "support/harness.h"

#include <gtest/gtest.h>

namespace ag = kovra::agent;
using kovra::Json;
using kovra::test::call;

namespace {
// Each test gets a fresh temporary HOME, so session files are written there, and a stub whose
// scripted model answers have been cleared.
class TitleWriter : public ::testing::Test {
 protected:
  // HOME is set before any session call, so every session file of this test lands in the temporary
  // directory; the reset drops answers an earlier test scripted but never used.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    call("POST", stub_.url() + "/__stub/llm/reset");
  }
  // Queues one answer for requests tagged with the task "title_gen", given either as text or as a
  // status with a body.
  void answer(const Json& a) {
    call("POST", stub_.url() + "/__stub/llm/script", Json{{"task", "title_gen"}, {"answers", {a}}}.dump());
  }
  // Each title handed to the callback is appended to `seen`, so a test can check whether the
  // callback fired and how often.
  std::optional<std::string> run(const std::string& key, std::vector<std::string>* seen) {
    return ag::generate_title("u1", key, "腾讯的止损该怎么设?", stub_.url() + "/api/llm", "jwt",
                              "用户当前在: 持仓", "live", [seen](const std::string& t) { seen->push_back(t); });
  }
  // Dereferences the result of read_session_metadata without a check, so the session must already
  // exist.
  std::string title(const std::string& key) {
    return (*ag::read_session_metadata("u1", key, "live"))["metadata"]["title"];
  }
  kovra::test::TempDir home_;
  kovra::test::CloudStub stub_;
};
}  // namespace

TEST_F(TitleWriter, ReplacesThePlaceholderKeepsAStockPrefixAndCallsBack) {
  // The placeholder carries a "[00700.HK] " prefix; the expected title keeps it in front of the
  // model's text with the 《》 brackets, the trailing 。 and the second line removed.
  ag::ensure_session_with_placeholder("u1", "web:t1", "[00700.HK] 腾讯的止损该怎么设?", "", "live");
  answer({{"text", "《腾讯止损方案》。\n解释"}});
  std::vector<std::string> seen;
  EXPECT_EQ(run("web:t1", &seen), "[00700.HK] 腾讯止损方案");
  EXPECT_EQ(title("web:t1"), "[00700.HK] 腾讯止损方案");
  EXPECT_EQ(seen, (std::vector<std::string>{"[00700.HK] 腾讯止损方案"}));
  EXPECT_EQ((*ag::read_session_metadata("u1", "web:t1", "live"))["metadata"]["title_source"], "ai");

  // If more than one request went to the completions path, the last one is the one checked.
  Json sent;
  for (const auto& r : stub_.requests())
    if (r["path"] == "/api/llm/chat/completions") sent = r;
  EXPECT_EQ(sent["headers"]["X-Kovra-Task"], "title_gen");
  EXPECT_EQ(sent["headers"]["X-Kovra-Thinking"], "disabled");
  Json body = Json::parse(sent["body"].get<std::string>());
  EXPECT_EQ(body["max_tokens"], 60);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["session_id"], "title_gen");
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with("[用户当前在: 持仓]\n[用户问题]\n"));
}

TEST_F(TitleWriter, LeavesTheTitleAloneWhenLockedOrWhenTheGatewayFails) {
  std::vector<std::string> seen;
  ag::ensure_session_with_placeholder("u1", "web:t2", "原来的问题", "", "live");
  // A title renamed with source "user" must survive: generate_title returns no value and does not
  // touch it.
  ag::rename_session("u1", "web:t2", "我的标题", "user", std::nullopt, "live");
  answer({{"text", "AI 标题"}});
  EXPECT_FALSE(run("web:t2", &seen));
  EXPECT_EQ(title("web:t2"), "我的标题");

  ag::ensure_session_with_placeholder("u1", "web:t3", "原来的问题", "", "live");
  // A 500 from the gateway and an answer made only of punctuation both count as failures, and the
  // placeholder stays.
  for (const Json& bad : {Json{{"status", 500}, {"body", "boom"}}, Json{{"text", "。。"}}}) {
    answer(bad);
    EXPECT_FALSE(run("web:t3", &seen));
    EXPECT_EQ(title("web:t3"), "原来的问题");
  }
  EXPECT_TRUE(seen.empty());
}
