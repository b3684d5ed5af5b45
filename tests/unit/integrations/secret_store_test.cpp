/*
 * Tests the secret store. Its Fernet encryption and decryption are checked against the standard
 * test vector and against a set of broken tokens. Stored secrets must be bound to a machine id and
 * a user id through a derived key. The test also covers reading the platform UUID out of ioreg
 * output and the size of the derived key.
 */
#include "integrations/secret_store.h"

#include "core/encoding.h"

#include <gtest/gtest.h>

namespace kovra::integrations {
namespace {

// The published Fernet test vector (generate / verify): any standard implementation produces
// and accepts exactly this token.
constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00

// IV bytes 0 through 15 in order, as the vector uses.
std::string vector_iv() {
  std::string iv;
  for (char c = 0; c < 16; ++c) iv.push_back(c);
  return iv;
}

TEST(Fernet, PublishedVectorIsProducedAndVerified) {
  // Passing the vector's time and IV makes encryption deterministic, so the token must match
  // character for character.
  auto token = fernet_encrypt(kVectorKey, "hello", kVectorTime, vector_iv());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, kVectorToken);
  auto plain = fernet_decrypt(kVectorKey, kVectorToken);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "hello");
}

// A token whose MAC is recomputed over `body` (version, time, IV, cipher text), so that only
// the property under test is wrong.
std::string signed_token(const std::string& body) {
  // The first 16 bytes of the decoded key are the signing key that the MAC is computed with.
  const std::string key = *encoding::base64url_decode(kVectorKey);
  return encoding::base64url_encode(body + encoding::hmac_sha256(key.substr(0, 16), body), true);
}

TEST(Fernet, InvalidTokensAreRefused) {
  const std::string raw = *encoding::base64url_decode(kVectorToken);
  std::string bad_mac = raw;
  // Flips the lowest bit of the last MAC byte.
  bad_mac.back() = static_cast<char>(bad_mac.back() ^ 1);
  // Drops the 32-byte MAC so the body can be re-signed with a changed version byte.
  std::string bad_version = raw.substr(0, raw.size() - 32);
  bad_version[0] = static_cast<char>(0x81);
  std::string flipped_iv = raw.substr(0, raw.size() - 32);
  flipped_iv[24] = static_cast<char>(flipped_iv[24] ^ 0x55);  // the padding byte of the only block
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"incorrect mac", encoding::base64url_encode(bad_mac, true)},
      {"too short", encoding::base64url_encode(raw.substr(0, 40), true)},
      {"invalid base64", std::string(kVectorToken).replace(10, 1, "%")},
      {"payload size not a multiple of the block size", signed_token(raw.substr(0, raw.size() - 32 - 1))},
      {"unknown version", signed_token(bad_version)},
      {"padding error under a valid mac", signed_token(flipped_iv)},
      {"empty", ""},
  };
  // The streamed name says which case was wrongly accepted.
  for (const auto& c : cases) EXPECT_FALSE(fernet_decrypt(kVectorKey, c.token).ok()) << c.name;
}

class SecretStore : public ::testing::Test {
 protected:
  void TearDown() override { set_machine_id_source({}); }
  void on_machine(std::string id) {
    // The id is captured by value so the source outlives the argument.
    set_machine_id_source([id] { return id; });
  }
};

TEST_F(SecretStore, SecretIsBoundToMachineAndUser) {
  on_machine("machine-a");
  auto token = encrypt_secret("s3cret-值", "3");
  ASSERT_TRUE(token.ok());
  // No part of the plaintext may show in the token.
  EXPECT_EQ(token->find("s3cret"), std::string::npos);
  EXPECT_EQ(*decrypt_secret(*token, "3"), "s3cret-值");
  // a standard Fernet reader with the derived key reads it too
  EXPECT_EQ(*fernet_decrypt(derive_key("machine-a", "3"), *token), "s3cret-值");

  // Another user id derives another key, so the MAC check fails and the error names the user id
  // that was tried.
  auto other_user = decrypt_secret(*token, "4");
  ASSERT_FALSE(other_user.ok());
  EXPECT_EQ(other_user.error().message,
            "解密失败: cipher 不是本机 (machine_id) + 本 user (user_id=4) 加密的, 或文件被篡改. "
            "请删掉 integrations.json 重新配置.");
  on_machine("machine-b");  // the data directory copied to another machine
  EXPECT_FALSE(decrypt_secret(*token, "3").ok());
}

TEST(MachineId, PlatformUuidFromIoreg) {
  const std::string ioreg =
      "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
      "      \"IOPlatformUUID\" = \"A1B2C3D4-0000-1111-2222-333344445555\"\r\n"
      "      \"IOPlatformUUID-copy\" = \"other\"\n"
      "    }\n";
  // Only the key that is exactly IOPlatformUUID is taken; the -copy entry and the carriage return
  // after the closing quote are not part of the value.
  EXPECT_EQ(ioreg_platform_uuid(ioreg), "A1B2C3D4-0000-1111-2222-333344445555");
  // Without a UUID line, or on empty input, the result is an empty string.
  EXPECT_EQ(ioreg_platform_uuid("\"IOPlatformSerialNumber\" = \"C02XYZ\"\n"), "");
  EXPECT_EQ(ioreg_platform_uuid(""), "");
}

TEST_F(SecretStore, EmptyCipherAndKeyShape) {
  // A cipher of only spaces counts as empty.
  EXPECT_EQ(decrypt_secret("  ", "3").error().message, "cipher is empty");
  const std::string key = derive_key("m", "3");
  // 44 characters is the base64 length of 32 bytes: ceil(32 / 3) * 4 = 44.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_NE(key, derive_key("m", "4"));
  EXPECT_FALSE(machine_id().empty()) << "this machine has an identifier";
}

}  // namespace
}  // namespace kovra::integrations
