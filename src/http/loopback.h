// Browser safety checks on the Host and Origin headers: only this machine's own pages may call
// the server. A page of another site sends its own Origin; a DNS-rebinding page sends its own
// host name in Host. So both headers are parsed strictly: a loopback address literal
// (127.0.0.0/8, [::1]) or "localhost", optionally followed by a numeric port, and nothing else.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::http {

// The host part of a Host header value ("[::1]:80" -> "[::1]", "localhost" -> "localhost"),
// lower-cased; nullopt unless the value is a host (name, IPv4 or bracketed IPv6 literal) with
// an optional numeric port and nothing else.
std::optional<std::string> parse_host_header(std::string_view value);

bool is_loopback_host(std::string_view host_header);  // "127.0.0.1:5589", "localhost", "[::1]:80"
// "http://localhost:5173"; "null" (sandboxed frames, file: pages) and anything with a path,
// user name or foreign host is not.
bool is_loopback_origin(std::string_view origin);

}  // namespace kovra::http
