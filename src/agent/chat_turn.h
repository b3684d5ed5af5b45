// The pieces of one chat turn between the agent thread and the response stream:
//   - TurnQueue: the bounded queue of frames (JSON texts) plus the end-of-turn marker; the
//     agent thread never blocks on it;
//   - LiveTurns: the process-wide live copy of each session's latest turn, polled by
//     session-tail, kept for a while after the turn ends;
//   - TurnDriver: turns the agent's streamed items into frames, live-buffer updates and the
//     messages stored for the turn;
//   - the failure classification and its user-facing Markdown, the tool-argument repair and the
//     seeding of history from a session file.
// TurnQueue and LiveTurns are thread-safe; a TurnDriver belongs to the agent thread of its turn.
#pragma once

#include "core/json.h"
#include "core/thread_annotations.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::agent {

inline constexpr size_t kTurnQueueCapacity = 2000;
inline constexpr size_t kToolPreviewChars = 2048;
inline constexpr size_t kSeedMessages = 20;
inline constexpr size_t kSeedSuppressingCheckpoint = 4;
inline constexpr const char* kDisclaimer = "\n\n---\n\n*以上内容仅供学习与研究参考, 不构成投资建议.*";
inline constexpr const char* kStopMark = "\n\n*[已停止]*";

// The waits of a turn. Tests shorten them (in process, or with KOVRA_CHAT_TIMINGS for the
// binary: "keepalive=0.2,idle=1,grace=0.5,retention=1", seconds).
struct ChatTimings {
  std::chrono::milliseconds keepalive{15000};
  std::chrono::milliseconds idle_timeout{480000};
  std::chrono::milliseconds title_grace{8000};
  std::chrono::milliseconds live_retention{60000};
};
ChatTimings chat_timings();
void set_chat_timings(const ChatTimings& t);
// Applies "name=seconds" pairs over the defaults; unknown names and bad numbers are ignored.
ChatTimings parse_chat_timings(std::string_view setting);

// "data: <compact JSON>\n\n"; JSON escapes keep every frame on one line.
std::string sse_frame(const Json& frame);

// Bounded queue of one turn. push() drops a frame when the queue is full (logged); the end
// marker and error frames use push_urgent(), which makes room by dropping the oldest queued
// frame, so the agent thread finishes even when the client stopped reading.
class TurnQueue {
 public:
  explicit TurnQueue(size_t capacity = kTurnQueueCapacity) : capacity_(capacity) {}
  struct Item {
    std::string frame;  // JSON text of the frame; empty for the end marker
    bool end = false;
  };
  bool push(const Json& frame);
  void push_urgent(const Json& frame);
  void push_end();
  // Waits up to `wait` for an item.
  std::optional<Item> pop(std::chrono::milliseconds wait);
  size_t dropped() const;

 private:
  void push_urgent_item(Item item);
  const size_t capacity_;
  mutable Mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Item> items_ GUARDED_BY(mutex_);
  size_t dropped_ GUARDED_BY(mutex_) = 0;
};

// The live copy of each session's latest turn, keyed "<user id>:<session key>". A finished
// entry stays readable for the retention time, unless a newer turn replaced it first.
class LiveTurns {
 public:
  // Starts (replaces) the entry; returns the turn's id for later updates.
  uint64_t start(const std::string& key, const std::string& user_message);
  // Updates only when the entry still belongs to `turn`.
  void update(const std::string& key, uint64_t turn, const std::function<void(Json& entry)>& change);
  void finish(const std::string& key, uint64_t turn);
  // The entry (fields of the session-tail answer), or nullopt when none or expired.
  std::optional<Json> get(const std::string& key);
  size_t size();

 private:
  struct Entry {
    uint64_t turn = 0;
    Json state;
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::steady_clock::time_point> finished;
  };
  void drop_expired_locked(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);
  Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  uint64_t next_turn_ GUARDED_BY(mutex_) = 1;
};
LiveTurns& live_turns();

// The arguments of a tool call from its argument text: empty gives {}, a JSON object itself,
// other JSON {"_raw": value}, text missing closing braces is completed, anything else
// {"_raw_args_str": text}.
Json resolve_tool_arguments(std::string_view text);

// A failure as the user sees it.
struct FailureReport {
  std::string error;     // "<type>: <text>", for diagnosis
  std::string kind;      // "network" or "service"
  std::string markdown;  // stored and shown
  bool truncated = false;
};
FailureReport classify_failure(const std::exception& e);
FailureReport classify_failure(std::string_view type_name, std::string_view message, bool network);
std::string network_markdown();
std::string service_markdown();
std::string timeout_markdown();
Json error_frame(const FailureReport& r);
Json timeout_frame();

// The session's user and assistant text messages without error answers, as {role, content},
// the last 20.
Json seed_from_session(const Json& session_messages);

// Drives the frames of one turn from the agent's streamed items (see runtime/agent.h).
class TurnDriver {
 public:
  using Emit = std::function<void(const Json& frame)>;
  TurnDriver(Emit emit, std::string live_key, uint64_t live_turn, LiveTurns& live)
      : emit_(std::move(emit)), live_key_(std::move(live_key)), live_turn_(live_turn), live_(live) {}

  void on_item(const Json& message);
  // After the stream: starts not yet sent, thinking closed.
  void finish_stream();

  const std::string& answer_text() const { return answer_; }
  // [user, assistant(+tool_calls), tool results...] as stored.
  Json collected(const std::string& display_message) const;

 private:
  struct Call {
    std::string id, name, args_text;
    Json parsed;  // set when complete arguments arrived
    bool started = false;
    Json resolved;
  };
  void on_model(const Json& m);
  void on_tool(const Json& m);
  Call& open(const std::string& id);
  void start_call(Call& c);
  void close_thinking();
  void live(const std::function<void(Json&)>& change) { live_.update(live_key_, live_turn_, change); }

  Emit emit_;
  std::string live_key_;
  uint64_t live_turn_;
  LiveTurns& live_;
  bool thinking_ = false;
  std::string answer_;
  std::map<int, std::string> id_by_index_;
  std::deque<Call> calls_;  // in order of opening
  std::vector<std::string> start_order_;
  Json tool_messages_ = Json::array();
};

}  // namespace kovra::agent
