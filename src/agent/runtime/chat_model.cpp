/*
 * Talks to an OpenAI-style chat completions endpoint. Messages are cut down to their wire keys,
 * wrapped with the model settings into a JSON body, and POSTed to the configured base URL.
 * stream() passes the response bytes through SseParser, hands each decoded delta to the caller's
 * callback and folds it into a StreamAccumulator. After the read ends it turns transport failures,
 * HTTP errors, broken events and cut-off streams into ModelError. invoke() sends the same body
 * unstreamed and reshapes choices[0].message into the same assistant form, giving id-less tool
 * calls a make_call_id. The config is fixed at construction, so calls share no state.
 */
#include "agent/runtime/chat_model.h"

#include "core/encoding.h"
#include "core/text.h"
#include "http/client.h"

namespace kovra::agent::runtime {

namespace {

// Strips every trailing slash so the "/chat/completions" suffix joins with exactly one:
// "base/v1//" becomes "base/v1".
std::string trim_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string body_head(std::string_view body) { return text::truncate(body, 200); }

}  // namespace

std::string make_call_id() { return "call_" + encoding::random_hex(24); }

// Only the keys copied below reach the wire; every other key of a message is dropped. A non-array
// input gives an empty array, and non-object entries are skipped.
Json to_wire_messages(const Json& messages) {
  Json out = Json::array();
  if (!messages.is_array()) return out;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    std::string role = json_string(m, "role");
    Json w = {{"role", role}};
    // Content is always present: a null or missing content becomes "", and any other value passes
    // unchanged.
    if (m.contains("content")) w["content"] = m["content"].is_null() ? Json("") : m["content"];
    else w["content"] = "";
    if (role == "assistant") {
      // tool_calls and reasoning_content go out only when non-empty, so a plain assistant reply
      // carries neither key.
      if (auto it = m.find("tool_calls"); it != m.end() && it->is_array() && !it->empty())
        w["tool_calls"] = *it;
      if (auto it = m.find("reasoning_content"); it != m.end() && it->is_string() && !it->get<std::string>().empty())
        w["reasoning_content"] = *it;
    } else if (role == "tool") {
      // Tool results always get a tool_call_id key, read through json_string.
      w["tool_call_id"] = json_string(m, "tool_call_id");
      if (m.contains("name")) w["name"] = json_string(m, "name");
    } else if (m.contains("name") && m["name"].is_string()) {
      // For the remaining roles a name survives only when it is a string.
      w["name"] = m["name"];
    }
    out.push_back(std::move(w));
  }
  return out;
}

ChatModel::ChatModel(ChatModelConfig config) : config_(std::move(config)) {
  config_.base_url = trim_slash(config_.base_url);
}

// Builds the body from the config. Tools are added only as a non-empty array, so an empty tool
// list sends no "tools" key.
Json ChatModel::request_body(const Json& messages, const Json& tools, bool stream) const {
  Json body = {{"model", config_.model},
               {"messages", to_wire_messages(messages)},
               {"temperature", config_.temperature},
               {"max_tokens", config_.max_tokens},
               {"stream", stream}};
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;
  return body;
}

namespace {

// Shared by stream and invoke. The connect time-out is capped at 30 s, while reading gets the full
// budget: with the default 180000 ms, connect waits 30000 ms and reading 180000 ms. Configured
// default headers are appended after Content-Type and Authorization.
http::ClientRequest make_request(const ChatModelConfig& cfg, const Json& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = cfg.base_url + "/chat/completions";
  req.headers.emplace_back("Content-Type", "application/json");
  if (!cfg.api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + cfg.api_key);
  for (const auto& h : cfg.default_headers) req.headers.push_back(h);
  req.body = dump_json(body);
  req.connect_timeout = std::min(cfg.timeout, std::chrono::milliseconds(30000));
  req.read_timeout = cfg.timeout;
  return req;
}

// Maps the client error to a short phrase and throws with network=true, carrying whatever status
// the response holds.
[[noreturn]] void raise_transport(const http::ClientResponse& res) {
  std::string kind = res.error == http::ClientError::connect   ? "cannot connect"
                     : res.error == http::ClientError::timeout ? "timed out"
                                                               : "connection error";
  throw ModelError("chat model " + kind + ": " + res.error_message, true, res.status);
}

}  // namespace

