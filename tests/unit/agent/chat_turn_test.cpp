// One chat turn's pieces: the frame queue never blocks the agent thread, the driver's frames
// from streamed items, the tool-argument repair, seeding, failure texts and the live buffer.
#include "agent/chat_turn.h"

#include <gtest/gtest.h>

#include <thread>

namespace ag = kovra::agent;
using kovra::Json;

// With capacity 5, frames 0 to 4 fill the queue and frames 5, 6 and 7 are refused and counted as
// dropped. The urgent error and the end marker then each evict the oldest queued frame, 0 and then
// 1, which is why the first frame left is 2 and the error still arrives last.
TEST(TurnQueue, EndMarkerAndErrorFindRoomWhenTheClientStoppedReading) {
  ag::TurnQueue q(5);
  for (int i = 0; i < 8; ++i) q.push(Json{{"text", std::to_string(i)}});  // 3 dropped, never blocks
  EXPECT_EQ(q.dropped(), 3u);
  q.push_urgent(Json{{"error", "x"}});
  q.push_end();
  std::vector<std::string> seen;
  bool ended = false;
  // A zero wait makes pop return nothing as soon as the queue is empty, which ends the loop
  // instead of blocking.
  while (auto item = q.pop(std::chrono::milliseconds(0))) {
    if (item->end) ended = true;
    else seen.push_back(item->frame);
  }
  EXPECT_TRUE(ended);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), R"({"error":"x"})");
  EXPECT_EQ(seen.front(), R"({"text":"2"})");  // the oldest frames made room
  // sse_frame writes compact JSON on one data line; newline and carriage return inside strings are
  // JSON-escaped, so they cannot end the event early.
  EXPECT_EQ(ag::sse_frame(Json{{"text", "a\nb\r"}}), "data: {\"text\":\"a\\nb\\r\"}\n\n");
}

// Empty or blank text gives an empty object, an object is used as parsed, and any other valid JSON
// value is wrapped under _raw. Text that only lacks closing braces is completed, with a brace
// inside a string not counted, while an unterminated string, non-JSON text and braces in the wrong
// order keep the original text under _raw_args_str.
TEST(ToolArguments, RepairTable) {
  struct Case {
    std::string text;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"", Json::object()},
      {"  ", Json::object()},
      {R"({"a": 1})", {{"a", 1}}},
      {"[1,2]", {{"_raw", {1, 2}}}},
      {"7", {{"_raw", 7}}},
      {R"({"a": {"b": "}"})", {{"a", {{"b", "}"}}}}},
      {R"({"a": {"b": 1)", {{"a", {{"b", 1}}}}},
      {R"({"a": "x)", {{"_raw_args_str", R"({"a": "x)"}}},
      {"not json", {{"_raw_args_str", "not json"}}},
      {"}{", {{"_raw_args_str", "}{"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ag::resolve_tool_arguments(c.text), c.expected) << c.text;
}

namespace {

// Starts a live turn for the key and then builds the driver with that turn number, collecting
// every frame it emits in order; turn is declared before driver, so it is initialized first.
struct DriverRun {
  ag::LiveTurns live;
  std::vector<Json> frames;
  uint64_t turn = live.start("u1:web:a", "问题");
  ag::TurnDriver driver{[this](const Json& f) { frames.push_back(f); }, "u1:web:a", turn, live};

  // Takes the first key of each frame as its kind.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.begin().key());
    return out;
  }
};

// Tags the fields as a streamed model chunk, the shape on_item receives while the model generates.
Json chunk(Json fields) {
  fields["type"] = "ai_chunk";
  return fields;
}

}  // namespace

