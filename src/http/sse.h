// Server-sent events: formatting of frames and the response skeleton for a streamed answer.
#pragma once

#include "http/message.h"

#include <string>
#include <string_view>

namespace kovra::http {

// "data: <payload>\n\n"; a multi-line payload becomes several data lines.
std::string sse_data(std::string_view payload);
// "event: <name>\ndata: <payload>\n\n"
std::string sse_event(std::string_view name, std::string_view payload);
// ": <text>\n\n" (keep-alive comment)
std::string sse_comment(std::string_view text);

// A response with content type text/event-stream, caching and proxy buffering off.
Response sse_response(std::function<void(StreamSink&)> producer);

}  // namespace kovra::http