ModelTurn ChatModel::stream(const Json& messages, const Json& tools,
                            const std::function<bool(const ChatDelta&)>& on_delta) const {
  http::ClientRequest req = make_request(config_, request_body(messages, tools, true));
  req.headers.emplace_back("Accept", "text/event-stream");

  SseParser parser;
  StreamAccumulator acc;
  std::string error_body;  // a non-200 answer is read whole for the message
  int status = 0;
  bool done = false, cancelled = false;
  std::string bad_event;
  std::string head;  // the first bytes of the body, to explain an answer that is not a stream
  // Counts every dispatched event, including [DONE] and unusable ones.
  size_t events = 0;

  // Returning false stops the read. Each reason sets its own flag, so the checks after the fetch
  // can tell a normal end ([DONE]), a broken event and a caller cancel apart.
  auto on_event = [&](std::string_view data) -> bool {
    ++events;
    if (data == "[DONE]") {
      done = true;
      return false;
    }
    auto chunk = parse_json(data);
    if (!chunk) {
      bad_event = std::string(data.substr(0, 200));
      return false;
    }
    // An error object sent in place of choices becomes the stream's failure message.
    if (chunk->contains("error") && !chunk->contains("choices")) {
      bad_event = dump_json((*chunk)["error"]);
      return false;
    }
    auto delta = parse_delta(*chunk);
    // Chunks without a choice are skipped without reaching the callback.
    if (!delta) return true;
    // The delta is accumulated before the callback sees it, so a cancelled turn still holds the
    // text up to and including that delta.
    acc.add(*delta);
    if (!on_delta(*delta)) {
      cancelled = true;
      return false;
    }
    return true;
  };
  auto res = http::fetch_stream(
      req,
      [&](std::string_view bytes) {
        // A non-200 body is only collected for the error message. Returning false once it reaches
        // 4096 bytes stops reading.
        if (status != 200) {
          error_body.append(bytes);
          return error_body.size() < 4096;
        }
        // Keeps at most the first 512 bytes: a 300-byte chunk followed by a 400-byte one leaves
        // head at exactly 512.
        if (head.size() < 512) head.append(bytes.substr(0, 512 - head.size()));
        return parser.feed(bytes, on_event);
      },
      [&](int st, const http::HeaderList&) {
        status = st;
        return true;
      });

  // The order lets the most specific cause win. A transport failure comes first, and is ignored
  // when [DONE] or a cancel ended the read. Then come the HTTP status and a broken event. Last is
  // a 200 body that never formed an event, such as a plain JSON answer.
  if (!res.ok() && !cancelled && !done) raise_transport(res);
  if (status != 200)
    throw ModelError("chat model HTTP " + std::to_string(status) + ": " + body_head(error_body), false,
                     status);
  if (!bad_event.empty())
    throw ModelError("chat model sent a broken stream event: " + bad_event, false, status);
  if (res.ok() && events == 0 && !head.empty())
    throw ModelError("chat model answered without an event stream: " + body_head(head), false, status);
  ModelTurn turn;
  turn.cancelled = cancelled;
  turn.finish_reason = acc.finish_reason();
  // Without [DONE] and without a finish reason the answer was cut off mid-way: partial text
  // must not pass for a complete answer.
  if (!cancelled && !done && acc.finish_reason().empty())
    throw ModelError("chat model stream ended before the answer was complete", true, status);
  // Tool calls that streamed without an id get a fresh make_call_id.
  turn.message = acc.message(make_call_id);
  return turn;
}

ModelTurn ChatModel::invoke(const Json& messages, const Json& tools, const Json& extra) const {
  Json body = request_body(messages, tools, false);
  // Extra keys overwrite the built ones: extra {"temperature":0.7} replaces the configured
  // temperature.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  auto res = http::fetch(make_request(config_, body));
  if (!res.ok()) raise_transport(res);
  if (res.status != 200)
    throw ModelError("chat model HTTP " + std::to_string(res.status) + ": " + body_head(res.body),
                     false, res.status);
  auto parsed = parse_json(res.body);
  const Json* msg = nullptr;
  // Each level is type-checked before indexing, so any malformed body falls to the ModelError
  // below.
  if (parsed && parsed->is_object() && parsed->contains("choices") && (*parsed)["choices"].is_array() &&
      !(*parsed)["choices"].empty() && (*parsed)["choices"][0].is_object() &&
      (*parsed)["choices"][0].contains("message") && (*parsed)["choices"][0]["message"].is_object())
    msg = &(*parsed)["choices"][0]["message"];
  // Status 200 is passed because only a 200 answer reaches this point.
  if (!msg) throw ModelError("chat model answer without choices[0].message: " + body_head(res.body), false, 200);
  ModelTurn turn;
  turn.finish_reason = json_string((*parsed)["choices"][0], "finish_reason");
  // Content that is missing or not a string becomes "".
  Json m = {{"role", "assistant"}, {"content", (*msg).contains("content") && (*msg)["content"].is_string()
                                                   ? (*msg)["content"] : Json("")}};
  std::string reasoning = json_string(*msg, "reasoning_content");
  // reasoning_content wins over reasoning. Either one is stored as reasoning_content, as in the
  // streamed path.
  if (reasoning.empty()) reasoning = json_string(*msg, "reasoning");
  if (!reasoning.empty()) m["reasoning_content"] = reasoning;
  if (auto it = msg->find("tool_calls"); it != msg->end() && it->is_array() && !it->empty()) {
    Json calls = Json::array();
    // Each call is rebuilt with only id, type and function name/arguments. Non-object entries are
    // dropped, and a missing id gets make_call_id.
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      Json fn = c.value("function", Json::object());
      calls.push_back({{"id", json_string(c, "id").empty() ? make_call_id() : json_string(c, "id")},
                       {"type", "function"},
                       {"function", {{"name", json_string(fn, "name")}, {"arguments", json_string(fn, "arguments")}}}});
    }
    m["tool_calls"] = std::move(calls);
  }
  turn.message = std::move(m);
  return turn;
}

}  // namespace kovra::agent::runtime
