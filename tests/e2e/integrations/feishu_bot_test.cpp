// The Feishu bot end to end: the real server, configured through its routes, holds a long
// connection to the Feishu stand-in, answers events through the real chat endpoint (the cloud
// stand-in's model) and replies through the stand-in's open API.
#include "core/files.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using kovra::Json;
using kovra::test::call;

// App id and secret the stub is started with and that the tests later post to the credentials
// route. The status check expects the id's last six characters as app_id_tail, and the final
// checks search responses, audit and server output for the secret.
constexpr const char* kAppId = "cli_0123456789abcdef";
constexpr const char* kAppSecret = "very-secret-app-key-9x";

// Runs the stub binary as a child process on a free port and offers helpers for its control
// routes. The child's lifetime is tied to the ChildProcess held in process_.
class FeishuStub {
 public:
  // The port is chosen before launch and passed with --port. Throwing when nothing listens in time
  // makes suite setup fail at once instead of every later call timing out.
  FeishuStub() : port_(kovra::test::free_port()) {
    process_ = std::make_unique<kovra::test::ChildProcess>(
        std::vector<std::string>{KOVRA_FEISHU_STUB_BIN, "--port", std::to_string(port_), "--app-id", kAppId,
                                 "--app-secret", kAppSecret},
        std::map<std::string, std::string>{});
    if (!kovra::test::wait_for_port(port_)) throw std::runtime_error("feishu stub did not start");
  }
  // With the default empty path this is the bare base URL, which the server is given as its bot
  // API base.
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Snapshot of what the stub has recorded: connections, connects, replies, acks, endpoint_calls
  // and webhook_posts, as read by the tests below.
  Json state() const { return call("GET", url("/__stub/state")).json(); }
  // Sends an empty JSON object when no body is given; the tests use this for the deliver, drop,
  // raw and config control calls.
  Json post(const std::string& path, const Json& body = Json::object()) const {
    return call("POST", url(path), body.dump()).json();
  }

 private:
  int port_;
  std::unique_ptr<kovra::test::ChildProcess> process_;
};

