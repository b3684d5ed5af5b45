// The agent runtime against the cloud stand-in's scripted gateway, in process.
#include "agent/agent_builder.h"
#include "agent/runtime/telemetry.h"
#include "core/encoding.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <thread>

namespace ag = kovra::agent;
namespace rt = kovra::agent::runtime;
using kovra::Json;
using kovra::test::call;

namespace {

// Each test gets its own HOME, checkpoint database and cloud stub. SetUp clears the stub's
// scripted LLM answers and its request log, so requests_to sees only this test's calls.
class AgentTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is set to the temp dir, which also holds the sandbox and the checkpoint database; the
    // third argument overwrites any existing value.
    setenv("HOME", home_.path().c_str(), 1);
    call("POST", stub_.url() + "/__stub/llm/reset");
    stub_.reset();
  }
  std::string gateway() const { return stub_.url() + "/api/llm"; }
  // Posts a list of scripted answers to the stub; the stub's LLM endpoint then serves one answer
  // per model call, in list order.
  void script(const Json& answers, const std::string& task = "") const {
    auto r = call("POST", stub_.url() + "/__stub/llm/script", Json{{"task", task}, {"answers", answers}}.dump());
    ASSERT_EQ(r.status, 200);
  }
  Json requests_to(const std::string& path) const {
    Json out = Json::array();
    for (const auto& r : stub_.requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  ag::AgentInputs inputs(std::vector<rt::Tool> tools = {}) const {
    ag::AgentInputs in;
    // The trailing slash is deliberate: the recorded requests still land on
    // /api/llm/chat/completions.
    in.gateway_url = gateway() + "/";
    in.user_jwt = "jwt-of-u1";
    in.session_key = "web:e2e";
    in.workspace_root = home_.path() / "sandbox";
    in.user_id = "u1";
    in.thinking_mode = "enabled";
    // Contains a CR LF followed by a header line, which the header checks below expect to be
    // stripped rather than sent as a separate header.
    in.provider_blacklist = "a,b\r\nX-Injected: 1";
    in.user_query = "腾讯怎么看";
    in.tools = std::move(tools);
    in.system_prompt = [] { return std::string("You are a test agent."); };
    // A raw pointer: store_ owns the store and outlives every agent built in a test.
    in.checkpointer = store_.get();
    return in;
  }

  kovra::test::TempDir home_;
  kovra::test::CloudStub stub_;
  std::unique_ptr<rt::CheckpointStore> store_ =
      std::make_unique<rt::CheckpointStore>(home_.path() / "checkpoints.sqlite");
};

// Counts calls through `calls` and answers with the code it was given and a fixed price of 321.5.
rt::Tool quote_tool(std::atomic<int>* calls) {
  return {"get_quote", "latest price of a stock",
          rt::object_schema({{"code", rt::string_prop("stock code")}}, {"code"}),
          [calls](const Json& args) {
            ++*calls;
            return rt::ToolResult{Json{{"code", args["code"]}, {"price", 321.5}}.dump()};
          }};
}

}  // namespace

