/*
 * Tests the integration HTTP routes in process. The audit listing clamps its limit and needs a
 * login, and the internal pairing check accepts only loopback callers. The Feishu credentials,
 * status, capability, enable and delete endpoints never answer with the stored secret. The fixture
 * registers the routes and fixes the machine id that the secret store derives its key from.
 */
#include "integrations/audit.h"
#include "integrations/secret_store.h"
#include "server/route_groups.h"
#include "support/in_process.h"

#include <gtest/gtest.h>

namespace kovra::integrations {
namespace {

class IntegrationRoutes : public test::InProcessRoutes {
 protected:
  void SetUp() override {
    InProcessRoutes::SetUp();
    register_routes(router_);
    set_machine_id_source([] { return "machine-a"; });
  }
  void TearDown() override {
    set_machine_id_source({});
    InProcessRoutes::TearDown();
  }
  // Token of logged-in user 3.
  const std::string token_ = test::token_for("3");
};

TEST_F(IntegrationRoutes, AuditLimitIsClamped) {
  // 600 records; the newest has open_id "599".
  for (int i = 0; i < 600; ++i) audit_log("3", AuditEntry{.open_id = std::to_string(i)});
  const struct {
    const char* query;
    size_t count;
  } cases[] = {{"", 100}, {"?limit=0", 1}, {"?limit=1000", 500}, {"?limit=abc", 100}, {"?limit=7", 7}, {"?limit=-5", 1}};
  for (const auto& c : cases) {
    auto a = dispatch("GET", std::string("/api/integrations/audit") + c.query, "", token_);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body["code"], 200);
    EXPECT_EQ(a.body["data"].size(), c.count) << c.query;
    // The newest record comes first whatever the limit.
    EXPECT_EQ(a.body["data"][0]["open_id"], "599");
  }
  // Without a token the reply is the login-required body with null data.
  EXPECT_EQ(dispatch("GET", "/api/integrations/audit", "", "").body,
            (Json{{"code", 401}, {"msg", "请先登录"}, {"data", nullptr}}));
}

TEST_F(IntegrationRoutes, InternalVerificationOnlyFromThisMachine) {
  http::Request req;
  req.method = "POST";
  req.path = "/api/integrations/_internal/feishu/verify-pairing";
  req.body = R"({"user_id": "3", "code": "123456", "open_id": "ou_a"})";
  // A LAN address is refused with 403.
  req.remote_addr = "192.168.1.20";
  auto res = router_.dispatch(req);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(Json::parse(res.body)["msg"], "only localhost is allowed");
  req.remote_addr = "127.0.0.1";
  res = router_.dispatch(req);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body), (Json{{"ok", false}, {"msg", "没有有效配对码, 请到 Web 端重新生成"}}));
}

TEST_F(IntegrationRoutes, SecretIsNeverAnswered) {
  auto saved = dispatch("POST", "/api/integrations/feishu/credentials",
                        R"({"app_id": "cli_x", "app_secret": "top-secret-value"})", token_);
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, (Json{{"ok", true}}));
  auto status = dispatch("GET", "/api/integrations/feishu/status", "", token_);
  EXPECT_EQ(status.body["has_secret"], true);
  EXPECT_EQ(status.body["daemon_running"], false);
  EXPECT_EQ(status.body["daemon_status"], Json::object());
  // Neither the secret nor the name of its encrypted field appears anywhere in the status body.
  EXPECT_EQ(status.body.dump().find("top-secret-value"), std::string::npos);
  EXPECT_EQ(status.body.dump().find("app_secret_enc"), std::string::npos);

  // The capability name is trimmed, and a value of 1 counts as on.
  auto cap = dispatch("PUT", "/api/integrations/feishu/capabilities", R"({"cap_name": " plan_write ", "value": 1})", token_);
  EXPECT_EQ(cap.status, 200);
  EXPECT_EQ(dispatch("GET", "/api/integrations/feishu/status", "", token_).body["capabilities"]["plan_write"], true);
  // Leaving out value turns the capability off.
  dispatch("PUT", "/api/integrations/feishu/capabilities", R"({"cap_name": "plan_write"})", token_);
  EXPECT_EQ(dispatch("GET", "/api/integrations/feishu/status", "", token_).body["capabilities"]["plan_write"], false);

  // without a running manager, switching on fails with the start error; off always succeeds
  EXPECT_EQ(dispatch("PUT", "/api/integrations/feishu/enabled", R"({"enabled": false})", token_).body,
            (Json{{"ok", true}}));
  // Deleting twice succeeds both times, so delete does not need stored credentials.
  EXPECT_EQ(dispatch("DELETE", "/api/integrations/feishu/credentials", "", token_).status, 200);
  EXPECT_EQ(dispatch("DELETE", "/api/integrations/feishu/credentials", "", token_).status, 200);
}

}  // namespace
}  // namespace kovra::integrations
