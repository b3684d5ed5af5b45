// SHA-256, HMAC-SHA256 and secure random bytes of core/encoding.h over Windows' own CNG
// (BCrypt), so the Windows build carries no crypto library of its own.
#include "core/encoding.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

namespace kovra::encoding {

namespace {

constexpr size_t kDigestBytes = 32;

// The provider handles are opened once and shared: CNG allows concurrent use of an algorithm
// handle from many threads (each hash object is separate).
BCRYPT_ALG_HANDLE provider(bool hmac) {
  // Both handles are opened on first use through function-local statics; if opening throws, the
  // static stays uninitialised and a later call tries again.
  static BCRYPT_ALG_HANDLE plain = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      throw std::runtime_error("SHA-256 provider unavailable");
    return h;
  }();
  static BCRYPT_ALG_HANDLE keyed = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      throw std::runtime_error("HMAC-SHA256 provider unavailable");
    return h;
  }();
  return hmac ? keyed : plain;
}

BCRYPT_HASH_HANDLE new_hash(std::string_view key, bool hmac) {
  BCRYPT_HASH_HANDLE h = nullptr;
  // The key reaches CNG only for HMAC; Sha256 passes an empty key with hmac false, so its object
  // is a plain hash.
  auto* secret = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider(hmac), &h, nullptr, 0, hmac ? secret : nullptr,
                                         hmac ? ULONG(key.size()) : 0, 0)))
    throw std::runtime_error("cannot create a SHA-256 hash");
  return h;
}

void feed(BCRYPT_HASH_HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // BCryptHashData takes a ULONG length, so data goes in pieces of at most 1 GiB: a 3 GiB string
    // takes three calls.
    const ULONG piece = bytes.size() > (1u << 30) ? (1u << 30) : ULONG(bytes.size());
    ::BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), piece, 0);
    bytes.remove_prefix(piece);
  }
}

std::string finish(BCRYPT_HASH_HANDLE h) {
  std::string out(kDigestBytes, '\0');
  ::BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), ULONG(out.size()), 0);
  ::BCryptDestroyHash(h);
  return out;
}

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view data) {
  BCRYPT_HASH_HANDLE h = new_hash(key, true);
  feed(h, data);
  return finish(h);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // Same 1 GiB split as feed; n of zero skips the loop and returns an empty string.
    const ULONG piece = n - done > (1u << 30) ? (1u << 30) : ULONG(n - done);
    // A null algorithm handle with the system-preferred flag draws from the default generator
    // without opening a provider.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), piece,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("secure random generator failed");
    done += piece;
  }
  return out;
}

Sha256::Sha256() : ctx_(new_hash({}, false)) {}
Sha256::~Sha256() {
  if (ctx_) ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
}
void Sha256::update(std::string_view bytes) { feed(static_cast<BCRYPT_HASH_HANDLE>(ctx_), bytes); }
std::string Sha256::hex_digest() {
  std::string digest = finish(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
  // Cleared because finish already destroyed the handle, so the destructor skips it.
  ctx_ = nullptr;
  return hex_encode(digest);
}

}  // namespace kovra::encoding