TEST_F(AgentTurn, TwoStepTurnStreamsInOrderSavesAndSendsHistoryBack) {
  std::atomic<int> tool_calls{0};
  // The first answer brings reasoning and a tool call whose arguments arrive in three fragments;
  // the second brings text in three pieces. The test rejoins the fragments' args and checks them
  // against the full argument string.
  script(Json::array({
      {{"reasoning", "先查一下价格"},
       {"tool_calls", {{{"id", "call_q1"}, {"name", "get_quote"}, {"arguments", R"({"code": "00700.HK"})"}}}},
       {"fragment", 3},
       {"keepalive", true}},
      {{"text", "腾讯现价 321.5."}, {"piece", 3}},
  }));
  auto agent = ag::build_agent(inputs({quote_tool(&tool_calls)}));
  std::vector<Json> items;
  auto result = agent->stream("uu1:web:e2e", Json::array({{{"role", "user"}, {"content", "腾讯怎么看"}}}),
                              [&](const rt::StreamItem& it) { items.push_back(it.message); });
  ASSERT_FALSE(result.cancelled);
  EXPECT_EQ(tool_calls, 1);

  // reasoning chunks, then fragments, then the complete call, the tool message, then text
  std::string reasoning, args, text;
  size_t first_fragment = 0, complete = 0, tool = 0, first_text = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& m = items[i];
    if (m.contains("reasoning_content")) reasoning += m["reasoning_content"].get<std::string>();
    if (m.contains("tool_call_chunks")) {
      if (!first_fragment) first_fragment = i;
      for (const auto& f : m["tool_call_chunks"]) args += f["args"].get<std::string>();
    }
    if (m.contains("tool_calls")) complete = i;
    if (m["type"] == "tool") tool = i;
    if (m["type"] == "ai_chunk" && !m["content"].get<std::string>().empty()) {
      if (!first_text) first_text = i;
      text += m["content"].get<std::string>();
    }
  }
  EXPECT_EQ(reasoning, "先查一下价格");
  EXPECT_EQ(args, R"({"code": "00700.HK"})");
  EXPECT_GT(items[complete]["tool_calls"].size(), 0u);
  EXPECT_EQ(items[complete]["tool_calls"][0]["args"]["code"], "00700.HK");
  // Stream order must be: first argument fragment, then the complete call, then the tool result,
  // then the first text.
  EXPECT_TRUE(first_fragment < complete && complete < tool && tool < first_text);
  EXPECT_EQ(items[tool]["tool_call_id"], "call_q1");
  EXPECT_EQ(items[tool]["status"], "success");
  EXPECT_EQ(text, "腾讯现价 321.5.");

  // the checkpoint holds the whole turn and reads back without running
  auto state = agent->get_state("uu1:web:e2e");
  ASSERT_TRUE(state);
  // Four messages: the user's question, the assistant turn with the call, the tool result and the
  // final answer.
  ASSERT_EQ(state->messages.size(), 4u);
  EXPECT_EQ(state->messages[1]["reasoning_content"], "先查一下价格");
  EXPECT_EQ(state->messages[1]["tool_calls"][0]["function"]["arguments"], R"({"code": "00700.HK"})");
  EXPECT_EQ(state->messages[2]["role"], "tool");
  EXPECT_EQ(state->messages[3]["content"], "腾讯现价 321.5.");

  // requests: bearer, agent headers, tools, system prompt with the skills section
  Json calls = requests_to("/api/llm/chat/completions");
  ASSERT_EQ(calls.size(), 2u);
  const Json& h = calls[0]["headers"];
  EXPECT_EQ(h["Authorization"], "Bearer jwt-of-u1");
  EXPECT_EQ(h["X-Kovra-Agent-Backend"], "deepagents");
  EXPECT_EQ(h["X-Kovra-Agent-Session"], "web:e2e");
  EXPECT_EQ(h["X-Kovra-Thinking"], "enabled");
  // Only the CR and LF are dropped: "a,b\r\nX-Injected: 1" arrives as "a,bX-Injected: 1" inside
  // one header value.
  EXPECT_EQ(h["X-Kovra-Provider-Blacklist"], "a,bX-Injected: 1");  // no header smuggled in
  EXPECT_FALSE(h.contains("X-Injected"));
  // The non-ASCII query travels base64-encoded in the header.
  EXPECT_EQ(h["X-Kovra-User-Query"], kovra::encoding::base64_encode("腾讯怎么看"));
  Json body = Json::parse(calls[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "auto");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  std::string sys = body["messages"][0]["content"];
  EXPECT_TRUE(sys.starts_with("You are a test agent."));
  EXPECT_NE(sys.find("## Skills System"), std::string::npos);
  EXPECT_NE(sys.find("stock-analysis"), std::string::npos);
  std::vector<std::string> tool_names;
  for (const auto& t : body["tools"]) tool_names.push_back(t["function"]["name"]);
  for (const char* n : {"ls", "read_file", "write_file", "edit_file", "write_todos", "get_quote"})
    EXPECT_NE(std::find(tool_names.begin(), tool_names.end(), n), tool_names.end()) << n;

  // next turn: a fresh agent sends the saved history, reasoning included
  script(Json::array({{{"text", "好的"}}}));
  auto next = ag::build_agent(inputs({quote_tool(&tool_calls)}));
  next->stream("uu1:web:e2e", Json::array({{{"role", "user"}, {"content", "继续"}}}), [](const rt::StreamItem&) {});
  calls = requests_to("/api/llm/chat/completions");
  ASSERT_EQ(calls.size(), 3u);
  Json sent = Json::parse(calls[2]["body"].get<std::string>())["messages"];
  // The history must keep reasoning_content on the assistant turn and the tool_call_id on the tool
  // message.
  ASSERT_EQ(sent.size(), 6u);  // system, user, assistant(calls), tool, assistant, user
  EXPECT_EQ(sent[2]["role"], "assistant");
  EXPECT_EQ(sent[2]["reasoning_content"], "先查一下价格");
  EXPECT_EQ(sent[3]["tool_call_id"], "call_q1");
  EXPECT_EQ(sent[5]["content"], "继续");
}

