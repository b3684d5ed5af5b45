#include "http/loopback.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kovra::http {

namespace {

// Empty text is rejected, so "1..2.3" fails here and a trailing ":" fails is_port.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dotted-quad IPv4 literal, four decimal parts without leading zeros (no octal or short forms,
// which resolvers read differently).
std::optional<std::array<int, 4>> parse_ipv4(std::string_view s) {
  std::array<int, 4> parts{};
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    // At most three digits keeps stoi in range. "01" is rejected for its leading zero, but "0"
    // alone passes.
    if (!is_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    parts[i] = std::stoi(std::string(part));
    if (parts[i] > 255) return std::nullopt;
    s.remove_prefix(std::min(s.size(), dot + 1));
    // Catches "1.2.3.", where the text runs out before the fourth part.
    if (i < 3 && s.empty()) return std::nullopt;
  }
  return parts;
}

// IPv6 literal of hexadecimal groups with at most one "::" (no embedded IPv4, no zone).
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> head{}, tail{};
  size_t nhead = 0, ntail = 0;
  // Reads colon-separated groups into out, starting at n; an empty part means zero groups, the
  // empty side of "::". It fails on an empty group between colons, a trailing colon, more than
  // four hex digits, a ninth group, or an upper-case digit. Callers pass lower-cased text.
  auto read_groups = [](std::string_view part, std::array<uint16_t, 8>& out, size_t& n) {
    if (part.empty()) return true;
    while (true) {
      const size_t colon = part.find(':');
      std::string_view g = part.substr(0, colon);
      if (g.empty() || g.size() > 4 || n == 8) return false;
      uint16_t value = 0;
      for (char c : g) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        value = uint16_t(value * 16 + d);
      }
      out[n++] = value;
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  const size_t gap = s.find("::");
  if (gap != std::string_view::npos) {
    // A second "::" is rejected; searching from gap + 1 also catches ":::" because the matches
    // overlap.
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!read_groups(s.substr(0, gap), head, nhead) || !read_groups(s.substr(gap + 2), tail, ntail))
      return std::nullopt;
    // "::" must stand for at least one zero group, so at most seven explicit groups are allowed.
    if (nhead + ntail > 7) return std::nullopt;
  } else if (!read_groups(s, head, nhead) || nhead != 8) {
    return std::nullopt;
  }
  std::array<uint16_t, 8> addr{};
  for (size_t i = 0; i < nhead; ++i) addr[i] = head[i];
  // Head groups fill from the front, tail groups from the back, and the gap stays zero, so "::1"
  // gives seven zeros then 1.
  for (size_t i = 0; i < ntail; ++i) addr[8 - ntail + i] = tail[i];
  return addr;
}

bool is_port(std::string_view s) {
  // Five digits at most keeps stoi from overflowing; "65536" passes the length check but fails the
  // bound.
  if (!is_digits(s) || s.size() > 5) return false;
  return std::stoi(std::string(s)) <= 65535;
}

bool is_name_char(char c) {
  // Only lower-case letters are needed because parse_host_header lower-cases the value first.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> parse_host_header(std::string_view value) {
  const std::string lower = text::to_lower_ascii(value);
  std::string_view v = lower;
  std::string_view host, port;
  bool has_port = false;
  if (v.starts_with('[')) {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = v.substr(0, close + 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;  // "[::1].evil:80"
      has_port = true;
      port = rest.substr(1);
    }
    // The returned host keeps its brackets so is_loopback_host can tell IPv6 from IPv4; "[]" fails
    // here with zero groups.
    if (!parse_ipv6(host.substr(1, host.size() - 2))) return std::nullopt;
  } else {
    // Without brackets the first colon ends the host, so a bare "::1" leaves an empty host and is
    // rejected.
    const size_t colon = v.find(':');
    host = v.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = v.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_name_char)) return std::nullopt;
  }
  if (has_port && !is_port(port)) return std::nullopt;  // "127.0.0.1:80@evil.example"
  return std::string(host);
}

bool is_loopback_host(std::string_view host_header) {
  const auto host = parse_host_header(host_header);
  if (!host) return false;
  // Matched exactly, so "localhost.example" is not loopback.
  if (*host == "localhost") return true;
  if (host->starts_with('[')) {
    const auto addr = parse_ipv6(std::string_view(*host).substr(1, host->size() - 2));
    return addr && *addr == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  // a literal in 127/8 always names this machine, while a name could be rebound to it
  const auto addr = parse_ipv4(*host);
  return addr && (*addr)[0] == 127;
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme)) return is_loopback_host(origin.substr(scheme.size()));
  }
  return false;
}

}  // namespace kovra::http
