// The archivist's trigger at the end of a chat turn. The chat endpoint calls on_turn_end once per
// turn, in the thread that ran the turn's agent, with every input passed explicitly. It checks
// quickly whether the turn is to be judged (inputs present, breaker closed, throttle, not judged
// before), gathers the judge's inputs there (project listing, related files) and hands the
// judgement to a small pool of workers, so the end of the chat stream never waits for the
// judge. Every error is logged and swallowed: the archivist never affects the chat.
//
// TurnHooks holds the state of one such dispatcher: the pool (4 workers over a bounded queue;
// a full queue drops the turn with a log line), a lock per session (a second judgement of a
// busy session is dropped, not queued), the last trigger time per session and a circuit breaker
// per user and mode. The process uses one instance (turn_hooks()); tests make their own with a
// clock they move. Any thread may call.
#pragma once

#include "archivist/judge.h"
#include "core/thread_annotations.h"
#include "core/background.h"
#include "core/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::archivist {

// `collected_messages`: the turn's messages in chat-completion form (user, assistant with its
// `tool_calls`, tool results), or null when the caller has none. `msg_anchor`: the turn's anchor
// when the caller knows one; otherwise one is derived from the collected messages.
void on_turn_end(const std::string& user_id, const std::string& mode, const std::string& session_id,
                 const std::string& user_message, const std::string& assistant_message,
                 const std::string& gateway_url, const std::string& user_token,
                 const Json& collected_messages = Json(), const std::string& project_key = "",
                 std::optional<int64_t> msg_anchor = std::nullopt) noexcept;

// Pieces of the dispatch, for the hooks and their tests.
// "调了 a / b; 工具 x / y" from the assistant messages' tool calls; empty without any.
std::string tool_call_summary(const Json& collected_messages);
// An anchor that identifies one turn of a session: a digest of the turn's messages (the same
// turn delivered twice gets the same anchor; two turns differ unless every message is equal).
std::optional<int64_t> derive_anchor(const Json& collected_messages);
// At most 30 projects of (user, mode): stocks, sectors, themes, reflections in listing order.
std::vector<ProjectBrief> list_existing_projects(const std::string& user_id, const std::string& mode);
// At most 5 Markdown files of the project named by `project_key`, none when it is not a
// project inside the projects root.
std::vector<RelatedFile> read_related_files(const std::string& user_id, const std::string& mode,
                                            const std::string& project_key);

class TurnHooks {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    size_t workers = 4;
    size_t queue_limit = 32;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  static constexpr int kBreakerFailures = 3;
  static constexpr std::chrono::seconds kBreakerCooldown{300};
  static constexpr std::chrono::milliseconds kMinInterval{5000};

  explicit TurnHooks(Options options);
  TurnHooks() : TurnHooks(Options{}) {}
  ~TurnHooks();

  void on_turn_end(const std::string& user_id, const std::string& mode, const std::string& session_id,
                   const std::string& user_message, const std::string& assistant_message,
                   const std::string& gateway_url, const std::string& user_token,
                   const Json& collected_messages = Json(), const std::string& project_key = "",
                   std::optional<int64_t> msg_anchor = std::nullopt) noexcept;

  // Waits until no accepted judgement is queued or running (tests, benchmarks).
  void wait_idle();
  bool breaker_open(const std::string& user_id, const std::string& mode);

 private:
  struct Job {
    std::string user_id, mode, session_id;
    std::optional<int64_t> anchor;
    JudgeInput input;
  };
  struct Breaker {
    int failures = 0;
    Clock::time_point open_until{};
  };

  void run_job(const Job& job);
  void record_success(const std::string& breaker_key);
  void record_failure(const std::string& breaker_key);
  bool breaker_open_locked(const std::string& breaker_key) REQUIRES(breakers_mu_);
  std::mutex& session_lock(const std::string& session_id);

  Options options_;

  Mutex sessions_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> session_locks_ GUARDED_BY(sessions_mu_);

  Mutex throttle_mu_;
  std::map<std::string, Clock::time_point> last_trigger_ GUARDED_BY(throttle_mu_);

  Mutex breakers_mu_;
  std::map<std::string, Breaker> breakers_ GUARDED_BY(breakers_mu_);

  Mutex idle_mu_;
  std::condition_variable_any idle_cv_;
  int in_flight_ GUARDED_BY(idle_mu_) = 0;

  TaskPool pool_;  // last: its workers are joined before the state above goes away
};

// The process-wide dispatcher on_turn_end uses.
TurnHooks& turn_hooks();

}  // namespace kovra::archivist