TEST_F(AgentTurn, GatewayFailuresAreModelErrorsThatTellNetworkFromService) {
  auto agent = ag::build_agent(inputs());
  auto run = [&] {
    agent->stream("t-fail", Json::array({{{"role", "user"}, {"content", "x"}}}), [](const rt::StreamItem&) {});
  };
  // A cut stream must count as a network error; the HTTP 502 that follows counts as a service
  // error, with status and body in the message.
  script(Json::array({{{"text", "a long answer that will be cut off halfway"}, {"piece", 2}, {"cut", true}}}));
  try {
    run();
    ADD_FAILURE() << "a cut stream passed for an answer";
  } catch (const rt::ModelError& e) {
    EXPECT_TRUE(e.network()) << e.what();
  }
  script(Json::array({{{"status", 502}, {"body", "upstream down"}}}));
  try {
    run();
    ADD_FAILURE() << "HTTP 502 passed";
  } catch (const rt::ModelError& e) {
    EXPECT_FALSE(e.network());
    EXPECT_EQ(std::string(e.what()), "chat model HTTP 502: upstream down");
  }
  // a 200 answer that is not a stream is the service's fault, not the network's
  kovra::test::call("POST", stub_.url() + "/__stub/failures",
                    Json::array({{{"prefix", "/api/llm/chat"}, {"status", 200}, {"body", "{\"error\":\"quota\"}"}}}).dump());
  try {
    run();
    ADD_FAILURE() << "a JSON body passed for a stream";
  } catch (const rt::ModelError& e) {
    EXPECT_FALSE(e.network()) << e.what();
    EXPECT_NE(std::string(e.what()).find("quota"), std::string::npos);
  }
  stub_.set_failures(Json::array());
  // a finish reason without [DONE] is a complete answer
  script(Json::array({{{"text", "fine"}, {"no_done", true}}}));
  EXPECT_NO_THROW(run());
}

TEST_F(AgentTurn, WholeAnswersCarryReasoningAndToolCalls) {
  // Calls the chat model directly without streaming. Reasoning sent under the key "reasoning" must
  // come back as reasoning_content, and object arguments as compact JSON text.
  rt::ChatModelConfig cfg;
  cfg.base_url = gateway();
  cfg.api_key = "k";
  rt::ChatModel model(cfg);
  script(Json::array({{{"text", "答"}, {"reasoning", "想"}, {"reasoning_key", "reasoning"},
                       {"tool_calls", {{{"name", "ls"}, {"arguments", {{"path", "/"}}}}}}}}));
  auto turn = model.invoke(Json::array({{{"role", "user"}, {"content", "x"}}}), Json::array(), {{"session_id", "s"}});
  EXPECT_EQ(turn.message["content"], "答");
  EXPECT_EQ(turn.message["reasoning_content"], "想");
  EXPECT_EQ(turn.message["tool_calls"][0]["function"]["arguments"], R"({"path":"/"})");
  EXPECT_EQ(turn.finish_reason, "tool_calls");
  auto sent = Json::parse(requests_to("/api/llm/chat/completions").back()["body"].get<std::string>());
  EXPECT_EQ(sent["stream"], false);
  // Extra fields passed to invoke are sent in the request body.
  EXPECT_EQ(sent["session_id"], "s");
}

