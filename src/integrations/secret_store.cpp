/*
 * Builds Fernet tokens with OpenSSL's AES-128-CBC plus an HMAC-SHA256 tag, and binds them to this
 * machine and user by hashing the machine identifier, user id and a fixed salt into the key.
 * encrypt_secret and decrypt_secret derive that key on every call from machine_id(), which asks
 * the test seam first and otherwise the platform function. The only shared state is that seam
 * under its mutex.
 */
#include "integrations/secret_store.h"

#include "core/encoding.h"
#include "core/text.h"
#include "core/thread_annotations.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <mutex>

namespace kovra::integrations {

using text::trim;

namespace {

// Changing it makes every stored secret unreadable.
constexpr std::string_view kKeySalt = "kovra-im-secret-v1-hk";
static_assert(kKeySalt.size() == 21);

constexpr unsigned char kVersion = 0x80;
// 1 + 8 + 16 = 25 bytes, so the time stamp sits at offsets 1..8 and the IV at 9..24.
constexpr size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr size_t kMac = 32;

Mutex source_mutex;
std::function<std::string()> id_source GUARDED_BY(source_mutex);

// Frees the context on every return path; ctx is null if allocation failed, which both callers
// check before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The 44-character key text decodes to 32 bytes: the first 16 sign, the last 16 encrypt. The empty
// string returned only marks success.
Result<std::string> split_key(std::string_view key, std::string& signing, std::string& encryption) {
  auto raw = encoding::base64url_decode(key);
  if (!raw || raw->size() != 32) return Error::invalid("Fernet key must be 32 url-safe base64-encoded bytes");
  signing = raw->substr(0, 16);
  encryption = raw->substr(16);
  return std::string();
}

}  // namespace

Result<std::string> fernet_encrypt(std::string_view key, std::string_view plain, uint64_t unix_time,
                                   std::string_view iv) {
  std::string signing, encryption;
  if (auto k = split_key(key, signing, encryption); !k) return k.error();
  if (iv.size() != 16) return Error::internal("Fernet IV must be 16 bytes");

  // PKCS#7 padding adds 1 to 16 bytes, so 16 spare bytes always suffice: 20 plain bytes give 32
  // cipher bytes, and 16 give 32 as well.
  std::string cipher(plain.size() + 16, '\0');
  CipherCtx c;
  int n1 = 0, n2 = 0;
  if (!c.ctx ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(encryption.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n1,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n1, &n2) != 1)
    return Error::internal("AES 加密失败");
  cipher.resize(static_cast<size_t>(n1 + n2));

  std::string token;
  token.reserve(kHeader + cipher.size() + kMac);
  token.push_back(static_cast<char>(kVersion));
  for (int shift = 56; shift >= 0; shift -= 8) token.push_back(static_cast<char>((unix_time >> shift) & 0xff));
  token.append(iv);
  token.append(cipher);
  // The tag covers version, time stamp, IV and cipher text, that is everything appended so far.
  token.append(encoding::hmac_sha256(signing, token));
  return encoding::base64url_encode(token, true);
}

Result<std::string> fernet_decrypt(std::string_view key, std::string_view token) {
  std::string signing, encryption;
  if (auto k = split_key(key, signing, encryption); !k) return k.error();
  const Error bad = Error::invalid("invalid token");
  auto raw = encoding::base64url_decode(token);
  // The smallest valid token is 25 + 16 + 32 = 73 bytes: header, one cipher block and the tag.
  if (!raw || raw->size() < kHeader + 16 + kMac) return bad;
  if (static_cast<unsigned char>((*raw)[0]) != kVersion) return bad;
  const size_t body = raw->size() - kMac;
  if ((body - kHeader) % 16 != 0) return bad;
  const std::string mac = encoding::hmac_sha256(signing, std::string_view(*raw).substr(0, body));
  // The tag is compared in constant time before any decryption, so altered input never reaches
  // AES.
  if (CRYPTO_memcmp(mac.data(), raw->data() + body, kMac) != 0) return bad;

  const std::string_view iv = std::string_view(*raw).substr(9, 16);
  const std::string_view cipher = std::string_view(*raw).substr(kHeader, body - kHeader);
  std::string plain(cipher.size() + 16, '\0');
  CipherCtx c;
  int n1 = 0, n2 = 0;
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(encryption.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) != 1)
    return bad;
  plain.resize(static_cast<size_t>(n1 + n2));
  return plain;
}

std::string machine_id_from_platform();  // machine_id_<platform>.cpp

std::string machine_id() {
  {
    MutexLock lock(source_mutex);
    // The test source is called while the mutex is held; the platform lookup runs after it is
    // released.
    if (id_source) return id_source();
  }
  return machine_id_from_platform();
}

void set_machine_id_source(std::function<std::string()> source) {
  MutexLock lock(source_mutex);
  id_source = std::move(source);
}

std::string ioreg_platform_uuid(std::string_view output) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    // Only the first line naming the key is used; if it has no '=', the result is "" without
    // reading further lines.
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) return "";
      std::string_view value = line.substr(eq + 1);
      // Blanks, tabs, carriage returns and quotes come off both ends, so `  "IOPlatformUUID" =
      // "A1-B2"` yields A1-B2.
      auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"'; };
      while (!value.empty() && strip(value.front())) value.remove_prefix(1);
      while (!value.empty() && strip(value.back())) value.remove_suffix(1);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return "";
}

std::string derive_key(std::string_view machine, std::string_view user_id) {
  const std::string seed = fmt::format("{}:{}:{}", machine, user_id, kKeySalt);
  std::string raw;
  raw.resize(32);
  unsigned int len = 0;
  // The 32-byte digest encodes to the 44-character form split_key requires, so any machine and
  // user text gives a usable key.
  EVP_Digest(seed.data(), seed.size(), reinterpret_cast<unsigned char*>(raw.data()), &len, EVP_sha256(), nullptr);
  return encoding::base64url_encode(raw, true);
}

Result<std::string> encrypt_secret(std::string_view plain, std::string_view user_id) {
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  // A fresh random IV on each call means the same secret encrypts to a different token each time.
  return fernet_encrypt(derive_key(machine_id(), user_id), plain, now, encoding::random_bytes(16));
}

Result<std::string> decrypt_secret(std::string_view token, std::string_view user_id) {
  // Trimming tolerates whitespace around a stored token, such as a trailing newline.
  const std::string trimmed = trim(token);
  if (trimmed.empty()) return Error::invalid("cipher is empty");
  auto plain = fernet_decrypt(derive_key(machine_id(), user_id), trimmed);
  // Every decryption failure, wrong key or altered token alike, becomes this one message naming
  // the user id.
  if (!plain)
    return Error::invalid(fmt::format(
        "解密失败: cipher 不是本机 (machine_id) + 本 user (user_id={}) 加密的, 或文件被篡改. "
        "请删掉 integrations.json 重新配置.",
        user_id));
  return plain;
}

}  // namespace kovra::integrations
