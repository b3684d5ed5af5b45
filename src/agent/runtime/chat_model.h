// Client for OpenAI-compatible chat completions over the shared HTTP client: streamed and whole
// answers, bearer API key, default headers, temperature, maximum tokens and time-out.
// Reasoning text travels both ways: inbound `reasoning_content` (or `reasoning`) lands in the
// assistant message's `reasoning_content`; outbound, an earlier assistant message's
// `reasoning_content` is sent back with it (thinking-mode upstreams reject multi-turn requests
// without it). A ChatModel is immutable after construction; threads may share one.
#pragma once

#include "agent/runtime/chat_stream.h"
#include "core/errors.h"
#include "core/json.h"
#include "http/message.h"

#include <chrono>
#include <functional>
#include <string>

namespace kovra::agent::runtime {

// A failed model call. `network` is true for transport failures (cannot connect, time-out,
// connection broken, stream cut before its end), false when the service answered an error.
class ModelError : public RuntimeError {
 public:
  ModelError(std::string message, bool network, int status = 0)
      : RuntimeError(std::move(message)), network_(network), status_(status) {}
  bool network() const { return network_; }
  int status() const { return status_; }

 private:
  bool network_;
  int status_;
};

struct ChatModelConfig {
  std::string base_url;  // the client posts to base_url + "/chat/completions"
  std::string api_key;   // sent as "Authorization: Bearer <key>" when non-empty
  std::string model = "auto";
  double temperature = 0.0;
  int max_tokens = 8192;
  std::chrono::milliseconds timeout{180000};
  http::HeaderList default_headers;
};

struct ModelTurn {
  Json message;               // the assistant message
  std::string finish_reason;
  bool cancelled = false;     // the delta callback asked to stop
};

// The seam the agent loop talks to; tests may put a scripted model behind it.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // Streams one completion; `on_delta` sees every delta and returns false to stop (the turn then
  // comes back with `cancelled`). Throws ModelError.
  virtual ModelTurn stream(const Json& messages, const Json& tools,
                           const std::function<bool(const ChatDelta&)>& on_delta) const = 0;
};

class ChatModel : public ModelClient {
 public:
  explicit ChatModel(ChatModelConfig config);
  const ChatModelConfig& config() const { return config_; }

  ModelTurn stream(const Json& messages, const Json& tools,
                   const std::function<bool(const ChatDelta&)>& on_delta) const override;
  // One whole answer (not streamed). `extra` keys are merged into the request body. Throws
  // ModelError; a body without `choices[0].message` is a ModelError too.
  ModelTurn invoke(const Json& messages, const Json& tools = Json::array(),
                   const Json& extra = Json::object()) const;

  // The request body as sent (exposed for tests).
  Json request_body(const Json& messages, const Json& tools, bool stream) const;

 private:
  ChatModelConfig config_;
};

// Messages as the wire expects them: only OpenAI keys survive (`ts`, `status` and other local
// keys are dropped); assistant messages keep `reasoning_content`.
Json to_wire_messages(const Json& messages);

// "call_" + 24 hex digits, for tool calls that arrive without an id.
std::string make_call_id();

}  // namespace kovra::agent::runtime
