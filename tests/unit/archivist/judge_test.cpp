/*
 * Tests the archivist judge. extract_actions finds the first JSON object in free model text and
 * keeps only well-formed actions, normalised to seven fields. judge_user_input and
 * judge_system_prompt build the user and system messages. call_judge sends both to the gateway
 * with the user's token and parses the answer. The pure functions run without a fixture, and
 * call_judge uses ArchivistTest's scripted gateway.
 */
#include "archivist/judge.h"

#include "fixture.h"

#include <gtest/gtest.h>

namespace kovra::archivist {
namespace {

using test::ArchivistTest;

// The content holds braces inside a JSON string. Extraction must therefore track strings when
// matching braces, or it would cut the object short.
const std::string kAction =
    R"({"action":"create","type":"sector","key":"sectors/光伏","file":"板块研究.md","content":"# 光伏 {见下}\n","reason":"r","confidence":80})";

TEST(ExtractActions, FindsTheFirstObjectInFreeText) {
  struct Case {
    const char* name;
    std::string text;
    size_t actions;
  };
  // The fence tag is matched in any case, only the first object counts, and braces or escaped
  // quotes inside strings do not end the object. An actions value that is not a list, or is
  // absent, gives zero actions rather than an error.
  const Case cases[] = {
      {"fenced empty list", "```json\n{\"actions\": []}\n```", 0},
      {"fence in capitals", "```JSON\n{\"actions\": [" + kAction + "]}\n```", 1},
      {"preface", "好的, 结果如下: {\"actions\": [" + kAction + "]}", 1},
      {"trailing text and a second object", "{\"actions\": [" + kAction + "]} 另外 {\"actions\": []}", 1},
      {"brace and escaped quote inside strings",
       R"({"actions":[{"action":"update","type":"stock","key":"stocks/AAPL.US-苹果","file":"a.md","content":"} \" {","confidence":70}]} tail)",
       1},
      {"actions not a list", R"({"actions": "none"})", 0},
      {"no actions key", R"({"other": 1})", 0},
  };
  for (const auto& c : cases) {
    auto r = extract_actions(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ((*r)["actions"].size(), c.actions) << c.name;
  }
}

TEST(ExtractActions, KeepsOnlyValidActionsWithSevenFields) {
  // Five entries are dropped: an unknown action, an unknown type, a blank key, non-string content,
  // and a non-object. The last entry survives. Its action and key are trimmed, its content is kept
  // as written, its extra field is dropped, and the missing reason and confidence default to ""
  // and 0.
  auto r = extract_actions(R"({"actions":[
    {"action":"merge","type":"sector","key":"sectors/a","file":"a.md","content":"x"},
    {"action":"create","type":"strategy","key":"sectors/a","file":"a.md","content":"x"},
    {"action":"create","type":"sector","key":" ","file":"a.md","content":"x"},
    {"action":"create","type":"sector","key":"sectors/a","file":"a.md","content":{"not":"text"}},
    7,
    {"action":" create ","type":"sector","key":" sectors/a ","file":"a.md","content":" 正文 ","extra":1}
  ]})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)["actions"].size(), 1u);
  const Json& a = (*r)["actions"][0];
  EXPECT_EQ(a, (Json{{"action", "create"}, {"type", "sector"}, {"key", "sectors/a"}, {"file", "a.md"},
                     {"content", " 正文 "}, {"reason", ""}, {"confidence", 0}}));
}

TEST(ExtractActions, ReadsConfidenceLeniently) {
  struct Case {
    const char* raw;
    int64_t expected;
  };
  // Integers and integer strings are read as-is, and 85.9 is truncated to 85. A non-integer
  // string, null, an object, or the out-of-range 1e300 all fall back to 60, unlike a missing
  // confidence, which gives 0.
  const Case cases[] = {{"85", 85}, {"\"85\"", 85}, {"85.9", 85}, {"\"high\"", 60},
                        {"\"85.5\"", 60}, {"null", 60}, {"{}", 60}, {"1e300", 60}};
  for (const auto& c : cases) {
    auto r = extract_actions(std::string(R"({"actions":[{"action":"create","type":"theme","key":"themes/a","file":"a.md","content":"x","confidence":)") +
                             c.raw + "}]}");
    ASSERT_TRUE(r.ok()) << c.raw;
    EXPECT_EQ((*r)["actions"][0]["confidence"], c.expected) << c.raw;
  }
}

TEST(ExtractActions, FailsWithTheReasonForTheLog) {
  struct Case {
    std::string text;
    const char* starts;
  };
  // A key given as an array makes the whole decode fail instead of dropping just that action,
  // unlike the invalid content in the earlier test.
  const Case cases[] = {
      {"   ", "empty LLM output"},
      {"今天没有需要记录的内容", "no JSON object found in output: 今天没有需要记录的内容"},
      {"{\"actions\": [", "JSON decode failed: "},
      {R"({"actions":[{"action":"create","type":"sector","key":["x"],"file":"a.md","content":"x"}]})",
       "JSON decode failed: "},
  };
  for (const auto& c : cases) {
    auto r = extract_actions(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.starts)) << r.error().message;
  }
}

