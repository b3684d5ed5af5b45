/*
 * Implements the text helpers over UTF-8, decoding one code point at a time through utf8proc in
 * decode_one. On a byte that is not valid UTF-8 the helpers do one of three things: is_valid_utf8
 * and trim stop; sanitize_utf8 and to_code_points put U+FFFD in its place and step one byte;
 * length and truncate count it as one character. nfkc sanitizes before it normalises.
 * decode_utf8_or_gbk falls back to the platform's gbk_to_utf8.
 */
#include "core/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kovra::text {

namespace {

// Decodes one code point at s[i]; returns its length or 0 when invalid.
size_t decode_one(std::string_view s, size_t i, char32_t& cp) {
  utf8proc_int32_t c = 0;
  // utf8proc_iterate reads only the bytes left from i and returns a negative code when they do not
  // begin a valid sequence; mapping that to 0 gives callers one value to test.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) return 0;
  cp = static_cast<char32_t>(c);
  return static_cast<size_t>(n);
}

// ASCII controls 0x09-0x0D and 0x1C-0x1F, NEL and no-break space, then the Unicode space
// separators up to the ideographic space U+3000.
bool is_space_cp(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0)
    return true;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
      c == 0x205F || c == 0x3000)
    return true;
  return false;
}

}  // namespace

std::string trim(std::string_view s) {
  // Scan only the edges: plans and notes can be hundreds of kilobytes.
  size_t b = 0;
  char32_t cp;
  // An invalid byte ends the scan, so trimming never cuts into bytes that are not UTF-8.
  while (b < s.size()) {
    size_t n = decode_one(s, b, cp);
    if (n == 0 || !is_space_cp(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;  // step back to the lead byte of the last character
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = decode_one(s, start, cp);
    // The decoded character must end exactly at e, or the bytes before e are a broken sequence and
    // trimming stops. Example: "a" then U+3000 (E3 80 80) has e=4; start steps back to 1 and
    // decodes 3 bytes ending at 4, so e becomes 1, giving "a".
    if (n == 0 || start + n != e || !is_space_cp(cp)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at every position, so the whole input comes back as one part.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  // Every separator makes a boundary: "a,,b" split on "," gives "a", "", "b", and an empty input
  // gives one empty part.
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      out.emplace_back(s.substr(start, i - start));
      // "\r\n" counts as one break. A final break adds no empty line: "a\r\nb\n" gives "a" and
      // "b", and an empty input gives none.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern would match everywhere without advancing.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // The search resumes after the inserted text, so a replacement containing `from` is not
    // rescanned: "a" to "aa" in "aa" gives "aaaa".
    pos += to.size();
  }
  return s;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    size_t n = decode_one(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    size_t n = decode_one(s, i, cp);
    // Each invalid byte becomes its own U+FFFD and the scan resumes at the next byte: "\xC3("
    // becomes U+FFFD followed by "(".
    if (n == 0) {
      append_code_point(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t length(std::string_view s) {
  size_t count = 0, i = 0;
  char32_t cp;
  while (i < s.size()) {
    size_t n = decode_one(s, i, cp);
    // Stepping one byte past an invalid byte matches sanitize_utf8, where each such byte becomes
    // one U+FFFD.
    i += n ? n : 1;
    ++count;
  }
  return count;
}

std::string truncate(std::string_view s, size_t n) {
  size_t count = 0, i = 0;
  char32_t cp;
  // Counts as length does, so the cut falls after the nth code point and never inside a valid
  // sequence; n of 0 gives "".
  while (i < s.size() && count < n) {
    size_t len = decode_one(s, i, cp);
    i += len ? len : 1;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::vector<char32_t> to_code_points(std::string_view s) {
  std::vector<char32_t> out;
  // Each code point takes at least one byte, so the byte count bounds the result.
  out.reserve(s.size());
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    size_t n = decode_one(s, i, cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

void append_code_point(std::string& out, char32_t cp) {
  // Four bytes hold the longest UTF-8 sequence; the returned length says how many were written.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string from_code_points(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_code_point(out, cp);
  return out;
}

std::string nfkc(std::string_view s) {
  // utf8proc_NFKC needs valid, NUL-terminated UTF-8 and returns malloc'd memory freed below; on
  // failure the sanitized text comes back unnormalised.
  std::string valid = sanitize_utf8(s);
  utf8proc_uint8_t* result = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()));
  if (!result) return valid;
  std::string out(reinterpret_cast<const char*>(result));
  std::free(result);
  return out;
}

std::optional<std::string> decode_utf8_or_gbk(std::string_view s) {
  // Valid UTF-8 is tried first, so ASCII is never read as GBK.
  if (is_valid_utf8(s)) return std::string(s);
  return gbk_to_utf8(s);
}

}  // namespace kovra::text
