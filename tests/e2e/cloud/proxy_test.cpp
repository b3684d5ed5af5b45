// The forwarders of the real binary against the cloud stand-in.
#include "core/encoding.h"
#include "support/harness.h"
#include "support/launch.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kovra::test {
namespace {

// Requests the stand-in received on `path`.
std::vector<Json> received(const CloudStub& stub, const std::string& path) {
  // Matches the path exactly; the query string arrives in its own field, so it does not have to be
  // stripped here.
  std::vector<Json> out;
  for (const auto& r : stub.requests())
    if (r["path"] == path) out.push_back(r);
  return out;
}

// The harness starts the server on this stub and reads kBackendSuffix for the backend URL.
class ProxyTest : public ServerOnStub<ProxyTest> {
 public:
  static constexpr const char* kBackendSuffix = "/";  // the forwarders drop a trailing "/"
};

// One case for each forwarder group and method. Each case must pass on the method, the raw query,
// the body bytes, the bearer token and the custom headers unchanged.
TEST_F(ProxyTest, ForwardsMethodQueryHeadersAndBodyOfEachGroup) {
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "/api/trade/quarro/kline"},     {"POST", "/api/trade/risk-config/x"},
      {"PUT", "/api/cloud/strategies/s1"},    {"DELETE", "/api/cloud/strategies/s1"},
      {"POST", "/api/llm/anything"},          {"GET", "/api/auth/me"},
      {"PUT", "/api/auth/profile"},           {"POST", "/api/payment/orders"},
      {"GET", "/api/payment/plans"},          {"DELETE", "/api/cohort/members/7"},
  };
  // percent-encoding, "+" and an encoded "/" must arrive exactly as sent
  const std::string query = "q=%E8%85%BE%E8%AE%AF%20x&a=1+2&b=%2Fc&b=2&empty=";
  // bytes that are neither UTF-8 nor JSON
  const std::string body = std::string("{\"k\":\"\xe8\xb5\x84\"}\x00\xff\r\n", 13);
  // The stub log is reset for each case, so that received() sees only this case's request and a
  // duplicate or retried forward fails the size check.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    stub_->reset();
    // A GET is sent with no body, and for it the stub must also record an empty body.
    const bool with_body = std::string(c.method) != "GET";
    auto res = server_->send(c.method, std::string(c.path) + "?" + query, with_body ? body : "", "tok-123",
                             {{"X-Kovra-Trace", "t-1"}, {"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["stub"], "echo");
    auto reqs = received(*stub_, c.path);
    ASSERT_EQ(reqs.size(), 1u);
    const Json& r = reqs[0];
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(r["query"], query);
    EXPECT_EQ(encoding::base64_decode(r["body_base64"].get<std::string>()).value_or("?"), with_body ? body : "");
    EXPECT_EQ(r["headers"].value("Authorization", ""), "Bearer tok-123");
    EXPECT_EQ(r["headers"].value("X-Kovra-Trace", ""), "t-1");
    EXPECT_EQ(r["headers"].value("Content-Type", ""), "application/octet-stream");
    EXPECT_FALSE(r["headers"].contains("X-Client-Version"));  // development run
    // The Host header must not be copied from the UI's request to the local server.
    EXPECT_NE(r["headers"].value("Host", ""), "127.0.0.1:" + std::to_string(server_->port()));
  }
}

// These methods fall outside the set their group accepts. Each gets 405 and nothing reaches the
// stub, which the final check confirms.
TEST_F(ProxyTest, MethodsOutsideAGroupAnswer405) {
  for (auto [method, path] : {std::pair{"PUT", "/api/payment/orders"}, {"DELETE", "/api/payment/orders"},
                              {"PATCH", "/api/trade/x"}, {"PATCH", "/api/auth/x"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    EXPECT_EQ(server_->send(method, path, "{}").status, 405);
  }
  EXPECT_TRUE(stub_->requests().empty());
}

// Each failure rule applies to every path under its prefix. The auth route gets a 426 with an
// envelope body, and the trade route gets a 201 with plain text and extra headers. All of it must
// reach the UI as the cloud sent it.
TEST_F(ProxyTest, CloudStatusHeadersAndBodyComeBackUnchanged) {
  stub_->set_failures(Json::array({
      {{"prefix", "/api/auth/"}, {"status", 426}, {"body", R"({"code":426,"msg":"请升级客户端"})"}},
      {{"prefix", "/api/trade/"},
       {"status", 201},
       {"body", "plain words"},
       {"content_type", "text/plain; charset=utf-8"},
       {"headers", {{"X-Cloud-Trace", "abc"}, {"Cache-Control", "no-store"}}}},
  }));
  auto up = server_->get("/api/auth/me", "tok");
  EXPECT_EQ(up.status, 426);
  EXPECT_EQ(up.body, R"({"code":426,"msg":"请升级客户端"})");

  auto res = server_->get("/api/trade/x");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "plain words");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Cloud-Trace"), "abc");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
}

// The stub gzips a body of about 64 KiB. Because the client does not decode, equality with the
// payload shows that the proxy decompressed the answer, removed Content-Encoding and set
// Content-Length to the decoded size.
TEST_F(ProxyTest, GzipAnswerReachesTheUiDecoded) {
  std::string big(64 * 1024, 'a');
  const std::string payload = Json{{"code", 0}, {"data", big}}.dump();
  stub_->set_failures(Json::array({{{"prefix", "/api/trade/"}, {"status", 200}, {"body", payload}, {"gzip", true}}}));
  http::ClientRequest req;
  req.url = server_->url("/api/trade/big");
  req.decode_content = false;  // see exactly what the UI receives
  auto res = http::fetch(req);
  ASSERT_TRUE(res.ok()) << res.error_message;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, payload);
  EXPECT_FALSE(http::has_header(res.headers, "Content-Encoding"));
  EXPECT_EQ(res.header("Content-Length"), std::to_string(payload.size()));
}

// The drop rule makes the stub close the connection on any /api/ path. The trade route answers a
// bare object with exactly one "error" key, while the payment route answers the code/msg/data
// envelope. The server log also names the failing path.
TEST_F(ProxyTest, DroppedConnectionGivesWellFormed502InBothShapes) {
  stub_->set_failures(Json::array({{{"prefix", "/api/"}, {"drop", true}}}));
  auto plain = server_->get("/api/trade/x");
  EXPECT_EQ(plain.status, 502);
  Json p = plain.json();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p["error"].get<std::string>().starts_with("Proxy error: ")) << plain.body;

  auto env = server_->post("/api/payment/orders", Json{{"a", 1}});
  EXPECT_EQ(env.status, 502);
  Json e = env.json();
  EXPECT_EQ(e["code"], 502);
  EXPECT_TRUE(e["msg"].get<std::string>().starts_with("Proxy error: "));
  EXPECT_EQ(e["data"], Json::object());
  EXPECT_NE(server_->output().find("[proxy] /api/trade/x "), std::string::npos);
}

