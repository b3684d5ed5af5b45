// Forwarding of the UI's calls to the cloud service: market data (/api/trade), strategy platform
// (/api/cloud), LLM gateway (/api/llm), log-in (/api/auth), payment (/api/payment) and cohort
// (/api/cohort). A call goes out with the UI's own headers (minus the hop-by-hop ones) and raw
// body, and the cloud's status, headers and whole body come back unchanged; only failures to
// reach the cloud are answered locally. Stateless apart from the time-limit scale read once;
// any thread may call.
#pragma once

#include "http/message.h"

#include <chrono>
#include <string>
#include <string_view>

namespace kovra::cloud {

// How a failure to reach the cloud is answered: a plain {"error": ...} object (market data,
// strategy platform, LLM gateway) or the response envelope (log-in, payment, cohort).
enum class ErrorShape { plain, envelope };

struct ForwardOptions {
  std::string method;                  // sent method
  std::string target;                  // path and query after the base URL ("/api/trade/x?a=1")
  std::chrono::milliseconds time_limit{60000};
  ErrorShape shape = ErrorShape::plain;
  std::string timeout_error = "Backend timeout";  // plain shape: the 504 text
  // A failure answered 502 is logged at error level as "<log_prefix> <log_subject> <error>"
  // (the subject left out when empty).
  std::string log_prefix = "[proxy]";
  std::string log_subject;
};

// The unscaled time limit of the forwarder serving `path` (a request path such as
// "/api/cloud/strategies/backtest/run").
std::chrono::milliseconds forward_time_limit(std::string_view path);

// The factor applied to every forwarder time limit: KOVRA_PROXY_TIMEOUT_SCALE (a positive number)
// read once, else 1. Tests shorten the limits with it instead of waiting a minute.
double time_limit_scale();

// The request path written back in URL form: bytes outside the path's allowed characters are
// percent-encoded again (the router sees the decoded path).
std::string encode_path(std::string_view decoded_path);

// Request headers as forwarded: all but host, connection, content-length, transfer-encoding and
// accept-encoding (the body is decoded here, so the encodings are negotiated by this client);
// X-Client-Version set to version::header_value() when that is not empty.
http::HeaderList forward_request_headers(const http::HeaderList& in);

// Sends the request's headers and raw body to BACKEND_URL + options.target and answers with the
// cloud's status, body and headers (minus connection, content-length, content-encoding and
// transfer-encoding), or with the local failure answer of options.shape. Never throws.
http::Response forward(const http::Request& req, const ForwardOptions& options);

// The transparent forwarder of the six groups: target, time limit, error shape and log prefix
// chosen from the request path.
http::Response forward_request(const http::Request& req);

}  // namespace kovra::cloud
