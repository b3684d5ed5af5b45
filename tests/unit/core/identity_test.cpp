/*
 * Tests how the user identity and trading mode are resolved: from an exact Bearer header inside a
 * request scope, and outside any request from the environment token and then the token file. JWT
 * payloads are decoded without verification, ids unsafe as path parts are refused, and path
 * helpers and settings reads are checked. Every test uses its own HOME and starts with no token in
 * the environment.
 */
#include "core/encoding.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/paths.h"
#include "core/request_context.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra {
namespace {

using test::make_token;
using test::token_for;

// Each test gets its own HOME and no token in the environment.
class Identity : public ::testing::Test {
 protected:
  // The environment token is removed so an outer value cannot decide which user is found.
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("KOVRA_AUTH_TOKEN");
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("KOVRA_AUTH_TOKEN");
  }
  void write_token_file(const std::string& token) {
    ASSERT_TRUE(write_text_file(paths::auth_token_path(), token + "\n").ok());
  }
  test::TempDir home_;
  std::string old_home_;
};

// The scope installs the request context for the call and removes it on return.
std::optional<std::string> user_with_header(const std::string& header) {
  RequestScope scope(RequestContext{header});
  return identity::get_request_user_id();
}

std::string mode_with_payload(const Json& payload) {
  RequestScope scope(RequestContext{"Bearer " + make_token(payload)});
  return identity::resolve_mode();
}

// A token file for user 9 exists, to show that a request scope never falls back to it.
TEST_F(Identity, RequestUsesOnlyAnExactBearerHeader) {
  write_token_file(token_for("9"));
  const std::string t = token_for("42");
  struct {
    std::string header;
    std::optional<std::string> user;
  } cases[] = {
      {"Bearer " + t, "42"},
      {"Bearer   " + t + "  ", "42"},
      {"bearer " + t, std::nullopt},  // lower-case scheme word: no user, file not consulted
      {"", std::nullopt},
      {"Bearer not-a-token-but-long-enough", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_with_header(c.header), c.user) << c.header;

  // Inside a request whose header yields no user, path helpers throw rather than use the file.
  RequestScope scope(RequestContext{"bearer " + t});
  EXPECT_THROW(paths::mode_root(), NoUserError);
}

// sub wins when non-empty; an empty sub falls to user_id; numeric claims come back as strings.
TEST_F(Identity, PayloadClaims) {
  struct {
    Json payload;
    std::optional<std::string> user;
  } cases[] = {
      {{{"sub", 42}}, "42"},
      {{{"sub", ""}, {"user_id", 7}}, "7"},
      {{{"user_id", "abc"}}, "abc"},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(user_with_header("Bearer " + make_token(c.payload)), c.user) << c.payload.dump();

  // Ids that could escape or break a path, or are 256 characters long, are refused when the path
  // is built.
  for (const std::string& bad : std::vector<std::string>{"..", ".", "a/b", "a\\b", "x\ny", std::string(256, 'x')}) {
    RequestScope scope(RequestContext{"Bearer " + make_token({{"sub", bad}})});
    EXPECT_THROW(paths::user_root(), NoUserError) << bad;
  }
}

// The mode claim is trimmed and lower-cased; anything but live or sim, and a missing claim, give
// live.
TEST_F(Identity, ModeClaim) {
  EXPECT_EQ(mode_with_payload({{"sub", "1"}}), "live");
  EXPECT_EQ(mode_with_payload({{"sub", "1"}, {"mode", "LIVE "}}), "live");
  EXPECT_EQ(mode_with_payload({{"sub", "1"}, {"mode", "Sim"}}), "sim");
  EXPECT_EQ(mode_with_payload({{"sub", "1"}, {"mode", "paper"}}), "live");
  EXPECT_EQ(identity::resolve_mode("sim"), "sim");
  EXPECT_EQ(identity::resolve_mode("bogus"), "live");
}

// Without a request scope: no token anywhere throws, the file is used, the environment token wins
// over it.
TEST_F(Identity, BackgroundThreadsUseEnvironmentThenTokenFile) {
  EXPECT_THROW(paths::user_root(), NoUserError);
  write_token_file(token_for("file-user"));
  EXPECT_EQ(identity::get_request_user_id(), "file-user");

  ::setenv("KOVRA_AUTH_TOKEN", token_for("env-user").c_str(), 1);
  EXPECT_EQ(identity::get_request_user_id(), "env-user");

  // An error message put into the variable by mistake falls through to the file.
  ::setenv("KOVRA_AUTH_TOKEN", "error: could not fetch token from keychain", 1);
  EXPECT_EQ(identity::get_request_user_id(), "file-user");

  // An explicitly given id is trimmed before it becomes a folder name.
  EXPECT_EQ(paths::user_root("  77 "), home_.path() / ".kovra-trade-hk" / "users" / "77");
}

// Bad base64, a single part or a non-JSON payload each give an empty result instead of an error.
TEST_F(Identity, UndecodablePayloadGivesNoUser) {
  EXPECT_TRUE(identity::decode_jwt_payload_unverified("eyJhbGciOiJIUzI1NiJ9.@@@@.sig").empty());
  EXPECT_TRUE(identity::decode_jwt_payload_unverified("only-one-part").empty());
  std::string not_json = encoding::base64url_encode("not json", false);
  EXPECT_TRUE(identity::decode_jwt_payload_unverified("eyJ." + not_json + ".x").empty());
  // padding is added before decoding
  Json payload = identity::decode_jwt_payload_unverified(make_token({{"sub", "abc"}}));
  EXPECT_EQ(payload["sub"], "abc");
}

// A missing file, a truncated one, or JSON that is not an object all read as an empty object; a
// leading UTF-8 byte order mark is skipped.
TEST_F(Identity, SettingsFileReads) {
  auto path = paths::settings_path();
  EXPECT_EQ(paths::read_settings_file(), Json::object());
  ASSERT_TRUE(write_text_file(path, "\xEF\xBB\xBF{\"a\": 1}").ok());
  EXPECT_EQ(paths::read_settings_file()["a"], 1);
  ASSERT_TRUE(write_text_file(path, "{\"a\": ").ok());
  EXPECT_EQ(paths::read_settings_file(), Json::object());
  ASSERT_TRUE(write_text_file(path, "[1]").ok());
  EXPECT_EQ(paths::read_settings_file(), Json::object());
  ASSERT_TRUE(write_text_file(path, "null").ok());
  EXPECT_EQ(paths::read_settings_file(), Json::object());
}

// Path helpers create the parent folders but never the file; account paths sit outside any user
// folder.
TEST_F(Identity, PathFunctionsCreateDirectoriesNotFiles) {
  auto routes = paths::routes_path("5", "sim");
  EXPECT_TRUE(fs::is_directory(routes.parent_path()));
  EXPECT_FALSE(fs::exists(routes));
  EXPECT_EQ(routes, home_.path() / ".kovra-trade-hk/users/5/sim/data/routes.json");
  EXPECT_EQ(paths::account_db_path(), home_.path() / ".kovra-trade-hk/_accounts/ibkr/account.db");
  EXPECT_EQ(paths::account_data_root("other"), home_.path() / ".kovra-trade-hk/_accounts/other");
}

}  // namespace
}  // namespace kovra
