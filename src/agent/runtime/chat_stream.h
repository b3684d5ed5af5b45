// Reading an OpenAI-compatible streamed chat completion: an incremental server-sent-events
// parser (bytes in, event data out, whatever the chunk boundaries), the decoding of one
// `chat.completion.chunk` into a delta, and an accumulator that merges deltas into the final
// assistant message. Plain values; one instance per stream, not shared between threads.
#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::agent::runtime {

// Splits a byte stream into events. Lines may end in "\n", "\r\n" or "\r"; "data:" lines of one
// event are joined by "\n"; comment lines (": keep-alive") and other fields are ignored.
class SseParser {
 public:
  using Sink = std::function<bool(std::string_view data)>;  // false: stop reading
  // Returns false when the sink asked to stop.
  bool feed(std::string_view bytes, const Sink& on_event);
  // True when bytes of an unfinished event are still buffered (the stream was cut mid-event).
  bool has_partial() const { return !line_.empty() || has_data_; }

 private:
  bool line(std::string_view text, const Sink& on_event);
  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool pending_cr_ = false;
};

struct ToolCallFragment {
  int index = 0;
  std::string id;
  std::string name;
  std::string args;
};

struct ChatDelta {
  std::string content;
  std::string reasoning;  // from `reasoning_content`, or else `reasoning`
  std::vector<ToolCallFragment> tool_calls;
  std::string finish_reason;
};

// Decodes the first choice of a streamed chunk; nullopt when the chunk has no choice (usage
// chunks) or is not an object.
std::optional<ChatDelta> parse_delta(const Json& chunk);

struct AccumulatedToolCall {
  int index = 0;
  std::string id;
  std::string name;
  std::string args;
};

// Merges deltas into one assistant message.
class StreamAccumulator {
 public:
  void add(const ChatDelta& delta);
  const std::string& content() const { return content_; }
  const std::string& reasoning() const { return reasoning_; }
  const std::string& finish_reason() const { return finish_reason_; }
  const std::vector<AccumulatedToolCall>& tool_calls() const { return calls_; }
  // {"role":"assistant","content":...,["reasoning_content":...],["tool_calls":[...]]}; tool
  // calls without an id get `make_id()`.
  Json message(const std::function<std::string()>& make_id) const;

 private:
  std::string content_;
  std::string reasoning_;
  std::string finish_reason_;
  std::vector<AccumulatedToolCall> calls_;  // in order of first appearance
};

}  // namespace kovra::agent::runtime