// Thinking closes before the tool call starts. The start frame waits until the arguments are
// complete and is sent once, although fragments and then a full tool_calls list both name c1. The
// 3000-byte result is cut to 2048 bytes plus a marker.
TEST(TurnDriver, FragmentedToolCallStartsOnceWithCompleteArgumentsBeforeItsResult) {
  DriverRun run;
  run.driver.on_item(chunk({{"content", ""}, {"reasoning_content", "想一想"}}));
  run.driver.on_item(chunk({{"content", ""},
                            {"tool_call_chunks", {{{"index", 0}, {"id", "c1"}, {"name", "kovra_api"}, {"args", "{\"endpoint\""}}}}}));
  run.driver.on_item(chunk({{"content", ""}, {"tool_call_chunks", {{{"index", 0}, {"args", ": \"/api/x\"}"}}}}}));
  run.driver.on_item(chunk({{"content", ""}, {"tool_calls", {{{"id", "c1"}, {"name", "kovra_api"}, {"args", {{"endpoint", "/api/x"}}}}}}}));
  run.driver.on_item(Json{{"type", "tool"}, {"tool_call_id", "c1"}, {"name", "kovra_api"}, {"status", "success"},
                          {"content", std::string(3000, 'r')}});
  run.driver.on_item(chunk({{"content", "答案"}}));
  run.driver.finish_stream();

  EXPECT_EQ(run.kinds(), (std::vector<std::string>{"thinking_start", "thinking", "thinking_done", "tool_call_start",
                                                   "tool_call_done", "text"}));
  EXPECT_EQ(run.frames[3]["tool_call_start"]["arguments"], (Json{{"endpoint", "/api/x"}}));
  const std::string preview = run.frames[4]["tool_call_done"]["result"];
  EXPECT_EQ(preview, std::string(2048, 'r') + "...(truncated)");

  // collected builds the stored messages from the question: the user message, the assistant
  // message with the text and the call whose arguments are re-serialized compactly, and the tool
  // result carrying the preview and no status.
  Json stored = run.driver.collected("问题");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1]["content"], "答案");
  EXPECT_EQ(stored[1]["tool_calls"][0]["function"]["arguments"], R"({"endpoint":"/api/x"})");
  EXPECT_EQ(stored[2], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "kovra_api"}, {"content", preview}}));

  // The live record for the key holds the accumulated thinking, its done flag, the text and each
  // call's status.
  Json live = *run.live.get("u1:web:a");
  EXPECT_EQ(live["thinking"], "想一想");
  EXPECT_TRUE(live["thinking_done"]);
  EXPECT_EQ(live["assistant_text"], "答案");
  EXPECT_EQ(live["tool_calls"][0]["status"], "done");
}

// Calls that never get a result start only at finish_stream, index 1 before index 2. A call
// without an id gets one beginning with deep-, a fragment without an index is dropped, and the
// index-1 arguments, joined across the split character, never parse and arrive raw.
TEST(TurnDriver, CallsWithoutResultStillStartAndUnparseableArgumentsArriveRaw) {
  DriverRun run;
  // no id: a made-up one for its index; the text never parses
  run.driver.on_item(chunk({{"tool_call_chunks", {{{"index", 1}, {"name", "web_search"}, {"args", "{\"query\": \"腾"}}}}}));
  run.driver.on_item(chunk({{"tool_call_chunks", {{{"index", 1}, {"args", "讯"}}}}}));
  run.driver.on_item(chunk({{"tool_call_chunks", {{{"args", "ignored: no index"}}}}}));
  // a missing closing brace is repaired at the end
  run.driver.on_item(chunk({{"tool_call_chunks", {{{"index", 2}, {"id", "c2"}, {"name", "kovra_api"}, {"args", "{\"a\": 1"}}}}}));
  // Nothing is sent while only fragments arrive; a start waits for a result or for the end of the
  // stream.
  EXPECT_TRUE(run.frames.empty());
  run.driver.finish_stream();
  ASSERT_EQ(run.kinds(), (std::vector<std::string>{"tool_call_start", "tool_call_start"}));
  const Json& first = run.frames[0]["tool_call_start"];
  EXPECT_TRUE(first["id"].get<std::string>().starts_with("deep-"));
  EXPECT_EQ(first["arguments"], (Json{{"_raw_args_str", "{\"query\": \"腾讯"}}));
  EXPECT_EQ(run.frames[1]["tool_call_start"]["arguments"], (Json{{"a", 1}}));
}

// A result for a call that never started emits its start frame first; status error becomes ok
// false, and the short content is passed whole.
TEST(TurnDriver, ErrorResultsAreNotOkAndResultsWithoutStartGetOne) {
  DriverRun run;
  run.driver.on_item(Json{{"type", "tool"}, {"tool_call_id", "c9"}, {"name", "web_search"}, {"status", "error"},
                          {"content", "boom"}});
  ASSERT_EQ(run.kinds(), (std::vector<std::string>{"tool_call_start", "tool_call_done"}));
  EXPECT_EQ(run.frames[1]["tool_call_done"], (Json{{"id", "c9"}, {"name", "web_search"}, {"ok", false}, {"result", "boom"}}));
}

