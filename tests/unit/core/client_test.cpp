#include "core/files.h"
#include "http/client.h"
#include "support/harness.h"

#include <gtest/gtest.h>

namespace kovra::http {
namespace {

// URLs come from outside input (release manifests, redirects): only the web schemes may be used.
TEST(HttpClient, RefusesSchemesOtherThanHttp) {
  test::TempDir dir;
  ASSERT_TRUE(write_text_file(dir.path() / "secret.txt", "SECRET").ok());
  for (const std::string& url : {"file://" + (dir.path() / "secret.txt").string(), std::string("ftp://127.0.0.1/x"),
                                 std::string("gopher://127.0.0.1/x")}) {
    ClientRequest req;
    req.url = url;
    auto res = fetch(req);
    EXPECT_FALSE(res.ok()) << url;
    EXPECT_EQ(res.body.find("SECRET"), std::string::npos) << url;
  }
}

TEST(HttpClient, TellsConnectionRefusedApart) {
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/";
  auto res = fetch(req);
  EXPECT_EQ(res.error, ClientError::connect);
}

}  // namespace
}  // namespace kovra::http
