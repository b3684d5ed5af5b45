/*
 * Checks the streaming side of a model call. SseParser turns raw bytes into event payloads,
 * parse_delta reads one JSON chunk into a delta, and StreamAccumulator merges deltas into
 * reasoning, text, finish reason and tool calls. feed_in_pieces drives all three, so a run fed in
 * any slicing can be compared with one unsplit run. to_wire_messages is checked on its own for
 * which keys survive when stored history is sent out.
 */
#include "agent/runtime/chat_stream.h"
#include "agent/runtime/chat_model.h"

#include <gtest/gtest.h>

namespace rt = kovra::agent::runtime;
using kovra::Json;

namespace {

// A recorded gateway stream: keep-alive comment, reasoning, text, one tool call whose id/name
// come first and whose arguments arrive in pieces, finish reason, [DONE]. Chinese text makes
// sure splits inside a multi-byte character are harmless.
const std::string kRecorded =
    ": keep-alive\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"先看\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"行情\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"腾讯\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"type\":\"function\","
    "\"function\":{\"name\":\"get_quote\",\"arguments\":\"\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"co\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"de\\\": \\\"00700.HK\\\"}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: [DONE]\n\n";

// Holds what one run produced: the raw payload of every event in arrival order, the merged deltas,
// and whether the [DONE] sentinel arrived.
struct Outcome {
  std::vector<std::string> events;
  rt::StreamAccumulator acc;
  bool done = false;
};

// Feeds stream to a fresh parser in slices ending at each offset in cuts, then the remainder; cuts
// must be ascending and inside the string. With cuts {5, 9} the parser sees bytes [0,5), [5,9) and
// [9,end), and an empty list gives one feed of the whole stream.
Outcome feed_in_pieces(const std::string& stream, const std::vector<size_t>& cuts) {
  Outcome o;
  rt::SseParser parser;
  // The payload is recorded before it is interpreted, so event lists compare equal across runs
  // even if a chunk fails to parse; returning false on [DONE] tells the parser to stop.
  auto sink = [&](std::string_view data) {
    o.events.emplace_back(data);
    if (data == "[DONE]") {
      o.done = true;
      return false;
    }
    // Every payload in kRecorded other than the sentinel is JSON, so a parse failure is reported
    // with its payload; chunks parse_delta rejects are recorded but add nothing to the
    // accumulator.
    auto chunk = kovra::parse_json(data);
    EXPECT_TRUE(chunk.has_value()) << data;
    if (chunk)
      if (auto d = rt::parse_delta(*chunk)) o.acc.add(*d);
    return true;
  };
  size_t prev = 0;
  for (size_t c : cuts) {
    // A false result means the sink stopped the stream, so the remaining slices are skipped and
    // the outcome is returned as it stands.
    if (!parser.feed(std::string_view(stream).substr(prev, c - prev), sink)) return o;
    prev = c;
  }
  parser.feed(std::string_view(stream).substr(prev), sink);
  return o;
}

}  // namespace

// The unsplit run is the reference: args is the three argument pieces joined in arrival order,
// while id and name come only from the first tool-call chunk.
TEST(SseParser, SameResultWhereverTheStreamIsSplit) {
  Outcome whole = feed_in_pieces(kRecorded, {});
  ASSERT_TRUE(whole.done);
  EXPECT_EQ(whole.acc.reasoning(), "先看行情");
  EXPECT_EQ(whole.acc.content(), "腾讯");
  EXPECT_EQ(whole.acc.finish_reason(), "tool_calls");
  ASSERT_EQ(whole.acc.tool_calls().size(), 1u);
  EXPECT_EQ(whole.acc.tool_calls()[0].id, "call_a");
  EXPECT_EQ(whole.acc.tool_calls()[0].name, "get_quote");
  EXPECT_EQ(whole.acc.tool_calls()[0].args, R"({"code": "00700.HK"})");

  // one cut at every byte, and byte-by-byte delivery
  for (size_t cut = 1; cut < kRecorded.size(); ++cut) {
    // The single cut falls everywhere in turn, including inside a data: prefix, between \r and \n,
    // and inside the three-byte UTF-8 characters, and the event list must still match exactly.
    Outcome o = feed_in_pieces(kRecorded, {cut});
    ASSERT_EQ(o.events, whole.events) << "cut at " << cut;
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < kRecorded.size(); ++i) every.push_back(i);
  // Every offset from 1 to size-1 is a cut, so each feed gets exactly one byte.
  Outcome bytes = feed_in_pieces(kRecorded, every);
  EXPECT_EQ(bytes.events, whole.events);
  EXPECT_EQ(bytes.acc.tool_calls()[0].args, whole.acc.tool_calls()[0].args);
}

