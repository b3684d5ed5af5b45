/*
 * Relays a UI request to the cloud base URL and relays the cloud's answer back. forward_request
 * picks the target, the scaled time limit, the error shape and the log prefix from the path.
 * forward builds the outgoing call from filtered headers and the raw body. It then either maps a
 * transport failure to a local 502, 503 or 504, or copies the cloud's status, body and headers.
 * Only framing headers are dropped, since the body arrives whole and decoded.
 */
#include "cloud/proxy.h"

#include "cloud/backend.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "http/client.h"
#include "http/envelope.h"

#include <cstdlib>
#include <string>

namespace kovra::cloud {

namespace {

using namespace std::chrono_literals;

// Case-insensitive match: the name is lowercased, so every entry in names must be written in lower
// case.
bool header_is(std::string_view name, std::initializer_list<std::string_view> names) {
  const std::string lower = text::to_lower_ascii(name);
  for (auto n : names)
    if (lower == n) return true;
  return false;
}

http::Response plain_error(int status, const std::string& message) {
  return http::json_response(Json{{"error", message}}, status);
}

http::Response envelope_error(int status, const std::string& message) {
  return http::json_response(http::envelope(status, message, Json::object()), status);
}

}  // namespace

std::chrono::milliseconds forward_time_limit(std::string_view path) {
  // Backtests get 120 s, web searches 200 s, log-in, payment and cohort 30 s, and everything else
  // 60 s.
  if (path.starts_with("/api/cloud/") && text::contains(path, "/backtest")) return 120s;
  // a web search can block for up to 180 seconds upstream
  if (path.starts_with("/api/llm/") && text::contains(path, "web-search")) return 200s;
  if (path.starts_with("/api/auth") || path.starts_with("/api/payment") || path.starts_with("/api/cohort"))
    return 30s;
  return 60s;
}

double time_limit_scale() {
  // Read once per process; later changes to the variable have no effect.
  static const double scale = [] {
    const char* env = std::getenv("KOVRA_PROXY_TIMEOUT_SCALE");
    if (!env || !*env) return 1.0;
    char* end = nullptr;
    double v = std::strtod(env, &end);
    // Anything not wholly a number in (0, 10] falls back to 1, e.g. "0.05" turns 60 s into 3 s,
    // while "20" or "2x" gives 1.
    return (end && *end == '\0' && v > 0 && v <= 10) ? v : 1.0;
  }();
  return scale;
}

std::string encode_path(std::string_view decoded_path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded_path.size());
  for (unsigned char c : decoded_path) {
    // Letters, digits, sub-delimiters, '-', '.', '_', '~', ':', '@' and '/' pass through; every
    // other byte, including each byte of a UTF-8 character, becomes %XX, e.g. a space becomes %20.
    bool keep = std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

http::HeaderList forward_request_headers(const http::HeaderList& in) {
  const std::string client_version = version::header_value();
  http::HeaderList out;
  out.reserve(in.size() + 1);
  for (const auto& [k, v] : in) {
    if (header_is(k, {"host", "connection", "content-length", "transfer-encoding", "accept-encoding"}))
      continue;
    // The client's X-Client-Version is dropped only when this program has a value to add, so this
    // program's value replaces the client's; with none, the client's header passes through.
    if (!client_version.empty() && header_is(k, {"x-client-version"})) continue;
    out.emplace_back(k, v);
  }
  if (!client_version.empty()) out.emplace_back("X-Client-Version", client_version);
  return out;
}

http::Response forward(const http::Request& req, const ForwardOptions& options) {
  http::ClientRequest call;
  call.method = options.method;
  call.url = backend_url() + options.target;
  call.headers = forward_request_headers(req.headers);
  call.body = req.body;
  // An empty body is sent as no body at all.
  call.send_body = !req.body.empty();
  call.connect_timeout = options.time_limit;
  call.read_timeout = options.time_limit;
  call.total_timeout = options.time_limit;
  // The client decodes compressed answers, so accept-encoding is dropped on the way out and
  // content-encoding on the way back.
  call.decode_content = true;

  http::ClientResponse answer = http::fetch(call);
  const bool plain = options.shape == ErrorShape::plain;
  switch (answer.error) {
    case http::ClientError::none:
      break;
    case http::ClientError::connect:
      // A refused connection maps to 503, a timeout to 504 and any other transport error to 502;
      // only the last case is logged.
      return plain ? plain_error(503, "agent_service is not running. Please start it on port 5011.")
                   : envelope_error(503, "api_server is not reachable");
    case http::ClientError::timeout:
      return plain ? plain_error(504, options.timeout_error) : envelope_error(504, "api_server timeout");
    case http::ClientError::other: {
      std::string line = options.log_prefix;
      if (!options.log_subject.empty()) line += " " + options.log_subject;
      log::get("proxy")->error("{} {}", line, answer.error_message);
      const std::string message = "Proxy error: " + answer.error_message;
      return plain ? plain_error(502, message) : envelope_error(502, message);
    }
  }

  http::Response out;
  out.status = answer.status;
  // Used when the cloud's answer carries no Content-Type.
  out.content_type = "application/octet-stream";
  out.body = std::move(answer.body);
  for (auto& [k, v] : answer.headers) {
    // the body is whole and already decoded: length and encoding are this server's to set
    if (header_is(k, {"connection", "content-length", "content-encoding", "transfer-encoding"})) continue;
    if (header_is(k, {"content-type"})) {
      out.content_type = v;
      continue;
    }
    out.headers.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

http::Response forward_request(const http::Request& req) {
  ForwardOptions o;
  o.method = req.method;
  // Re-encodes the router's decoded path, while the raw query is appended untouched.
  o.target = encode_path(req.path);
  if (!req.raw_query.empty()) o.target += "?" + req.raw_query;
  // e.g. a backtest path with a scale of 0.5 gets 60000 ms.
  o.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(forward_time_limit(req.path) *
                                                                      time_limit_scale());
  o.log_subject = req.path;
  const std::string& p = req.path;
  if (p.starts_with("/api/cloud")) {
    o.timeout_error = "Backend timeout (cloud strategy)";
    o.log_prefix = "[proxy_cloud]";
  } else if (p.starts_with("/api/llm")) {
    o.timeout_error = "Backend timeout (llm gateway)";
    o.log_prefix = "[proxy_llm]";
  } else if (p.starts_with("/api/auth") || p.starts_with("/api/payment") || p.starts_with("/api/cohort")) {
    o.shape = ErrorShape::envelope;
    o.log_prefix = "[proxy_auth]";
  }
  return forward(req, o);
}

}  // namespace kovra::cloud