// No backend is given here, so the forwarders target a port with no listener. Trade, cloud and llm
// answer in the plain error shape, and auth and cohort answer in the envelope shape.
TEST(ProxyDown, UnreachableCloudGives503InBothShapes) {
  Server server(ServerOptions{.extra_args = {"--no-agent"}});  // backend: a port nobody listens on
  auto trade = server.get("/api/trade/x");
  EXPECT_EQ(trade.status, 503);
  EXPECT_EQ(trade.body, R"({"error":"agent_service is not running. Please start it on port 5011."})");
  for (const char* path : {"/api/cloud/x", "/api/llm/x"}) EXPECT_EQ(server.get(path).status, 503) << path;

  auto auth = server.get("/api/auth/me");
  EXPECT_EQ(auth.status, 503);
  EXPECT_EQ(auth.body, R"({"code":503,"msg":"api_server is not reachable","data":{}})");
  EXPECT_EQ(server.post("/api/cohort/join", Json::object()).json()["code"], 503);
}

// The scale factor multiplies each group's limit. For example, 60 s × 0.02 = 1.2 s, which is under
// the stub's 1.8 s delay, so that group answers 504 in its own shape. The backtest and web-search
// routes still answer 200, so their scaled limits are longer than the delay.
TEST(ProxyTimeLimits, EachGroupGivesUpAtItsOwnLimit) {
  CloudStub stub;
  // every limit shortened fifty-fold: 60 s -> 1.2 s, 120 s -> 2.4 s, 200 s -> 4 s, 30 s -> 0.6 s
  Server server(ServerOptions{.backend = stub.url(),
                              .extra_args = {"--no-agent"},
                              .env = {{"KOVRA_PROXY_TIMEOUT_SCALE", "0.02"}}});
  stub.set_failures(Json::array({{{"prefix", "/api/"}, {"delay_ms", 1800}}}));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/trade/slow", 504, R"({"error":"Backend timeout"})"},
      {"GET", "/api/cloud/strategies", 504, R"x({"error":"Backend timeout (cloud strategy)"})x"},
      {"GET", "/api/llm/models", 504, R"x({"error":"Backend timeout (llm gateway)"})x"},
      {"GET", "/api/auth/me", 504, R"({"code":504,"msg":"api_server timeout","data":{}})"},
      {"POST", "/api/cloud/strategies/s1/backtest", 200, nullptr},
      {"POST", "/api/llm/web-search", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Every case sends the same JSON body and no token, including the GET cases.
    auto res = server.send(c.method, c.path, R"({"query":"腾讯 财报"})", "", {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.body) EXPECT_EQ(res.body, c.body);
  }
}

// A copy of the binary placed next to a "kovra-trade.packaged" marker and a version.txt runs as a
// packaged build. It must forward the trimmed file version "2.0.1" in place of the UI's header,
// and must not forward the lower-case header alongside it.
TEST(ProxyVersionHeader, PackagedBuildSendsItsVersionInsteadOfTheUis) {
  CloudStub stub;
  TempDir dir;
  const fs::path exe = dir.path() / fs::path(server_binary()).filename();
  fs::copy_file(server_binary(), exe);
  fs::permissions(exe, fs::perms::owner_all);
  std::ofstream(dir.path() / "kovra-trade.packaged") << "";
  std::ofstream(dir.path() / "version.txt") << "  2.0.1\n";
  Server server(ServerOptions{.backend = stub.url(), .extra_args = {"--no-agent"}, .executable = exe});
  auto res = server.send("GET", "/api/trade/x", "", "", {{"x-client-version", "0.0.1"}});
  EXPECT_EQ(res.status, 200);
  auto reqs = received(stub, "/api/trade/x");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"].value("X-Client-Version", ""), "2.0.1");
  EXPECT_FALSE(reqs[0]["headers"].contains("x-client-version"));
}

}  // namespace
}  // namespace kovra::test