// Builds one im.message.receive_v1 event in the 2.0 schema. The event_id is derived from
// message_id, so "om_1" gives "ev-om_1", and the chat id is always "oc_1".
Json text_event(const std::string& open_id, const std::string& text, const std::string& message_id,
                const std::string& chat_type = "p2p", const std::string& type = "text") {
  // Only type "text" carries the given text, JSON-encoded inside the content string. Any other
  // type gets a fixed image_key payload, and the text argument is ignored.
  const std::string content = type == "text" ? Json{{"text", text}}.dump() : R"({"image_key":"img_1"})";
  return Json{{"schema", "2.0"},
              {"header", {{"event_id", "ev-" + message_id}, {"event_type", "im.message.receive_v1"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", open_id}}}, {"sender_type", "user"}}},
                {"message",
                 {{"message_id", message_id}, {"chat_id", "oc_1"}, {"chat_type", chat_type},
                  {"message_type", type}, {"content", content}}}}}};
}

// The cloud stub, bot stub and server are static and shared by every test in this file.
// Server-side state such as bindings, pairing lockouts and rate windows therefore carries over
// from one test to the next.
class FeishuBotEndToEnd : public ::testing::Test {
 protected:
  // Both stubs must be running before the server is built, because their URLs go into its backend
  // option and environment.
  static void SetUpTestSuite() {
    cloud_ = std::make_unique<kovra::test::CloudStub>();
    feishu_ = std::make_unique<FeishuStub>();
    // KOVRA_FEISHU_RETRY_MS=100 sets the first reconnect wait, which the reconnect test reads back
    // from the log as 100, 200, 400, 800. The webhook base points at a path on the same bot stub.
    server_ = std::make_unique<kovra::test::Server>(kovra::test::ServerOptions{
        .backend = cloud_->url(),
        .env = {{"KOVRA_FEISHU_BASE_URL", feishu_->url()},
                {"KOVRA_WECOM_WEBHOOK_BASE", feishu_->url("/cgi-bin/webhook/send")},
                {"KOVRA_CHAT_TIMINGS", "keepalive=0.3,idle=5,grace=0.5,retention=1"},
                {"KOVRA_FEISHU_RETRY_MS", "100"}}});
    // the web log-in: the bot forwards with this user's token
    std::ofstream(server_->data_root() / "auth_token") << token_;
  }
  // Resets in reverse order of creation, so the server stops before the stubs it talks to exit.
  static void TearDownTestSuite() {
    server_.reset();
    feishu_.reset();
    cloud_.reset();
  }

  // Every integration route call carries the suite user's bearer token and a JSON content type. A
  // null body is sent as an empty body rather than the text "null".
  kovra::test::HttpResult route(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    return server_->send(method, "/api/integrations" + path, body.is_null() ? "" : body.dump(), token_,
                         {{"Content-Type", "application/json"}});
  }
  // Polls done every 50 ms until it is true or the deadline passes. It then calls done once more,
  // so a condition met right at the deadline still counts; false is returned only if that last
  // call fails.
  template <class F>
  static bool eventually(F done, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  // Connections currently held open at the stub.
  static int connections() { return feishu_->state()["connections"].get<int>(); }
  // Total connections ever opened at the stub. This count only grows, so the stop/start test
  // compares it before and after.
  static int connects() { return feishu_->state()["connects"].get<int>(); }
  // Replies to one message, waiting until `count` have arrived.
  static Json replies_to(const std::string& message_id, size_t count) {
    // Rebuilt on each poll so earlier polls' replies are not counted twice. If count is not
    // reached before the timeout, the partial list is returned and the caller's checks fail.
    Json mine = Json::array();
    eventually([&] {
      mine = Json::array();
      const Json state = feishu_->state();  // the loop must not run over a destroyed temporary
      for (const auto& r : state["replies"])
        if (r["message_id"] == message_id) mine.push_back(r);
      return mine.size() >= count;
    });
    return mine;
  }
  // Up to 500 audit records, taken from the response's data field.
  Json audit() const { return route("GET", "/audit?limit=500").json()["data"]; }
  // ASSERT inside a void helper returns only from this helper, not from the calling test.
  void deliver(const Json& event) const { ASSERT_EQ(feishu_->post("/__stub/deliver", {{"event", event}})["delivered"], true); }

  // Credentials must be saved before enabling. Waiting for exactly one live connection ensures
  // later deliveries reach a connected bot.
  void start_bot() const {
    ASSERT_EQ(route("POST", "/feishu/credentials", {{"app_id", kAppId}, {"app_secret", kAppSecret}}).status, 200);
    auto on = route("PUT", "/feishu/enabled", {{"enabled", true}});
    ASSERT_EQ(on.status, 200) << on.body;
    ASSERT_TRUE(eventually([] { return connections() == 1; }));
  }

  // Token for user "3". Setup writes it to the data root's auth_token file, and every route call
  // uses it.
  inline static const std::string token_ = kovra::test::token_for("3");
  inline static std::unique_ptr<kovra::test::CloudStub> cloud_;
  inline static std::unique_ptr<FeishuStub> feishu_;
  inline static std::unique_ptr<kovra::test::Server> server_;
};

TEST_F(FeishuBotEndToEnd, PairChatRefuseAndRateLimit) {
  // Issuing a pairing code before any credentials are stored is refused with a message.
  EXPECT_EQ(route("POST", "/feishu/pairing/issue").json()["msg"], "请先填入飞书 App ID / App Secret");
  start_bot();
  const Json status = route("GET", "/feishu/status").json();
  EXPECT_EQ(status["has_secret"], true);
  EXPECT_EQ(status["daemon_running"], true);
  EXPECT_EQ(status["daemon_status"]["app_id_tail"], "abcdef");

  // an unbound sender is refused; a bind command with the issued code binds it
  deliver(text_event("ou_alice", "你好", "om_1"));
  // starts_with is used because the refusal text continues past this prefix.
  EXPECT_TRUE(replies_to("om_1", 1)[0]["text"].get<std::string>().starts_with("当前 open_id 未与 KovraTrade 绑定"));
  const std::string code = route("POST", "/feishu/pairing/issue").json()["code"];
  // Spaces around the bind command and its code are tolerated.
  deliver(text_event("ou_alice", " /bind " + code + " ", "om_2"));
  EXPECT_EQ(replies_to("om_2", 1)[0]["text"], "绑定成功, 你现在可以直接在飞书里跟 KovraTrade 对话了");
  EXPECT_EQ(route("GET", "/feishu/status").json()["bound_open_ids"][0]["open_id"], "ou_alice");

  // a second sender, for the rate window: ten messages in 60 s are let through (and refused by
  // the switched-off chat_read), the eleventh is refused by the rate limit
  const std::string code2 = route("POST", "/feishu/pairing/issue").json()["code"];
  deliver(text_event("ou_dave", "/bind " + code2, "om_2b"));
  EXPECT_EQ(replies_to("om_2b", 1)[0]["text"], "绑定成功, 你现在可以直接在飞书里跟 KovraTrade 对话了");
  // With chat_read off, the ten messages that pass the rate limit end in a capability refusal.
  // Each of the eleven therefore gets exactly one reply, and none reaches the model.
  ASSERT_EQ(route("PUT", "/feishu/capabilities", {{"cap_name", "chat_read"}, {"value", 0}}).status, 200);
  for (int i = 0; i < 11; ++i) deliver(text_event("ou_dave", "第" + std::to_string(i) + "条", "om_rate" + std::to_string(i)));
  int limited_replies = 0;  // processed in parallel: which one is the eleventh is not fixed
  for (int i = 0; i < 11; ++i) {
    const Json r = replies_to("om_rate" + std::to_string(i), 1);
    ASSERT_EQ(r.size(), 1u) << i;
    // The comparison is a bool, which adds as 0 or 1.
    limited_replies += r[0]["text"] == "消息发送频率过快, 请稍后再试 (每分钟最多 10 条).";
  }
  EXPECT_EQ(limited_replies, 1);
  int limited = 0, no_capability = 0;
  // Counts only audit lines whose text starts with the prefix of the numbered messages, and polls
  // until all eleven are present.
  eventually([&] {  // each audit line follows its reply
    limited = no_capability = 0;
    for (const auto& r : audit()) {
      if (!r["text"].get<std::string>().starts_with("第")) continue;
      limited += r["outcome"] == "rejected_rate_limit";
      no_capability += r["outcome"] == "rejected_no_capability";
    }
    return limited + no_capability >= 11;
  });
  EXPECT_EQ(no_capability, 10);
  EXPECT_EQ(limited, 1);
  // Capability values are sent here as true and above as 0, and both are accepted.
  ASSERT_EQ(route("PUT", "/feishu/capabilities", {{"cap_name", "chat_read"}, {"value", true}}).status, 200);

  // a bound sender's text reaches the chat endpoint on the feishu channel; one gathered answer
  call("POST", cloud_->url() + "/__stub/llm/script",
       Json{{"task", ""}, {"answers", {{{"text", "腾讯今天放量上涨, 注意 400 元压力位."}}}}}.dump());
  // The LLM script above holds one answer. The turn yields two replies: an immediate
  // acknowledgement, then the answer with an AI notice appended after a blank line.
  deliver(text_event("ou_alice", "腾讯怎么样", "om_3"));
  const Json replies = replies_to("om_3", 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["text"], "收到, 正在分析中, 60s 左右回复...");
  EXPECT_EQ(replies[1]["text"], "腾讯今天放量上涨, 注意 400 元压力位.\n\n_内容由 AI 生成, 仅供参考, 请仔细甄别._");
  // Scans the model requests the cloud stub recorded for the channel marker in the prompt text.
  bool feishu_channel = false;
  for (const auto& r : cloud_->requests())
    if (r["path"] == "/api/llm/chat/completions" && r.dump().find("当前对话渠道: 飞书") != std::string::npos)
      feishu_channel = true;
  EXPECT_TRUE(feishu_channel) << "the chat turn ran on the feishu channel";
  // The session id is "feishu:" followed by the sender's open_id.
  EXPECT_EQ(server_->get("/api/agent/sessions/feishu:ou_alice", token_).status, 200);

  // refusals: an image from anyone, a group message (silent), an unbound sender
  deliver(text_event("ou_bob", "", "om_4", "p2p", "image"));
  EXPECT_EQ(replies_to("om_4", 1)[0]["text"], "当前飞书机器人只支持文本消息, 图片/语音/文件请用 Web 端处理.");
  deliver(text_event("ou_alice", "大家好", "om_5", "group"));
  deliver(text_event("ou_bob", "/bind 12345", "om_6"));  // five digits: an ordinary message
  // Waiting for om_6's reply lets the earlier messages be handled before the audit is polled.
  replies_to("om_6", 1);
  Json records;
  // The audit stores placeholders such as "[group msg]" and "[non-text:image]" for group and
  // non-text messages instead of their content.
  ASSERT_TRUE(eventually([&] {
    records = audit();
    const std::string all = records.dump();
    return all.find("[group msg]") != std::string::npos && all.find("/bind 12345") != std::string::npos &&
           all.find("[non-text:image]") != std::string::npos && all.find("腾讯怎么样") != std::string::npos;
  }));
  const Json state = feishu_->state();
  for (const auto& r : state["replies"]) EXPECT_NE(r["message_id"], "om_5") << "a group message gets no reply";

  // Returns the record's outcome and note joined by "|", or "missing" when no record has that
  // text.
  auto outcome_of = [&](const std::string& text) {
    for (const auto& r : records)
      if (r["text"] == text) return r["outcome"].get<std::string>() + "|" + r["note"].get<std::string>();
    return std::string("missing");
  };
  EXPECT_EQ(outcome_of("腾讯怎么样"), "accepted|");
  EXPECT_EQ(outcome_of("[non-text:image]"), "rejected_not_bound|non-text message type ignored");
  EXPECT_EQ(outcome_of("[group msg]"), "rejected_not_bound|chat_type=group (only p2p allowed)");
  EXPECT_EQ(outcome_of("/bind 12345"), "rejected_not_bound|not in allowlist");
  // The bind command is audited with its code masked, and the raw code appears nowhere in the
  // audit.
  EXPECT_EQ(outcome_of("/bind ******"), "pairing_ok|");
  EXPECT_EQ(records.dump().find(code), std::string::npos);

  // wrong codes from two senders count together; the third locks
  route("POST", "/feishu/pairing/issue");
  const char* answers[] = {"配对码错误, 还可尝试 2 次", "配对码错误, 还可尝试 1 次",
                           "配对码错误次数过多, 已锁定 10 分钟, 请稍后重试"};
  for (int i = 0; i < 3; ++i) {
    const std::string id = "om_wrong" + std::to_string(i);
    deliver(text_event(i % 2 ? "ou_bob" : "ou_carol", "/bind 999999", id));
    EXPECT_EQ(replies_to(id, 1)[0]["text"], answers[i]);
  }
  EXPECT_EQ(route("GET", "/feishu/pairing/status").json()["locked"], true);

  // the app secret appears in no answer, no audit line and no log line
  EXPECT_EQ(route("GET", "/feishu/status").body.find(kAppSecret), std::string::npos);
  EXPECT_EQ(audit().dump().find(kAppSecret), std::string::npos);
  EXPECT_EQ(server_->output().find(kAppSecret), std::string::npos);
}

TEST_F(FeishuBotEndToEnd, ConnectionComesBackAndStopStartKeepsOne) {
  start_bot();

  // stop and start (twice) leaves exactly one connection
  ASSERT_EQ(route("PUT", "/feishu/enabled", {{"enabled", false}}).status, 200);
  // Stopping is given a shorter 5 s timeout.
  EXPECT_TRUE(eventually([] { return connections() == 0; }, 5000));
  EXPECT_EQ(route("GET", "/feishu/status").json()["daemon_running"], false);
  const int before = connects();
  // Enabling twice in a row must open only one connection. The 300 ms sleep after it appears gives
  // any extra connect time to show up before connects is compared with before + 1.
  ASSERT_EQ(route("PUT", "/feishu/enabled", {{"enabled", true}}).status, 200);
  ASSERT_EQ(route("PUT", "/feishu/enabled", {{"enabled", true}}).status, 200);
  ASSERT_TRUE(eventually([] { return connections() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(connects(), before + 1);
  EXPECT_EQ(connections(), 1);

  // every event is acknowledged at once with the same ids, also when fragmented
  const size_t acks_before = feishu_->state()["acks"].size();
  // fragments=3 has the stub split the event across three frames. The bot must reassemble it,
  // acknowledge it once and reply once.
  ASSERT_EQ(feishu_->post("/__stub/deliver", {{"event", text_event("ou_zed", "分片", "om_frag")}, {"fragments", 3}})["delivered"],
            true);
  EXPECT_EQ(replies_to("om_frag", 1).size(), 1u);
  const Json acks = feishu_->state()["acks"];
  ASSERT_EQ(acks.size(), acks_before + 1);
  // The ack payload carries code 200, and its headers include biz_rt.
  EXPECT_EQ(acks.back()["payload"], "{\"code\":200}");
  EXPECT_TRUE(acks.back()["headers"].contains("biz_rt"));

  // a connection the platform drops, a garbage frame, a frame over the size limit and unanswered
  // pings all end in a reconnect (with a new endpoint call each time)
  auto reconnects_after = [&](const std::function<void()>& fault) {
    const int calls = feishu_->state()["endpoint_calls"].get<int>();
    fault();
    return eventually([&] {
      const Json s = feishu_->state();
      return s["endpoint_calls"].get<int>() > calls && s["connections"].get<int>() == 1;
    });
  };
  EXPECT_TRUE(reconnects_after([] { feishu_->post("/__stub/drop"); })) << "drop";
  EXPECT_TRUE(reconnects_after([] { feishu_->post("/__stub/raw", {{"hex", "ffffffffff"}}); })) << "malformed frame";
  EXPECT_TRUE(reconnects_after([] { feishu_->post("/__stub/raw", {{"size", (1 << 20) + 1}}); })) << "oversized frame";
  // Switching pongs off leaves the bot's pings unanswered. They are switched back on right after,
  // so the next connection can stay up.
  EXPECT_TRUE(reconnects_after([] { feishu_->post("/__stub/config", {{"pongs", false}}); })) << "no pongs";
  feishu_->post("/__stub/config", {{"pongs", true}});
  ASSERT_TRUE(eventually([] { return connections() == 1; }));
  // connections that die young wait twice as long each time
  std::vector<long> waits;
  const std::string log = server_->output();
  const std::regex wait_line("长连接中断 \\(.*\\), (\\d+) ms 后重连");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), wait_line); it != std::sregex_iterator(); ++it)
    waits.push_back(std::stol((*it)[1]));
  EXPECT_EQ(waits, (std::vector<long>{100, 200, 400, 800}));

  // new credentials stop the bot
  ASSERT_EQ(route("POST", "/feishu/credentials", {{"app_id", kAppId}, {"app_secret", kAppSecret}}).status, 200);
  const Json status = route("GET", "/feishu/status").json();
  EXPECT_EQ(status["daemon_running"], false);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_TRUE(eventually([] { return connections() == 0; }, 5000));
}

TEST_F(FeishuBotEndToEnd, RouteErrorsAndWecomWebhook) {
  // Without a bearer token, the route answers with body code 401, a message and null data.
  EXPECT_EQ(call("GET", server_->url("/api/integrations/feishu/status")).json(),
            (Json{{"code", 401}, {"msg", "请先登录"}, {"data", nullptr}}));
  EXPECT_EQ(route("DELETE", "/feishu/bindings/ou_nobody").json()["msg"], "找不到该绑定");
  // An unknown capability name is rejected with status 400.
  auto bad_cap = route("PUT", "/feishu/capabilities", {{"cap_name", "qmt_trade"}, {"value", true}});
  EXPECT_EQ(bad_cap.status, 400);
  // A whitespace-only app_id is refused with the empty-field message.
  EXPECT_EQ(route("POST", "/feishu/credentials", {{"app_id", " "}, {"app_secret", "x"}}).json()["msg"],
            "app_id / app_secret 不能为空");
  // The internal route is called without a token. An empty code is rejected with 400 and the
  // required-fields message.
  auto internal = call("POST", server_->url("/api/integrations/_internal/feishu/verify-pairing"),
                       Json{{"user_id", "3"}, {"code", ""}, {"open_id", "ou"}}.dump());
  EXPECT_EQ(internal.status, 400);
  EXPECT_EQ(internal.json()["msg"], "user_id / code / open_id 必填");

  EXPECT_EQ(route("POST", "/wecom/test").json()["msg"], "尚未配置 webhook URL");
  // A URL outside the expected webhook form is refused with 400. starts_with is used because the
  // message goes on to show the expected form.
  auto foreign = route("PUT", "/wecom/webhook", {{"webhook_url", "http://169.254.169.254/latest?key=x"}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_TRUE(foreign.json()["msg"].get<std::string>().starts_with("企微 webhook URL 格式错误, 应该是 "));
  // A URL under the stub's webhook path with a key passes validation.
  ASSERT_EQ(route("PUT", "/wecom/webhook", {{"webhook_url", feishu_->url("/cgi-bin/webhook/send?key=robotkey1234567890")}}).status,
            200);
  auto sent = route("POST", "/wecom/test");
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json post = feishu_->state()["webhook_posts"].back();
  EXPECT_EQ(post["body"]["msgtype"], "text");
  EXPECT_EQ(post["body"]["text"]["content"],
            "[KovraTrade] 测试消息: 企微 webhook 配置正常.\n这条消息由你的 KovraTrade 客户端发起.");

  // The stub answers the next posts with errcode 93000, and the route relays both errcode and
  // errmsg in its message.
  feishu_->post("/__stub/config", {{"wecom_errcode", 93000}});
  EXPECT_EQ(route("POST", "/wecom/test").json()["msg"], "企微错误 errcode=93000 errmsg=stub errmsg");
  feishu_->post("/__stub/config", {{"wecom_errcode", 0}});
  // The loop runs i=2..19, which is eighteen sends. Together with the two earlier sends after
  // configuring, that makes twenty in the minute, so the next send is refused.
  for (int i = 2; i < 20; ++i) ASSERT_EQ(route("POST", "/wecom/test").status, 200) << i;
  const size_t posts = feishu_->state()["webhook_posts"].size();
  EXPECT_EQ(route("POST", "/wecom/test").json()["msg"], "速率超限 (每分钟最多 20 条)");
  EXPECT_EQ(feishu_->state()["webhook_posts"].size(), posts) << "no network call over the limit";

  // Deleting the webhook and the credentials leaves empty strings in their status fields.
  ASSERT_EQ(route("DELETE", "/wecom/webhook").status, 200);
  EXPECT_EQ(route("GET", "/wecom/status").json()["webhook_url"], "");
  ASSERT_EQ(route("DELETE", "/feishu/credentials").status, 200);
  EXPECT_EQ(route("GET", "/feishu/status").json()["app_id"], "");
}

}  // namespace
