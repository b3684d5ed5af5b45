// Byte encodings and digests over OpenSSL: base64 (standard and url-safe), hex, SHA-256,
// HMAC-SHA256 and secure random bytes. Stateless; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::encoding {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet ("-", "_"); padding must already be complete for decoding.
std::string base64url_encode(std::string_view bytes, bool pad = true);
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw bytes

// Secure random bytes; throws std::runtime_error when the generator fails.
std::string random_bytes(size_t n);
// n lower-case hex digits from the secure generator.
std::string random_hex(size_t digits);

// Incremental SHA-256 for streamed data.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();

 private:
  void* ctx_;
};

}  // namespace kovra::encoding
