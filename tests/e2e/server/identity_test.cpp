// Who a request is: the bearer token of the request only, mapped to users/<id>/<mode>; no user
// is answered 401 by the application's error mapping.
#include "core/errors.h"
#include "core/files.h"
#include "support/harness.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

// The test needs a route that requires a user; this one lists projects.
constexpr const char* kUserRoute = "/api/local/projects/list";

// An auth_token file on disk does not help. No header, a lowercase "bearer", or a sub of ".." or
// "a/b" all answer 401, and no users/9 directory is created.
TEST(Identity, RequestWithoutUsableBearerIs401EvenWithATokenFile) {
  Server server;
  ASSERT_TRUE(write_text_file(server.data_root() / "auth_token", token_for("9")).ok());
  const std::string good = token_for("9");
  for (const http::HeaderList& headers :
       {http::HeaderList{}, http::HeaderList{{"Authorization", "bearer " + good}},
        http::HeaderList{{"Authorization", "Bearer " + make_token({{"sub", ".."}})}},
        http::HeaderList{{"Authorization", "Bearer " + make_token({{"sub", "a/b"}})}}}) {
    auto res = server.send("GET", kUserRoute, "", "", headers);
    EXPECT_EQ(res.status, 401);
    Json body = res.json();
    EXPECT_EQ(body["code"], 401);
    EXPECT_EQ(body["msg"], std::string("未登录: ") + kNoUserMessage);
    EXPECT_TRUE(body["data"].is_null());
  }
  EXPECT_FALSE(fs::exists(server.data_root() / "users" / "9"));
}

// sub may be numeric, and an empty sub falls back to user_id. mode is case-insensitive and
// trimmed, and an unknown mode lands in live.
TEST(Identity, ClaimsPickUserAndMode) {
  Server server;
  struct {
    Json payload;
    const char* dir;  // the mode root the request lands in
  } cases[] = {
      {{{"sub", 42}}, "users/42/live"},
      {{{"sub", ""}, {"user_id", 7}, {"mode", "Sim"}}, "users/7/sim"},
      {{{"sub", "8"}, {"mode", "LIVE "}}, "users/8/live"},
      {{{"sub", "9"}, {"mode", "paper"}}, "users/9/live"},
  };
  for (const auto& c : cases) {
    auto res = server.post("/api/local/preferences/save", {{"content", "偏好"}}, make_token(c.payload));
    EXPECT_EQ(res.status, 200) << c.payload.dump() << " " << res.body;
    EXPECT_TRUE(fs::exists(server.data_root() / c.dir / "data/preferences.md")) << c.dir;
  }
  // "paper" never gets its own directory.
  EXPECT_FALSE(fs::exists(server.data_root() / "users/9/paper"));
}

}  // namespace
}  // namespace kovra::test
