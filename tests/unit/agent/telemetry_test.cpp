/*
 * Tests tool telemetry. classify_tool_result turns a tool's text result into an optional failure
 * summary; wrap_tools wraps each tool so its calls are reported to a ToolTelemetryReporter, which
 * queues failures and flushes them in batches to a gateway. get_reporter shares reporters per
 * session behind one sending thread and forgets idle ones. The gateway is a local port where sends
 * fail at once, so the tests never wait on the network.
 */
#include "agent/runtime/telemetry.h"
#include "support/thread_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace rt = kovra::agent::runtime;
using kovra::Json;

// A failure is a JSON object with a non-empty error or a numeric code other than 200; the summary
// is "code=N " when such a code is present, then error and ": message", or msg. For 403 that gives
// "code=403 HTTP 403: HTTP 403".
TEST(TelemetryClassification, OnlyJsonObjectsWithAnErrorOrABadCodeAreFailures) {
  struct Case {
    std::string result;
    std::optional<std::string> summary;
  };
  const std::vector<Case> cases = {
      {R"({"code": 403, "error": "HTTP 403"})", "code=403 HTTP 403: HTTP 403"},
      {R"({"error": "IM_GATE_BLOCKED", "message": "群聊里不能下单"})", "IM_GATE_BLOCKED: 群聊里不能下单"},
      {R"({"code": 200, "error": "partial", "message": "m"})", "partial: m"},
      {R"({"code": 500, "msg": "服务异常"})", "code=500 服务异常"},
      {R"({"code": 404})", "code=404 "},
      {R"(  {"code": 200, "data": []}  )", std::nullopt},
      {R"({"code": "500", "msg": "text code"})", std::nullopt},
      {R"({"error": ""})", std::nullopt},
      {R"([{"error": "in a list"}])", std::nullopt},
      {"plain text answer", std::nullopt},
      {R"({"code": 500, "msg": "cut off...(truncated))", std::nullopt},  // no longer parses
  };
  for (const auto& c : cases) EXPECT_EQ(rt::classify_tool_result(c.result), c.summary) << c.result;
  // A 500 byte msg gives a summary cut to 200 bytes.
  auto long_summary = rt::classify_tool_result(R"({"code": 500, "msg": ")" + std::string(500, 'x') + "\"}");
  ASSERT_TRUE(long_summary);
  EXPECT_EQ(long_summary->size(), 200u);
}

TEST(TelemetryWrap, RecordsFailuresAndCountsWithoutChangingTheTool) {
  // an unreachable gateway: flushes fail quietly
  auto reporter = std::make_shared<rt::ToolTelemetryReporter>("http://127.0.0.1:9", "jwt", "web:s", "u1", "other");
  // The constructor was given product "other", yet product() answers "trade".
  EXPECT_EQ(reporter->product(), "trade");
  std::vector<rt::Tool> tools = {
      {"ok_tool", "d", Json::object(), [](const Json&) { return rt::ToolResult{"fine"}; }},
      {"bad_tool", "d", Json::object(), [](const Json&) { return rt::ToolResult{R"({"code":500,"msg":"x"})"}; }},
      {"throwing", "d", Json::object(), [](const Json&) -> rt::ToolResult { throw std::runtime_error("nope"); }},
  };
  auto wrapped = rt::wrap_tools(tools, reporter);
  ASSERT_EQ(wrapped.size(), 3u);
  EXPECT_EQ(wrapped[0].name, "ok_tool");
  // The wrapper hands the arguments to the tool and returns its result unchanged.
  EXPECT_EQ(wrapped[0].call({{"endpoint", "/x"}, {"price", 1}}).content, "fine");
  EXPECT_EQ(wrapped[1].call(Json::object()).content, R"({"code":500,"msg":"x"})");
  // The exception is recorded and then passed on to the caller.
  EXPECT_THROW(wrapped[2].call(Json::object()), std::runtime_error);
  // Successes are only counted and never queued, so only the two failures are pending.
  EXPECT_EQ(reporter->pending(), 2u);  // bad_tool and throwing; ok_tool only counted
  // flush returns true when it took a batch, even though the send failed, and the batch is gone
  // afterwards.
  EXPECT_TRUE(reporter->flush());      // the gateway is unreachable: the batch is lost quietly
  EXPECT_EQ(reporter->pending(), 0u);
  EXPECT_FALSE(reporter->flush());     // nothing left: nothing sent
}

TEST(TelemetryQueue, DropsEventsBeyondItsCapacity) {
  rt::ToolTelemetryReporter r("http://127.0.0.1:9", "jwt", "k", "u", "trade");
  // Records beyond the capacity are dropped, so 100 extra calls leave the queue full.
  for (size_t i = 0; i < rt::kTelemetryQueueCapacity + 100; ++i) r.record_failure("t", "", "e", 1);
  EXPECT_EQ(r.pending(), rt::kTelemetryQueueCapacity);
  r.flush();
  // One flush removes at most kTelemetryBatch events.
  EXPECT_EQ(r.pending(), rt::kTelemetryQueueCapacity - rt::kTelemetryBatch);
}

// Sessions share one sending thread, and a session's reporter is forgotten once no turn holds
// it and it has sent everything (a thread per session had stayed for the life of the process).
TEST(TelemetryRegistry, OneSenderForAllSessionsAndIdleOnesForgotten) {
  const std::string gateway = "http://127.0.0.1:9";  // unreachable: sends fail at once, quietly
  auto held = rt::get_reporter(gateway, "jwt", "web:held", "u1", "trade");
  // The same session arguments give back the same shared reporter.
  EXPECT_EQ(rt::get_reporter(gateway, "jwt", "web:held", "u1", "trade"), held);
  // Counted after one reporter exists, so twenty more sessions must add no thread.
  const int before = kovra::test::threads_of_this_process();
  // Weak pointers observe whether the registry lets go of the twenty reporters.
  std::vector<std::weak_ptr<rt::ToolTelemetryReporter>> dropped;
  {
    std::vector<std::shared_ptr<rt::ToolTelemetryReporter>> sessions;
    for (int i = 0; i < 20; ++i) {
      sessions.push_back(rt::get_reporter(gateway, "jwt", "web:s" + std::to_string(i), "u1", "trade"));
      sessions.back()->record_success("ls");
      dropped.push_back(sessions.back());
    }
    EXPECT_EQ(kovra::test::threads_of_this_process(), before);
  }
  held->record_failure("cloud_get", "/x", "boom", 1);  // wakes the sender
  const auto all_gone = [&] {
    return std::all_of(dropped.begin(), dropped.end(), [](const auto& w) { return w.expired(); });
  };
  // Polls for up to 500 × 10 ms, 5 seconds, for the sender to flush and release the idle
  // reporters.
  for (int i = 0; i < 500 && !all_gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(all_gone());
  // The held reporter is still referenced but its queue was drained by the shared sender.
  EXPECT_EQ(held->pending(), 0u);  // the failure was sent (and lost to the unreachable gateway)
}
