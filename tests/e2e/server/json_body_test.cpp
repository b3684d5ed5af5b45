// A hostile JSON body must get the route's answer for a bad body, never take the server down.
#include "support/harness.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

TEST(JsonBody, DeeplyNestedBodyIsABadBodyOnEveryRoute) {
  Server server(ServerOptions{.extra_args = {"--no-agent"}});
  const std::string token = token_for("deep", "sim");
  // A value nested 100,000 deep followed by another key: copying it once overflowed the stack.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"b\":1}";
  struct Case {
    const char* method;
    const char* path;
    int status;  // what the route answers for a body that is not JSON
  } cases[] = {
      {"POST", "/api/local/settings", 200},  // not JSON counts as an empty update
      {"POST", "/api/trade/watchlist", 400},
      {"POST", "/api/local/picks", 400},
      {"POST", "/api/local/sim/attach", 400},
      {"POST", "/api/local/stock-files/write", 400},
  };
  for (const auto& c : cases) {
    auto res = server.send(c.method, c.path, deep, token, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(res.status, c.status) << c.path << " " << res.body;
    ASSERT_TRUE(server.process().running()) << c.path;
  }
  EXPECT_EQ(server.get("/api/local/settings", token).status, 200);
}

}  // namespace
}  // namespace kovra::test
