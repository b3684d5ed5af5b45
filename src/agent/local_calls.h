// How the agent's tools call this very server: every tool that needs data sends an HTTP request
// to the address the server actually listens on, with the user's token, and reads the answer as
// text for the model. Failed requests are answers too ({"code", "error", ...}), never throws.
//
// The listening address is set once at start-up (set_local_server) before any turn runs; the
// rest is stateless. Any thread may call.
#pragma once

#include "core/json.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::agent {

inline constexpr size_t kToolResultMaxChars = 20000;
inline constexpr size_t kToolErrorBodyChars = 2000;
inline constexpr std::chrono::seconds kToolDefaultTimeout{30};
inline constexpr std::chrono::seconds kToolBatchBacktestTimeout{300};

// The host and port this server listens on. A wildcard host ("0.0.0.0", "::", "") is reached
// through 127.0.0.1. Until called: 127.0.0.1:5589.
void set_local_server(std::string_view host, int port);
// "http://127.0.0.1:5589"
std::string local_server_base();

struct LocalCall {
  std::string endpoint;            // "/api/trade/quarro/kline?stock_code=..." or without "/"
  std::string method = "GET";
  Json query = nullptr;            // object or null
  Json body = nullptr;             // null: none; a string is sent unchanged, anything else as JSON
  std::chrono::seconds timeout{0}; // <= 0: the default for the endpoint
};

// What would be sent: the method, the path with its query, the body and the time-out. An
// answer for the model instead when the call is refused before any request (empty endpoint,
// an endpoint this edition does not have, an unknown method).
struct PreparedCall {
  std::string method;
  std::string target;  // path and query, beginning with "/"
  std::optional<std::string> body;
  std::chrono::seconds timeout{0};
};
struct Prepared {
  std::optional<PreparedCall> call;
  Json refusal;  // set when `call` is empty
};
Prepared prepare_local_call(const LocalCall& call);

// The endpoint with a leading "/" (trimmed); the path part is everything before "?".
std::string normalise_endpoint(std::string_view endpoint);
std::string endpoint_path(std::string_view endpoint);

// An answer cut to 20000 characters plus "\n...[truncated N bytes]" (N: characters cut off).
std::string cut_tool_result(std::string text);

// Sends the call with "Authorization: Bearer <token>" and answers the text for the model.
std::string send_local_call(const std::string& token, const LocalCall& call);

}  // namespace kovra::agent
