/*
 * Builds server-sent-event frames as plain text; every frame ends with an empty line, which is
 * what ends an event for the client.
 */
#include "http/sse.h"

#include "core/text.h"

namespace kovra::http {

std::string sse_data(std::string_view payload) {
  std::string out;
  // Each payload line gets its own prefix, so "a\nb" becomes "data: a\ndata: b\n\n".
  for (const auto& line : text::split(payload, "\n")) {
    out += "data: ";
    out += line;
    out += "\n";
  }
  out += "\n";
  return out;
}

std::string sse_event(std::string_view name, std::string_view payload) {
  return "event: " + std::string(name) + "\n" + sse_data(payload);
}

std::string sse_comment(std::string_view text) { return ": " + std::string(text) + "\n\n"; }

Response sse_response(std::function<void(StreamSink&)> producer) {
  Response r;
  r.content_type = "text/event-stream";
  r.set_header("Cache-Control", "no-cache");
  r.set_header("X-Accel-Buffering", "no");
  r.stream = std::move(producer);
  return r;
}

}  // namespace kovra::http