TEST(JudgeInput, BuildsTheSliceWithLimitsAndOptionalSections) {
  // Both messages are trimmed, and with no optional fields set the output has no extra sections
  // between the slice and the closing heading.
  JudgeInput in{.session_id = "web:9", .user_message = "  光伏怎么看 ", .assistant_message = "看好\n"};
  std::string plain = judge_user_input(in);
  EXPECT_EQ(plain, "【对话片段】 (session=web:9)\n[user]: 光伏怎么看\n[assistant]: 看好\n\n【输出 JSON】");

  in.tool_summary = "调了 quote";
  in.project_key_hint = "sectors/光伏";
  // Thirty-five projects are given but only t0 to t29 are listed. The update date is shown only
  // where it is not empty.
  for (int i = 0; i < 35; ++i) in.projects.push_back({"themes/t" + std::to_string(i), i == 0 ? "2026-01-02" : ""});
  // The 4001-character file is cut to 4000 characters, followed by a truncation note.
  in.related_files.push_back({"sectors/光伏/板块研究.md", std::string(4001, 'a')});
  std::string full = judge_user_input(in);
  EXPECT_NE(full.find("[assistant tool calls]: 调了 quote\n[assistant]: "), std::string::npos);
  EXPECT_NE(full.find("【用户当前所在项目 (前端透传)】\nsectors/光伏\n(一般 update 到这个项目, 不另起新项目)\n\n"),
            std::string::npos);
  EXPECT_NE(full.find("- themes/t0 (最近更新 2026-01-02)\n- themes/t1\n"), std::string::npos);
  EXPECT_NE(full.find("- themes/t29\n"), std::string::npos);
  EXPECT_EQ(full.find("themes/t30"), std::string::npos);
  EXPECT_NE(full.find("--- 档案: sectors/光伏/板块研究.md ---\n" + std::string(4000, 'a') + "\n... (截断, 全文太长)\n"),
            std::string::npos);
}

TEST(JudgePrompt, ReplacesTodayOnly) {
  std::string p = judge_system_prompt("2026-03-04");
  EXPECT_EQ(p.find("{today}"), std::string::npos);
  EXPECT_NE(p.find("今天是 2026-03-04"), std::string::npos);
  // The literal braces of the empty-actions example survive, which shows that only {today} is
  // substituted.
  EXPECT_NE(p.find("{\"actions\": []}"), std::string::npos);
  for (const char* heading : {"【输出字段格式 — 严格要求, 不允许变形】", "【何时输出 action】(写文件):",
                              "【何时不输出 action】:", "【关键: 矛盾检测规则】",
                              "【action=update 时 content 必须是文件全文】", "【硬规则: 不写易失的当日快照价】",
                              "【.md 模板参考】", "【输出格式 — 严格 JSON】"})
    EXPECT_NE(p.find(heading), std::string::npos) << heading;
}

class CallJudgeTest : public ArchivistTest {};

TEST_F(CallJudgeTest, SendsTheTaskAndUserTokenAndReadsTheAnswer) {
  script("archivist_judge", Json::array({Json{{"text", "```json\n{\"actions\": [" + kAction + "]}\n```"}}}));
  // The trailing slash on the gateway URL still leads to /api/llm/chat/completions, because
  // gateway_calls filters on that path.
  auto r = call_judge({.gateway_url = gateway() + "/", .user_token = "tok", .session_id = "web:1",
                       .user_message = "u", .assistant_message = "a"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["actions"][0]["key"], "sectors/光伏");

  auto calls = gateway_calls("archivist_judge");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["Authorization"], "Bearer tok");
  Json body = Json::parse(calls[0]["body"].get<std::string>());
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  // The body carries exactly these five fields in this order. The judge's session id is the chat
  // session prefixed with archivist:.
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "max_tokens", "temperature", "stream", "session_id"}));
  EXPECT_EQ(body["session_id"], "archivist:web:1");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"][0]["role"], "system");
}

TEST_F(CallJudgeTest, ReportsGatewayFailures) {
  script("archivist_judge", Json::array({Json{{"status", 401}, {"body", "no auth"}},
                                         Json{{"status", 500}, {"body", std::string(300, 'x')}}}));
  JudgeInput in{.gateway_url = gateway(), .user_token = "tok", .session_id = "s"};
  // Each call consumes one scripted failure. The error carries the status and the response body,
  // and the 300-character body is cut to its first 200 characters.
  EXPECT_EQ(call_judge(in).error().message, "gateway HTTP 401: no auth");
  EXPECT_EQ(call_judge(in).error().message, "gateway HTTP 500: " + std::string(200, 'x'));
  in.user_token.clear();
  // With both the token and the URL empty, the URL is reported, so the URL is checked before the
  // token.
  EXPECT_EQ(call_judge(in).error().message, "user_jwt empty");
  in.gateway_url.clear();
  EXPECT_EQ(call_judge(in).error().message, "gateway_url empty");
  in = {.gateway_url = "http://127.0.0.1:" + std::to_string(test::free_port()), .user_token = "t"};
  // A free port has nothing listening, so the request fails at connection time rather than with an
  // HTTP status.
  EXPECT_TRUE(call_judge(in).error().message.starts_with("gateway request error: "));
}

}  // namespace
}  // namespace kovra::archivist