TEST_F(AgentTurn, SkillsLoadErrorsSayWhatFailed) {
  struct Case {
    Json rule;
    std::string prefix;
  };
  const std::string url = stub_.url() + "/api/agent/skills";
  // Each rule sets the stub's reply on the skills path; the error text must start with the case's
  // prefix.
  const std::vector<Case> cases = {
      {{{"status", 503}, {"raw", "maintenance"}}, "拉 SKILL 失败 (HTTP 503): " + url + " — body: maintenance"},
      {{{"status", 200}, {"raw", "<html>"}}, "拉 SKILL 失败 (JSON 解析): "},
      {{{"status", 200}, {"raw", {{"code", 401}, {"msg", "未登录或 Token 已过期"}}}},
       "拉 SKILL 失败 (业务错误 code=401): 未登录或 Token 已过期"},
      {{{"status", 200}, {"raw", {{"code", 200}, {"data", {{"skills", Json::object()}}}}}},
       "云端返回 skills 为空 — 服务端 agents/skills/ 目录可能没文件"},
      {{{"status", 200}, {"raw", {{"code", 200}, {"data", {{"skills", {{"a", {{"content", "@@@"}}}}}}}}}},
       "所有 skill 都 base64 解码失败 — 服务端编码异常"},
  };
  for (const auto& c : cases) {
    call("POST", stub_.url() + "/__stub/llm/skills", c.rule.dump());
    try {
      // The skills URL is derived from the gateway URL: ".../api/llm?q=1" becomes
      // ".../api/agent/skills", and the expected message in the first case shows the query
      // dropped.
      rt::CloudSkillsBackend::load_from_cloud(gateway() + "?q=1", "jwt", std::chrono::seconds(5));
      ADD_FAILURE() << c.prefix;
    } catch (const rt::CloudSkillsLoadError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
    }
  }
  // the turn fails when the skills cannot be loaded
  EXPECT_THROW(ag::build_agent(inputs()), rt::CloudSkillsLoadError);
  auto r = requests_to("/api/agent/skills");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0]["headers"]["Authorization"], "Bearer jwt");
  try {
    // Nothing answers at this address, so the failure must be reported as a network error naming
    // the derived skills URL.
    rt::CloudSkillsBackend::load_from_cloud("http://127.0.0.1:9/api/llm", "jwt", std::chrono::seconds(2));
    ADD_FAILURE();
  } catch (const rt::CloudSkillsLoadError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("拉 SKILL 失败 (网络): http://127.0.0.1:9/api/agent/skills — ConnectError: "))
        << e.what();
  }
}

TEST_F(AgentTurn, TelemetryPostsFailuresAndCountsWithoutArguments) {
  rt::ToolTelemetryReporter reporter(gateway(), "jwt", "web:tel", "u1", "futures");
  auto tools = rt::wrap_tools(
      {{"cloud_get", "d", Json::object(), [](const Json&) { return rt::ToolResult{R"({"code":403,"error":"HTTP 403"})"}; }},
       {"ls", "d", Json::object(), [](const Json&) { return rt::ToolResult{"[]"}; }}},
      std::shared_ptr<rt::ToolTelemetryReporter>(&reporter, [](auto*) {}));
  // A result with code 403 counts as a failure and is posted as an event; the two successful ls
  // calls only add to a count.
  tools[0].call({{"endpoint", "/api/trade/x"}, {"price", 12.5}});
  tools[1].call(Json::object());
  tools[1].call(Json::object());
  // Flush sends everything gathered so far as a single batch, hence exactly one recorded request.
  ASSERT_TRUE(reporter.flush());
  auto r = requests_to("/api/llm/agent-tool-events");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["headers"]["X-Kovra-Product"], "futures");
  EXPECT_EQ(r[0]["headers"]["Authorization"], "Bearer jwt");
  Json body = Json::parse(r[0]["body"].get<std::string>());
  EXPECT_EQ(body["session_key"], "web:tel");
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["events"][0]["tool"], "cloud_get");
  EXPECT_EQ(body["events"][0]["endpoint"], "/api/trade/x");
  EXPECT_EQ(body["events"][0]["error"], "code=403 HTTP 403: HTTP 403");
  EXPECT_EQ(body["success_counts"], Json({{"ls", 2}}));
  // Argument values such as the price 12.5 are never sent; only the endpoint is taken from the
  // arguments.
  EXPECT_EQ(r[0]["body"].get<std::string>().find("12.5"), std::string::npos);
}
