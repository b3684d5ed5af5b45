// Tool telemetry: tool failures are reported one by one, successes only counted, and both are
// sent to the gateway's "/agent-tool-events" by a background thread. Tool arguments are never
// recorded (they may hold prices or personal data): only the tool name, its `endpoint`
// argument, an error summary and the duration.
//
// One reporter per (gateway URL, session key) while its session is in use, created by
// get_reporter() and kept in a registry guarded by its own lock. One thread ("tool-telemetry")
// sends for all of them, at the first failure and every 30 s, and forgets a reporter that no
// turn holds once it has nothing left to send (a thread per session, kept for the life of the
// process, grew with every chat ever opened). A reporter's queue and counts are shared by the
// tool threads of its session and the sending thread: `mutex_` guards them. Telemetry never
// blocks, slows or fails a tool call; its errors are swallowed (debug log).
#pragma once

#include "agent/runtime/tool.h"
#include "core/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kovra::agent::runtime {

inline constexpr size_t kTelemetryQueueCapacity = 500;
inline constexpr size_t kTelemetryBatch = 50;

// The failure summary of a tool's text result, or nullopt when it counts as a success.
std::optional<std::string> classify_tool_result(std::string_view result);

class ToolTelemetryReporter {
 public:
  ToolTelemetryReporter(std::string gateway_url, std::string user_jwt, std::string session_key,
                        std::string user_id, std::string product_flavor,
                        std::function<void()> on_failure = {});  // called after a failure is queued
  ToolTelemetryReporter(const ToolTelemetryReporter&) = delete;
  ToolTelemetryReporter& operator=(const ToolTelemetryReporter&) = delete;

  void record_failure(std::string_view tool, std::string_view endpoint, std::string_view error, long long duration_ms);
  void record_success(const std::string& tool);
  // Sends one batch now (up to 50 events and all counts); false when there was nothing to send.
  bool flush();

  const std::string& product() const { return product_; }
  // Queue length (for tests and diagnostics).
  size_t pending() const;
  // Whether a flush would send anything.
  bool has_data() const;

 private:
  std::string url_, jwt_, session_key_, user_id_, product_;
  std::function<void()> on_failure_;
  mutable Mutex mutex_;
  std::deque<Json> events_ GUARDED_BY(mutex_);
  std::map<std::string, long long> counts_ GUARDED_BY(mutex_);
};

std::shared_ptr<ToolTelemetryReporter> get_reporter(const std::string& gateway_url, const std::string& user_jwt,
                                                    const std::string& session_key, const std::string& user_id,
                                                    const std::string& product_flavor);

// The same tools with their call functions timed and reported; names, descriptions and
// parameters are unchanged.
std::vector<Tool> wrap_tools(std::vector<Tool> tools, std::shared_ptr<ToolTelemetryReporter> reporter);

}  // namespace kovra::agent::runtime
