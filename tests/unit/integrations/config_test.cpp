#include "integrations/config.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "integrations/secret_store.h"
#include "support/in_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kovra::integrations {
namespace {

class IntegrationConfig : public test::InProcessRoutes {
 protected:
  void SetUp() override {
    InProcessRoutes::SetUp();
    set_machine_id_source([] { return "machine-a"; });
  }
  void TearDown() override {
    set_machine_id_source({});
    ::unsetenv("KOVRA_WECOM_WEBHOOK_BASE");
    InProcessRoutes::TearDown();
  }
  fs::path feishu() const { return paths::integrations_root("3") / "feishu.json"; }
  Json stored() const { return read_json_file(feishu()).value; }
  void at(int64_t unix_seconds) {
    clock::set_now_source([unix_seconds] { return clock::SysTime(std::chrono::seconds(unix_seconds)); });
  }
};

TEST_F(IntegrationConfig, PartialFileLoadsWithDefaultsAndOldBitIsDropped) {
  write_raw(feishu(), R"({"app_id": "cli_1", "capabilities": {"qmt_trade": true, "plan_write": true}})");
  const Json c = load_feishu_config("3");
  EXPECT_EQ(c["app_id"], "cli_1");
  EXPECT_EQ(c["app_secret_enc"], "");
  EXPECT_EQ(c["bound_open_ids"], Json::array());
  EXPECT_EQ(c["enabled"], false);
  EXPECT_EQ(c["capabilities"], (Json{{"chat_read", true}, {"plan_read", true}, {"alert_push", true},
                                     {"plan_write", true}, {"live_trade", false}}));
  ASSERT_TRUE(set_enabled("3", false).ok());
  EXPECT_FALSE(stored()["capabilities"].contains("qmt_trade"));

  EXPECT_FALSE(get_capability("3", "live_trade"));
  EXPECT_FALSE(get_capability("3", "qmt_trade"));
  EXPECT_TRUE(get_capability("3", "plan_write"));
}

TEST_F(IntegrationConfig, CreatedFileHasKeyOrderAndPrivateMode) {
  at(1700000000);
  ASSERT_TRUE(set_feishu_credentials("3", "  cli_abc ", " secret ").ok());
  const Json c = stored();
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "app_secret_enc", "bound_open_ids", "capabilities", "enabled",
                                            "updated_at"}));
  EXPECT_EQ(c["app_id"], "cli_abc");
  EXPECT_EQ(c["updated_at"], 1700000000);
  EXPECT_EQ(c.dump().find("secret\""), std::string::npos);
#ifndef _WIN32  // mode bits: see tests/wine/unit-excluded.txt
  struct stat st {};
  ASSERT_EQ(::stat(feishu().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto creds = get_feishu_credentials("3");
  ASSERT_TRUE(creds.ok() && creds->has_value());
  EXPECT_EQ((*creds)->second, "secret");

  EXPECT_EQ(set_feishu_credentials("3", "x", "  ").error().message, "app_id / app_secret 不能为空");
  set_machine_id_source([] { return "machine-b"; });
  EXPECT_TRUE(get_feishu_credentials("3").error().message.starts_with("解密失败"));
}

TEST_F(IntegrationConfig, BindingTwiceKeepsOneEntry) {
  at(100);
  ASSERT_TRUE(add_bound_open_id("3", "ou_a", "Alice").ok());
  at(200);
  ASSERT_TRUE(add_bound_open_id("3", "ou_a", "").ok());
  ASSERT_TRUE(add_bound_open_id("3", "ou_b").ok());
  const Json bindings = stored()["bound_open_ids"];
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0], (Json{{"open_id", "ou_a"}, {"display_name", "Alice"}, {"bound_at", 200}}));
  EXPECT_TRUE(is_bound("3", "ou_a"));
  EXPECT_FALSE(is_bound("3", ""));
  EXPECT_FALSE(is_bound("4", "ou_a"));
  EXPECT_EQ(add_bound_open_id("3", " ").error().message, "open_id 不能为空");

  EXPECT_TRUE(*remove_bound_open_id("3", "ou_a"));
  EXPECT_FALSE(*remove_bound_open_id("3", "ou_a"));
  EXPECT_FALSE(is_bound("3", "ou_a"));
}

TEST_F(IntegrationConfig, CapabilityNamesAreChecked) {
  auto bad = set_capability("3", "qmt_trade", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "未知 capability: qmt_trade (可选: alert_push, chat_read, live_trade, plan_read, plan_write)");
  ASSERT_TRUE(set_capability("3", "chat_read", false).ok());
  EXPECT_FALSE(get_capability("3", "chat_read"));
  EXPECT_EQ(stored()["capabilities"]["chat_read"], false);
}

TEST_F(IntegrationConfig, DamagedFileReadsAsDefaultsButIsNeverOverwritten) {
  write_raw(feishu(), "{\"app_id\": \"cli_1\", \"bound_open_ids\": [");
  EXPECT_FALSE(is_bound("3", "ou_a"));
  EXPECT_EQ(load_feishu_config("3"), default_feishu_config());
  EXPECT_FALSE(read_feishu_config_file("3").has_value());
  for (auto change : {+[] { return add_bound_open_id("3", "ou_a"); }, +[] { return set_enabled("3", true); },
                      +[] { return set_capability("3", "plan_read", false); }}) {
    auto result = change();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message.starts_with("feishu.json 已损坏"));
  }
  EXPECT_EQ(*read_file(feishu()), "{\"app_id\": \"cli_1\", \"bound_open_ids\": [");
  ASSERT_TRUE(clear_feishu_credentials("3").ok());  // deleting stays possible
  EXPECT_FALSE(fs::exists(feishu()));
}

TEST_F(IntegrationConfig, WecomWebhookAddresses) {
  ::setenv("KOVRA_WECOM_WEBHOOK_BASE", "http://127.0.0.1:9/cgi-bin/webhook/send", 1);
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=abc", true},
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send", true},
      {"http://127.0.0.1:9/cgi-bin/webhook/send?key=abc", true},  // the configured stand-in
      {"http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=abc", false},
      {"https://qyapi.weixin.qq.com.evil.example/cgi-bin/webhook/send?key=abc", false},
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/sendmore?key=abc", false},
      {"https://evil.example/?u=https://qyapi.weixin.qq.com/cgi-bin/webhook/send", false},
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=a b", false},
      {"http://127.0.0.1:10/cgi-bin/webhook/send?key=abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_webhook(c.url), c.allowed) << c.url;

  auto bad = set_wecom_webhook("3", "https://example.com/hook");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "企微 webhook URL 格式错误, 应该是 https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=...");
  ASSERT_TRUE(set_wecom_webhook("3", " https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k ").ok());
  EXPECT_EQ(load_wecom_config("3")["webhook_url"], "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k");
  ASSERT_TRUE(set_wecom_webhook("3", "").ok());
  const Json w = load_wecom_config("3");
  EXPECT_EQ(w["webhook_url"], "");
  EXPECT_EQ(w["alert_push_enabled"], true);
}

}  // namespace
}  // namespace kovra::integrations
