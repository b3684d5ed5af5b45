/*
 * Hand-written parsers over string_views for the parts of HTTP that the server adapter handles
 * itself. parse_query decodes each name and value through percent_decode. parse_multipart relies
 * on header_param for the boundary and for each part's name and file name. media_type reduces a
 * Content-Type to its bare lowercase type for the two form checks. Malformed input is reported
 * through return values: bad escapes stay literal, nameless pairs are skipped, and a broken
 * multipart body gives false.
 */
#include "http/wire.h"

#include "core/text.h"

namespace kovra::http {

namespace {

// Value of one hexadecimal digit in either case, or -1, which percent_decode reads as "not an
// escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips only spaces and tabs from both ends; other whitespace is kept.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Bare media type, trimmed and lowercased: "Multipart/Form-Data; boundary=x" gives
// "multipart/form-data".
std::string media_type(std::string_view content_type) {
  return text::to_lower_ascii(text::trim(content_type.substr(0, content_type.find(';'))));
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape needs two characters after the "%", so with "%4" or a trailing "%" the sign is
    // copied as it is.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Two digits form one byte: "%2F" gives 2*16+15 = 47. i then skips both digits.
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

void parse_query(std::string_view query, std::multimap<std::string, std::string>& out) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = trim_blanks(query.substr(0, amp));
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const size_t eq = pair.find('=');
    std::string_view name = trim_blanks(pair.substr(0, eq));
    // For "&=v&c", the empty pair and the nameless "=v" are skipped, and only c is added, with an
    // empty value.
    if (name.empty()) continue;
    std::string_view value = eq == std::string_view::npos ? std::string_view() : trim_blanks(pair.substr(eq + 1));
    // The multimap keeps repeated names: "a=1&a=2" adds both pairs.
    out.emplace(percent_decode(name, true), percent_decode(value, true));
  }
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  // Starts at the first ";", so the leading token (the media type or "form-data") is never read as
  // a parameter.
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find_first_of("=;", i);
    // A parameter without "=" is skipped: i moves to the next ";", or to npos, which ends the
    // loop.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    // Only the stored key is lowercased, so `name` must be passed in lowercase to match.
    std::string key = text::to_lower_ascii(text::trim(value.substr(i, eq - i)));
    size_t v = eq + 1;
    std::string parsed;
    size_t next;
    // A quoted value runs to the next quote with no escape handling, or to the end when the quote
    // is never closed; a ";" inside the quotes stays in the value.
    if (v < value.size() && value[v] == '"') {
      size_t close = value.find('"', v + 1);
      if (close == std::string_view::npos) close = value.size();
      parsed = std::string(value.substr(v + 1, close - v - 1));
      next = value.find(';', close);
    } else {
      next = value.find(';', v);
      parsed = text::trim(value.substr(v, next == std::string_view::npos ? std::string_view::npos : next - v));
    }
    if (key == name) return parsed;
    i = next;
  }
  return std::nullopt;
}

bool is_multipart_form(std::string_view content_type) { return media_type(content_type) == "multipart/form-data"; }

bool is_urlencoded_form(std::string_view content_type) {
  return media_type(content_type) == "application/x-www-form-urlencoded";
}

bool parse_multipart(std::string_view content_type, std::string_view body, Request& req) {
  auto boundary = header_param(content_type, "boundary");
  // A missing or empty boundary, or one over 200 bytes, refuses the body outright.
  if (!boundary || boundary->empty() || boundary->size() > 200) return false;
  const std::string delimiter = "--" + *boundary;
  // Every delimiter after the first must begin a new line, so it is searched for together with the
  // CRLF before it; that CRLF belongs to the delimiter, not to the content.
  const std::string inner = "\r\n" + delimiter;
  // the first delimiter opens the body or follows a preamble line
  size_t pos;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else {
    pos = body.find(inner);
    if (pos == std::string_view::npos) return false;
    pos += inner.size();
  }
  while (true) {
    // "--" right after a delimiter marks the closing one; whatever follows is ignored.
    if (body.substr(pos, 2) == "--") return true;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    size_t content_start;
    std::string_view head;
    // An empty line straight after the delimiter means the part has no headers.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      content_start = pos + 2;
    } else {
      size_t end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) return false;
      head = body.substr(pos, end - pos);
      content_start = end + 4;
    }
    // Without a following delimiter (for example, a body lacking its closing one), the parse
    // fails; parts stored before that stay in req.
    size_t content_end = body.find(inner, content_start);
    if (content_end == std::string_view::npos) return false;

    UploadedFile part;
    for (const auto& line : text::split(head, "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = text::to_lower_ascii(text::trim(std::string_view(line).substr(0, colon)));
      std::string_view value = std::string_view(line).substr(colon + 1);
      if (name == "content-type") {
        part.content_type = text::trim(value);
      } else if (name == "content-disposition") {
        part.field = header_param(value, "name").value_or("");
        part.filename = header_param(value, "filename").value_or("");
      }
    }
    part.content = std::string(body.substr(content_start, content_end - content_start));
    // A part without a file name, including filename="", becomes a form field; a part with no name
    // parameter is stored under the empty name.
    if (part.filename.empty()) {
      req.form_fields[part.field] = std::move(part.content);
    } else {
      req.files.push_back(std::move(part));
    }
    // Example: "--X\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--X--" stores
    // form_fields["a"] = "1", and the next turn meets the closing "--".
    pos = content_end + inner.size();
  }
}

size_t body_limit_for(std::string_view path, const BodyLimits& limits) {
  static constexpr std::string_view kLarge[] = {
      "/api/local/stock-files/",                                                      // uploads
      "/api/trade/", "/api/cloud/", "/api/llm/", "/api/auth/", "/api/payment/", "/api/cohort/",  // forwarders
  };
  // The match includes the trailing slash: "/api/llm/chat" gets limits.large, while "/api/llm"
  // gets limits.json.
  for (std::string_view prefix : kLarge)
    if (path.starts_with(prefix)) return limits.large;
  return limits.json;
}

}  // namespace kovra::http
