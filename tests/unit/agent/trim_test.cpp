#include "agent/agent_builder.h"
#include "agent/runtime/trim.h"

#include <gtest/gtest.h>

namespace rt = kovra::agent::runtime;
using kovra::Json;

namespace {
Json msg(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }
}  // namespace

TEST(TokenCounter, FourCharactersPerTokenPlusThreePerMessage) {
  // "user" (4) + 8 characters = 12 -> 3 tokens + 3
  EXPECT_EQ(rt::count_tokens_approximately(Json::array({msg("user", "abcdefgh")})), 6);
  // characters, not bytes: 4 Chinese characters + "user" = 8 -> 2 + 3
  EXPECT_EQ(rt::count_tokens_approximately(Json::array({msg("user", "腾讯控股")})), 5);
}

TEST(Trimmer, KeepsSystemAndNewestMessagesStartingOnAUserMessage) {
  std::string big(400, 'x');  // ~100 tokens each
  Json all = Json::array({msg("system", "S"), msg("user", big), msg("assistant", big), msg("user", big),
                          msg("assistant", big), msg("tool", big)});
  Json kept = rt::trim_messages(all, {250, true, false, true});
  // budget fits the last two whole messages, but they do not begin with a user message
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["role"], "system");

  kept = rt::trim_messages(all, {400, true, false, true});
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[1]["role"], "user");

  // partial: the oldest kept user message keeps its last lines
  Json lines = Json::array({msg("user", "line1\nline2\nline3\n" + std::string(40, 'y')), msg("assistant", "ok")});
  kept = rt::trim_messages(lines, {20, true, true, true});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept[0]["content"].get<std::string>().starts_with("line1"));
  EXPECT_TRUE(kept[0]["content"].get<std::string>().ends_with("yyyy"));
}

TEST(HistoryTrimMiddleware, PutsThePreferencesBlockBackAfterTrimming) {
  const std::string block = "[当前用户交易偏好]\n风格: 稳健\n";
  auto mw = kovra::agent::make_history_trim_middleware(block);
  std::string big(20000, 'x');  // ~5000 tokens each
  Json msgs = Json::array();
  msgs.push_back(msg("user", block + "\n\nfirst question"));
  for (int i = 0; i < 6; ++i) {
    msgs.push_back(msg("assistant", big));
    msgs.push_back(msg("user", "q" + std::to_string(i)));
  }
  rt::ModelRequest req{"", msgs};
  mw(req);
  ASSERT_LT(req.messages.size(), msgs.size());
  EXPECT_EQ(req.messages[0]["role"], "user");
  EXPECT_TRUE(req.messages[0]["content"].get<std::string>().starts_with("[当前用户交易偏好]\n风格: 稳健\n\nq"));

  // list content gets a leading text part; a kept block is not added twice
  rt::ModelRequest parts{"", Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "hi"}}})}}})};
  mw(parts);
  EXPECT_EQ(parts.messages[0]["content"][0]["text"], block + "\n\n");
  rt::ModelRequest again = parts;
  mw(again);
  EXPECT_EQ(again.messages, parts.messages);

  // no user message at all: unchanged
  rt::ModelRequest none{"", Json::array({msg("assistant", "a")})};
  mw(none);
  EXPECT_EQ(none.messages, Json::array({msg("assistant", "a")}));
}

TEST(HistoryTrimMiddleware, FallsBackToTheLastMessagesWhenTrimmingKeepsTooFew) {
  auto mw = kovra::agent::make_history_trim_middleware("");
  std::string huge;  // one user message beyond the budget: only a part of it would be kept
  for (int i = 0; i < 40000; ++i) huge += "line\n";
  Json msgs = Json::array();
  for (int i = 0; i < 8; ++i) msgs.push_back(msg(i % 2 ? "assistant" : "user", std::to_string(i)));
  msgs.push_back(msg("user", huge));
  rt::ModelRequest req{"", msgs};
  mw(req);
  EXPECT_EQ(req.messages.size(), 6u);
  EXPECT_EQ(req.messages[0]["content"], "3");
}