// Dropped: the system message, the tool message, assistant answers starting with the warning or
// network-error prefixes after leading blanks, blank user text and non-string content. That leaves
// 30 messages, and the last 20 start at q5; tool_calls is removed from the assistant messages that
// remain.
TEST(Seeding, KeepsTheLastTwentyTextMessagesWithoutErrorAnswers) {
  Json session = Json::array();
  session.push_back({{"role", "system"}, {"content", "s"}});
  for (int i = 0; i < 15; ++i) {
    session.push_back({{"role", "user"}, {"content", "q" + std::to_string(i)}});
    session.push_back({{"role", "assistant"}, {"content", "a" + std::to_string(i)}, {"tool_calls", Json::array()}});
  }
  session.push_back({{"role", "tool"}, {"content", "r"}});
  session.push_back({{"role", "assistant"}, {"content", "  > ⚠️ **AI 服务异常**"}});
  session.push_back({{"role", "assistant"}, {"content", "> 🔌 **网络中断"}});
  session.push_back({{"role", "user"}, {"content", "  "}});
  session.push_back({{"role", "user"}, {"content", Json::array()}});
  Json seeded = ag::seed_from_session(session);
  ASSERT_EQ(seeded.size(), 20u);
  EXPECT_EQ(seeded.front(), (Json{{"role", "user"}, {"content", "q5"}}));
  EXPECT_EQ(seeded.back(), (Json{{"role", "assistant"}, {"content", "a14"}}));
}

// The third argument is carried into truncated. A connection-style message gives kind network and
// the network text, an HTTP 401 message picks the login text, and an unrecognized error type gives
// kind service with the type prefixed to its message.
TEST(Failures, ClassificationAndTexts) {
  auto net = ag::classify_failure("ModelError", "connection reset", true);
  EXPECT_EQ(net.kind, "network");
  EXPECT_TRUE(net.truncated);
  EXPECT_EQ(net.markdown, ag::network_markdown());
  auto login = ag::classify_failure("ModelError", "HTTP 401: 未登录或 Token 已过期", false);
  EXPECT_EQ(login.markdown, "> 🔐 **登录已过期**, 请刷新页面重新登录.");
  EXPECT_FALSE(login.truncated);
  auto other = ag::classify_failure("CloudSkillsLoadError", "拉 SKILL 失败 (HTTP 500)", false);
  EXPECT_EQ(other.error, "CloudSkillsLoadError: 拉 SKILL 失败 (HTTP 500)");
  EXPECT_EQ(other.kind, "service");
  EXPECT_TRUE(other.markdown.starts_with("> ⚠️ **AI 服务异常** (不是网络问题)\n>\n> 请稍后重试. 持续出现请联系助教微信 **"));
  EXPECT_EQ(ag::timeout_frame()["error_kind"], "service");
  EXPECT_TRUE(ag::timeout_frame()["truncated"]);
}

// Retention is cut to 30 ms for this test and the saved timings are put back at the end, because
// set_chat_timings changes them for every later caller.
TEST(LiveTurns, FinishedTurnsExpireAndANewerTurnIsNotRemovedByTheOlder) {
  auto saved = ag::chat_timings();
  auto t = saved;
  t.live_retention = std::chrono::milliseconds(30);
  ag::set_chat_timings(t);
  ag::LiveTurns live;
  auto first = live.start("k", "one");
  live.finish("k", first);
  EXPECT_FALSE((*live.get("k"))["running"]);
  auto second = live.start("k", "two");
  live.finish("k", first);  // the older turn's late clean-up leaves the newer one alone
  EXPECT_TRUE((*live.get("k"))["running"]);
  live.finish("k", second);
  // 50 ms exceeds the 30 ms retention, so the finished entry is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(live.get("k"));
  ag::set_chat_timings(saved);

  // Values are decimal seconds turned into milliseconds, spaces after commas are allowed, and a
  // value that does not parse leaves its field at the default, which for grace is 8000 ms.
  auto parsed = ag::parse_chat_timings("keepalive=0.5, idle=2,grace=x,retention=1");
  EXPECT_EQ(parsed.keepalive, std::chrono::milliseconds(500));
  EXPECT_EQ(parsed.idle_timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(parsed.title_grace, std::chrono::milliseconds(8000));
  EXPECT_EQ(parsed.live_retention, std::chrono::milliseconds(1000));
}
