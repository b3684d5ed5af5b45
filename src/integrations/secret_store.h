// The secret store: the Feishu app secret is kept on disk as a Fernet token (version byte 0x80,
// big-endian time stamp, IV, AES-128-CBC cipher text, HMAC-SHA256), in its URL-safe base64 text
// form, so any standard Fernet implementation reads it. The key is derived afresh for each call
// from the machine identifier and the local user: a copied data directory is unreadable on
// another machine, and another user of this machine cannot read it. It does not protect
// against code running as the same user on the same machine.
// Stateless apart from the test seams; any thread may call.
#pragma once

#include "core/status.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::integrations {

// --- Fernet, usable with any key (the published test vectors use fixed keys) ---

// `key` is the 44-character URL-safe base64 text of 32 bytes (signing half, then encryption
// half). `iv` must be 16 bytes.
Result<std::string> fernet_encrypt(std::string_view key, std::string_view plain, uint64_t unix_time,
                                   std::string_view iv);
// Verifies version, length, padding and MAC; the time stamp is not checked (no time-to-live).
Result<std::string> fernet_decrypt(std::string_view key, std::string_view token);

// --- the machine- and user-bound key ---

// The machine identifier (platform seam, machine_id_*.cpp); "" when none can be found.
std::string machine_id();
// Tests: replace the machine identifier; an empty function restores the platform's.
void set_machine_id_source(std::function<std::string()> source);
// The platform UUID in the output of `ioreg -rd1 -c IOPlatformExpertDevice` (macOS): on the first
// line that names IOPlatformUUID, the text after "=" without blanks and double quotes; "" if none.
std::string ioreg_platform_uuid(std::string_view output);

// URL-safe base64 of SHA-256("<machine id>:<user_id>:<salt>").
std::string derive_key(std::string_view machine, std::string_view user_id);

// Encrypts with this machine's key for the user (fresh IV, current time).
Result<std::string> encrypt_secret(std::string_view plain, std::string_view user_id);
// Fails with "cipher is empty" for an empty token, and with the "解密失败: ..." message when the
// token does not verify under this machine's and this user's key.
Result<std::string> decrypt_secret(std::string_view token, std::string_view user_id);

}  // namespace kovra::integrations
