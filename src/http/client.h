// The one outbound HTTP client (libcurl). Every module that calls out goes through here.
// Time limits: `connect_timeout` for the connection, `read_timeout` for a silence between
// received bytes (so a long stream that keeps talking is never cut), and an optional
// `total_timeout`. Errors are values that tell "cannot connect", "timed out" and "other" apart.
// Any thread may call. Each thread keeps one libcurl handle, so calls from the same thread to the
// same host reuse an open connection (no state of one call leaks into the next).
#pragma once

#include "http/message.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kovra::http {

enum class ClientError { none, connect, timeout, other };

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  bool send_body = false;  // send `body` even when empty (POST with an empty body)
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds total_timeout{0};  // 0: none
  bool follow_redirects = false;
  // Ask for compressed answers and decode them; "Content-Encoding" then stays in the headers
  // but the body is already decoded.
  bool decode_content = true;
};

struct ClientResponse {
  ClientError error = ClientError::none;
  std::string error_message;  // libcurl's text when error != none
  int status = 0;
  HeaderList headers;         // of the final answer (after redirects)
  std::string body;           // empty for streamed calls
  std::string effective_url;

  bool ok() const { return error == ClientError::none; }
  std::string header(std::string_view name) const { return find_header(headers, name); }
};

ClientResponse fetch(const ClientRequest& request);

// Streams the body: `on_headers` runs once with the status and headers before any data
// (return false to stop), `on_data` for each received piece (return false to stop). A stop
// requested by a callback is not an error.
ClientResponse fetch_stream(const ClientRequest& request,
                            const std::function<bool(std::string_view)>& on_data,
                            const std::function<bool(int, const HeaderList&)>& on_headers = {});

// Percent-encodes a query value.
std::string url_encode(std::string_view value);

// Sets up the transfer library (and the TLS library under it) now rather than at the first
// call. A program that registers exit handlers which stop threads calls this first: exit
// handlers run in reverse order, so its threads then end before the TLS library cleans up.
void init_client_library();

}  // namespace kovra::http
