/*
 * Implements base64 in both directions and hex, plus sha256_hex and random_hex over the platform's
 * Sha256 and random_bytes. One encoder serves both alphabets: base64url_encode runs it with the
 * standard table and swaps "+" and "/" afterwards, while the decoder picks the URL pair through
 * value_of.
 */
#include "core/encoding.h"

#include <stdexcept>

namespace kovra::encoding {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Each started three-byte group yields four characters, the most that padding can produce.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  while (i + 3 <= bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
    i += 3;
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    // Leftover bytes fill the top of v: "Ma" gives indexes 19, 22, 4, so "TWE=", or "TWE" without
    // padding.
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out += (rest == 2) ? "=" : "==";
  }
  return out;
}

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::optional<std::string> decode(std::string_view text, bool url) {
  std::string clean;
  // Line breaks and spaces are dropped first so wrapped text decodes; what remains must be a
  // multiple of four.
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // "=" may appear only in the last group, in its third or fourth place; a later non-pad
        // character is refused, so "TW=E" fails.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pads;
      } else {
        if (pads) return std::nullopt;
        v[k] = value_of(c, url);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xFF);
    // Each pad removes one output byte: "TWE=" yields the two bytes "Ma".
    if (pads < 2) out += char((n >> 8) & 0xFF);
    if (pads < 1) out += char(n & 0xFF);
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, false); }

std::string base64url_encode(std::string_view bytes, bool pad) {
  std::string s = encode(bytes, kStd, pad);
  for (auto& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, true); }

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

std::string random_hex(size_t digits) {
  // Bytes are rounded up and the surplus digit cut: 5 digits take 3 bytes, giving 6 hex digits
  // trimmed to 5.
  return hex_encode(random_bytes((digits + 1) / 2)).substr(0, digits);
}

}  // namespace kovra::encoding