TEST(SseParser, JoinsDataLinesAndIgnoresOtherFields) {
  rt::SseParser p;
  std::vector<std::string> got;
  // Only data fields make an event: event and id lines are ignored, two data lines in one event
  // are joined with a newline, a comment line yields nothing, and the space after data: is
  // optional.
  p.feed("event: x\nid: 1\ndata: a\ndata: b\n\n:comment\n\ndata:c\n\n", [&](std::string_view d) {
    got.emplace_back(d);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a\nb", "c"}));
}

TEST(SseParser, StreamCutMidEventLeavesAPartialAndNoEvent) {
  rt::SseParser p;
  int events = 0;
  // find gives the start of the second reasoning word and +3 keeps one UTF-8 character of it, so
  // the input ends inside the third data event with no blank line after it; the keep-alive comment
  // yields no event.
  std::string cut = kRecorded.substr(0, kRecorded.find("行情") + 3);
  p.feed(cut, [&](std::string_view) {
    ++events;
    return true;
  });
  EXPECT_EQ(events, 2);  // the role chunk and the first reasoning chunk; the next is unfinished
  EXPECT_TRUE(p.has_partial());
}

TEST(ParseDelta, ReasoningFallsBackToReasoningKeyAndToolCallsMergeByIndex) {
  // A delta that has only the reasoning key is still read as reasoning.
  auto d = rt::parse_delta(Json::parse(R"({"choices":[{"delta":{"reasoning":"r1"}}]})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reasoning, "r1");
  // reasoning_content wins when both are there
  d = rt::parse_delta(Json::parse(R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"b"}}]})"));
  EXPECT_EQ(d->reasoning, "a");
  // A chunk with no choices, such as a usage-only one, yields no delta at all.
  EXPECT_FALSE(rt::parse_delta(Json::parse(R"({"usage":{"total_tokens":3}})")));

  // two calls interleaved by index; a provider that repeats the name does not double it
  rt::StreamAccumulator acc;
  // Arguments are appended per index, so index 0 ends as "{" + "}" = "{}" even though index 1
  // arrives in between; a name sent again for index 0 stays ls, not lsls.
  for (const char* c : {
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"ls","arguments":"{"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"read_file","arguments":""}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"ls","arguments":"}"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})"})
    acc.add(*rt::parse_delta(Json::parse(c)));
  // message takes an id generator; both calls here arrive with ids, so the result keeps a and b,
  // in index order.
  Json m = acc.message([] { return std::string("generated"); });
  ASSERT_EQ(m["tool_calls"].size(), 2u);
  EXPECT_EQ(m["tool_calls"][0]["function"]["name"], "ls");
  EXPECT_EQ(m["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(m["tool_calls"][1]["id"], "b");
  EXPECT_EQ(m["tool_calls"][1]["function"]["name"], "read_file");
}

TEST(WireMessages, KeepReasoningOnAssistantAndDropLocalKeys) {
  Json history = Json::parse(R"([
    {"role":"user","content":"hi","ts":"2026-01-01T00:00:00+08:00"},
    {"role":"assistant","content":"yo","reasoning_content":"thought","tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c","name":"ls","content":"[]","status":"error"},
    {"role":"user","content":"more","reasoning_content":"not for users"}
  ])");
  // The timestamp on the user message and the status on the tool result are dropped,
  // reasoning_content stays on the assistant message but is removed from the user one, and
  // tool_calls and tool_call_id pass through unchanged.
  Json wire = rt::to_wire_messages(history);
  EXPECT_FALSE(wire[0].contains("ts"));
  EXPECT_EQ(wire[1]["reasoning_content"], "thought");
  EXPECT_EQ(wire[1]["tool_calls"][0]["id"], "c");
  EXPECT_FALSE(wire[2].contains("status"));
  EXPECT_EQ(wire[2]["tool_call_id"], "c");
  EXPECT_FALSE(wire[3].contains("reasoning_content"));
}
