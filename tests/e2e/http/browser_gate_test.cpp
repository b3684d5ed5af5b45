// Black-box tests of the browser gate: which Host and Origin headers may reach local data.
#include "support/harness.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

class BrowserGate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<Server>(ServerOptions{.extra_args = {"--no-agent"}}); }
  static void TearDownTestSuite() { server_.reset(); }
  inline static std::unique_ptr<Server> server_;
};

// Sandboxed frames and file: pages send "Origin: null" and need no preflight for a text/plain
// POST: they must not replace the log-in token.
TEST_F(BrowserGate, NullOriginCannotSaveToken) {
  auto save = server_->send("POST", "/api/local/save-token", R"({"token":"x.y.z"})", "",
                            {{"Origin", "null"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(save.status, 403);
  for (const auto& entry : fs::recursive_directory_iterator(server_->data_root()))
    EXPECT_NE(entry.path().filename(), "auth_token") << save.body;
  // the same body from the server's own page is taken
  EXPECT_EQ(server_->send("POST", "/api/local/save-token", R"({"token":"x.y.z"})", "",
                          {{"Origin", server_->url()}, {"Content-Type", "text/plain"}})
                .status,
            200);
  EXPECT_EQ(server_->send("GET", "/api/local/settings", "", "", {{"Origin", "null"}}).status, 403);
}

TEST_F(BrowserGate, LookalikeHostsAndOriginsAreRefused) {
  const std::string port = std::to_string(server_->port());
  const http::HeaderList refused[] = {
      {{"Origin", "http://[::1].evil.example"}},
      {{"Origin", "http://127.0.0.1:" + port + "@evil.example"}},
      {{"Host", "[::1].evil:" + port}},
      {{"Host", "127.0.0.1:" + port + "@evil.example"}},
      {{"Host", "localhost.evil.example"}},
  };
  for (const auto& headers : refused)
    EXPECT_EQ(server_->send("GET", "/api/local/settings", "", "", headers).status, 403) << headers[0].second;
  const http::HeaderList allowed[] = {
      {{"Origin", "http://[::1]:" + port}},
      {{"Host", "localhost:" + port}},
      {{"Host", "[::1]:" + port}},
  };
  for (const auto& headers : allowed)
    EXPECT_NE(server_->send("GET", "/api/local/settings", "", "", headers).status, 403) << headers[0].second;
}

}  // namespace
}  // namespace kovra::test
