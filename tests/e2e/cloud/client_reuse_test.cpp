// The outbound client keeps a handle (and its open connections) per thread: calls on one thread
// must not inherit each other's method, body or headers, and a call made from inside another
// call's data callback must work on a handle of its own.
#include "core/encoding.h"
#include "http/client.h"
#include "support/harness.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

TEST(ClientReuse, CallsOnOneThreadShareNothingButTheConnection) {
  CloudStub stub;
  http::ClientRequest post;
  post.method = "POST";
  post.url = stub.url() + "/api/x/post";
  post.body = "payload";
  post.headers = {{"X-Only-Once", "1"}, {"Content-Type", "text/plain"}};
  ASSERT_EQ(http::fetch(post).status, 200);

  std::string nested_status;
  http::ClientRequest outer;
  outer.url = stub.url() + "/api/x/outer";
  auto res = http::fetch_stream(outer, [&](std::string_view) {
    http::ClientRequest inner;
    inner.method = "PUT";
    inner.url = stub.url() + "/api/x/inner";
    inner.body = "inner body";
    nested_status = std::to_string(http::fetch(inner).status);
    return true;
  });
  ASSERT_TRUE(res.ok()) << res.error_message;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(nested_status, "200");

  http::ClientRequest get;
  get.url = stub.url() + "/api/x/get";
  ASSERT_EQ(http::fetch(get).status, 200);

  std::map<std::string, Json> seen;
  for (const auto& r : stub.requests()) seen[r["path"]] = r;
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen["/api/x/inner"]["method"], "PUT");
  EXPECT_EQ(encoding::base64_decode(seen["/api/x/inner"]["body_base64"].get<std::string>()), "inner body");
  for (const char* path : {"/api/x/outer", "/api/x/get"}) {
    SCOPED_TRACE(path);
    const Json& r = seen[path];
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["body_base64"], "");
    EXPECT_FALSE(r["headers"].contains("X-Only-Once"));
    EXPECT_FALSE(r["headers"].contains("Content-Type"));
  }
}

}  // namespace
}  // namespace kovra::test
