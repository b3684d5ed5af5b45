// The chat endpoint through the real binary on the stand-in's scripted gateway: frames and their
// order, what a turn stores, titles, routing, departure and a client that stops reading, the live
// tail, seeding from the session file, the report route and the early refusals. Waits are
// shortened with KOVRA_CHAT_TIMINGS.
#include "core/text.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using kovra::Json;
using kovra::test::call;
namespace fs = std::filesystem;

namespace {

// A raw client of the event stream: sends the request, then reads frames one by one.
class SseClient {
 public:
  // Opens a TCP connection to the loopback port and writes one complete POST with a Bearer token,
  // an optional X-Kovra-Channel header and Connection: close. It reads nothing; next() collects
  // the reply later. A failed connect records a non-fatal failure and construction still goes on.
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
  SseClient(int port, const std::string& token, const Json& body, const std::string& channel = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
    std::string payload = body.dump();
    std::string req = "POST /api/agent/chat-stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" +
                      (channel.empty() ? "" : "X-Kovra-Channel: " + channel + "\r\n") +
                      "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~SseClient() { close(); }
  // Safe to call twice: fd_ is set to -1 after the first close, and next() treats -1 as the end of
  // the stream.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next "data: " payload, or nullopt at the end of the stream or after the time-out.
  std::optional<std::string> next(int timeout_ms = 20000) {
    // The deadline is fixed once, so timeout_ms bounds the whole wait across any number of recv
    // calls, not each one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      // Frames already buffered are handed out before the socket is read again, so one recv that
      // brought several frames yields them over successive calls.
      if (auto f = take()) return f;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A poll time-out or error returns nullopt but keeps raw_ and the socket, so a later call
      // can still pick up frames that arrive late.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the server closed (it was asked to with Connection: close) and negative means
      // an error. Either way the socket is dropped and any last complete frame still in raw_ is
      // returned. The next call then finds fd_ < 0 and returns nullopt.
      if (n <= 0) {
        close();
        return take();
      }
      raw_.append(buf, static_cast<size_t>(n));
    }
  }
  // Every remaining frame as JSON ("[DONE]" as a string).
  std::vector<Json> rest() {
    std::vector<Json> out;
    while (auto f = next()) out.push_back(*f == "[DONE]" ? Json("[DONE]") : Json::parse(*f));
    return out;
  }
  const std::string& raw() const { return raw_; }

 private:
  // Frames live inside chunked encoding: find "data: ...\n\n" in what arrived.
  std::optional<std::string> take() {
    // Searching from pos_ skips frames already returned. A frame whose closing blank line has not
    // arrived yet returns nullopt without moving pos_, so it is found whole once more bytes come.
    // Example: raw_ = "data: {\"a\":1}\n\n" gives start 0 and end 13, returns substr(6, 7) =
    // {"a":1}, and sets pos_ to 15.
    auto start = raw_.find("data: ", pos_);
    if (start == std::string::npos) return std::nullopt;
    auto end = raw_.find("\n\n", start);
    if (end == std::string::npos) return std::nullopt;
    pos_ = end + 2;
    return raw_.substr(start + 6, end - start - 6);
  }
  int fd_ = -1;
  std::string raw_;
  size_t pos_ = 0;
};

// A frame's kind is the key of its first member, for example "text" in {"text": "..."}; string
// frames such as "[DONE]" are their own kind.
std::string key_of(const Json& f) { return f.is_object() ? f.begin().key() : f.get<std::string>(); }

class ChatStream : public ::testing::Test {
 protected:
  // All tests share one gateway and one server. KOVRA_CHAT_TIMINGS sets keepalive=0.3, idle=2,
  // grace=0.8 and retention=4, the waits that the time-out, title and tail tests count on.
  static void SetUpTestSuite() {
    stub_ = std::make_unique<kovra::test::CloudStub>();
    server_ = std::make_unique<kovra::test::Server>(kovra::test::ServerOptions{
        .backend = stub_->url(), .env = {{"KOVRA_CHAT_TIMINGS", "keepalive=0.3,idle=2,grace=0.8,retention=4"}}});
  }
  static void TearDownTestSuite() {
    // The server is destroyed before the gateway it was started against.
    server_.reset();
    stub_.reset();
  }
  // Clears the scripted LLM answers, the recorded requests and the failure rules before each test.
  // The server and its stored sessions live on, so each test uses its own user token (u1 to u10)
  // and session keys.
  void SetUp() override {
    call("POST", stub_->url() + "/__stub/llm/reset");
    stub_->reset();
    stub_->set_failures(Json::array());
  }
  // The task field picks the answer queue: an empty string feeds the chat agent, and "title_gen"
  // feeds the title writer. ASSERT_EQ inside this void helper ends only the helper, not the
  // calling test.
  void script(const Json& answers, const std::string& task = "") const {
    ASSERT_EQ(call("POST", stub_->url() + "/__stub/llm/script", Json{{"task", task}, {"answers", answers}}.dump()).status,
              200);
  }
  Json session(const std::string& key, const std::string& token) const {
    auto r = server_->get("/api/agent/sessions/" + key, token);
    // Any status other than 200 gives a null Json, so callers test is_object() before indexing.
    return r.status == 200 ? r.json()["data"] : Json();
  }
  Json tail(const std::string& key, const std::string& token) const {
    // Returns the whole response body, not a "data" member as session() does.
    return server_->get("/api/agent/session-tail?session_id=" + key, token).json();
  }
  // Polls until `done` holds (the agent thread works on after the stream).
  template <class F>
  bool eventually(F done, int timeout_ms = 15000) const {
    // Checks every 50 ms, and checks once more after the deadline so a condition that turns true
    // at the last moment still counts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  Json gateway_calls() const {
    Json out = Json::array();
    for (const auto& r : stub_->requests())
      if (r["path"] == "/api/llm/chat/completions" && !r["headers"].contains("X-Kovra-Task")) out.push_back(r);
    return out;
  }

  inline static std::unique_ptr<kovra::test::CloudStub> stub_;
  inline static std::unique_ptr<kovra::test::Server> server_;
};

}  // namespace

TEST_F(ChatStream, TwoStepTurnStreamsFramesInOrderAndStoresTheTurn) {
  const std::string token = kovra::test::token_for("u1");
  // The tool endpoint answers with 3000 bytes, so the stored tool result must come out truncated
  // (see cut below).
  stub_->set_failures(Json::array({{{"prefix", "/api/trade/big"}, {"status", 200}, {"body", std::string(3000, 'x')}}}));
  // The 300 ms delay makes the title arrive after the answer, inside the grace window.
  script(Json::array({{{"text", "腾讯观点"}, {"delay_ms", 300}}}), "title_gen");
  // First answer: reasoning, then one kovra_api tool call with fragment 3. Second answer: the
  // final text with piece 3. Together they give the thinking, tool and text frame runs checked
  // below.
  script(Json::array({{{"reasoning", "先看数据"},
                       {"tool_calls", {{{"id", "c1"}, {"name", "kovra_api"}, {"arguments", R"({"endpoint": "/api/trade/big"})"}}}},
                       {"fragment", 3}},
                      {{"text", "看完了.\n结论: 持有."}, {"piece", 3}}}));
  SseClient client(server_->port(), token, {{"message", "腾讯怎么看"}, {"session_id", "web:two"}});
  // Waiting for one frame makes sure the turn has started before the session list is read.
  auto first = client.next();
  ASSERT_TRUE(first);
  // the new session is listed with its placeholder while the answer still streams
  auto list = server_->get("/api/agent/sessions", token).json()["data"];
  ASSERT_EQ(list.size(), 1u);
  // While streaming, the placeholder title is the user's message itself.
  EXPECT_EQ(list[0]["title"], "腾讯怎么看");

  std::vector<Json> frames{Json::parse(*first)};
  for (auto& f : client.rest()) frames.push_back(f);
  // Consecutive repeats collapse into one entry, so many "thinking" or "text" deltas count as a
  // single kind.
  std::vector<std::string> kinds;  // in order, repeats merged, the title (it runs beside the agent) apart
  bool titled = false;
  for (const auto& f : frames) {
    if (key_of(f) == "keepalive") continue;  // sent by the clock, wherever a slow machine lets it fall
    if (key_of(f) == "title_generated") titled = f["title_generated"] == "腾讯观点";
    else if (kinds.empty() || kinds.back() != key_of(f)) kinds.push_back(key_of(f));
  }
  // a new session's title arrives during the grace after the answer
  ASSERT_GE(kinds.size(), 7u) << kovra::dump_json(frames);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 6),
            (std::vector<std::string>{"thinking_start", "thinking", "thinking_done", "tool_call_start", "tool_call_done",
                                      "text"}));
  // One run of tool_call_start means the fragmented arguments never produced a second, separate
  // tool call start.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "tool_call_start"), 1);
  EXPECT_TRUE(titled);
  ASSERT_EQ(frames.back(), Json("[DONE]"));
  // The frame just before [DONE] is always the fixed disclaimer text appended after the answer.
  EXPECT_EQ(frames[frames.size() - 2], (Json{{"text", "\n\n---\n\n*以上内容仅供学习与研究参考, 不构成投资建议.*"}}));
  for (const auto& f : frames)
    if (key_of(f) == "tool_call_start") EXPECT_EQ(f["tool_call_start"]["arguments"], (Json{{"endpoint", "/api/trade/big"}}));
  // every frame is one line
  for (const auto& line : kovra::text::split(client.raw(), "\n"))
    if (line.starts_with("data: ")) EXPECT_EQ(line.find('\r'), std::string::npos);

  const std::string cut = std::string(2048, 'x') + "...(truncated)";
  Json s = session("web:two", token);
  // Stored turn: the user message, the assistant message with its final text and tool_calls, then
  // the tool result.
  ASSERT_EQ(s["messages"].size(), 3u) << s.dump();
  EXPECT_EQ(s["messages"][0]["content"], "腾讯怎么看");
  EXPECT_EQ(s["messages"][1]["content"], "看完了.\n结论: 持有.");
  EXPECT_EQ(s["messages"][1]["tool_calls"][0]["function"]["arguments"], R"({"endpoint":"/api/trade/big"})");
  // The 3000-byte tool result is stored as its first 2048 bytes plus "...(truncated)".
  EXPECT_EQ(s["messages"][2]["content"], cut);
  EXPECT_EQ(s["title"], "腾讯观点");  // the title writer's title replaced the placeholder

  // a later turn of the session closes right after its end marker: no title frame
  script(Json::array({{{"text", "好的"}}}));
  // 5 = the three stored messages plus this turn's user and assistant messages.
  auto later = SseClient(server_->port(), token, {{"message", "还有呢"}, {"session_id", "web:two"}}).rest();
  for (const auto& f : later) EXPECT_NE(key_of(f), "title_generated");
  EXPECT_EQ(session("web:two", token)["messages"].size(), 5u);
}

TEST_F(ChatStream, FailedTurnSendsTheErrorFrameAndStoresTheMarkdown) {
  const std::string token = kovra::test::token_for("u2");
  // Every scripted answer is a 500, so the turn cannot succeed and must end with an error frame.
  script(Json::array({{{"status", 500}}, {{"status", 500}}, {{"status", 500}}}));
  auto frames = SseClient(server_->port(), token, {{"message", "你好"}, {"session_id", "web:fail"}, {"session_title", "固定"}}).rest();
  // keepalive frames may fall anywhere between the others when the machine is slow
  auto found = std::find_if(frames.begin(), frames.end(), [](const Json& f) { return f.is_object() && f.contains("error"); });
  ASSERT_NE(found, frames.end()) << kovra::dump_json(frames);
  const Json& err = *found;
  EXPECT_EQ(err["error_kind"], "service");
  EXPECT_FALSE(err["truncated"]);
  Json s = session("web:fail", token);
  // A session_title given in the request is kept as the title.
  EXPECT_EQ(s["title"], "固定");
  ASSERT_EQ(s["messages"].size(), 2u);
  // The stored assistant message is exactly the Markdown sent as error_md.
  EXPECT_EQ(s["messages"][1]["content"], err["error_md"]);
}

TEST_F(ChatStream, ClientLeavingMidTurnLeavesTheStopMark) {
  const std::string token = kovra::test::token_for("u3");
  // 400 characters at 10 ms per chunk give the client several seconds to leave mid-answer.
  script(Json::array({{{"repeat", {{"count", 400}, {"text", "字"}}}, {"chunk_delay_ms", 10}}}));
  {
    SseClient client(server_->port(), token, {{"message", "写长一点"}, {"session_id", "web:gone"}});
    // Leaving the block destroys the client and closes the socket after three frames while the
    // turn is still running.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.next());
  }
  Json s;
  // The agent thread stores the stopped answer after the socket closes, so the result is polled
  // for.
  ASSERT_TRUE(eventually([&] {
    s = session("web:gone", token);
    return s.is_object() && s["messages"].size() == 2u;
  })) << s.dump();
  const Json& answer = s["messages"][1];
  EXPECT_TRUE(answer.value("interrupted", false));
  EXPECT_TRUE(answer["content"].get<std::string>().ends_with("\n\n*[已停止]*"));
  // Fewer than the 400 scripted characters were kept, so the turn really stopped early.
  EXPECT_LT(kovra::text::length(answer["content"].get<std::string>()), 400u);
}

TEST_F(ChatStream, AClientThatStopsReadingNeverBlocksTheTurn) {
  const std::string token = kovra::test::token_for("u4");
  // far more than the socket buffers and the queue hold
  script(Json::array({{{"repeat", {{"count", 6000}, {"text", std::string(2000, 'z')}}}}}));
  // This client never calls next(), so nothing is read from the socket until the test ends.
  SseClient client(server_->port(), token, {{"message", "刷屏"}, {"session_id", "web:stuck"}});
  Json s;
  EXPECT_TRUE(eventually([&] {
    s = session("web:stuck", token);
    return s.is_object() && s["messages"].size() == 2u;
  }, 60000)) << "the turn never finished while the client did not read";
  Json t = tail("web:stuck", token);
  EXPECT_FALSE(t["running"]);
}

TEST_F(ChatStream, SessionTailWhileRunningAfterTheEndAndAfterRetention) {
  const std::string token = kovra::test::token_for("u5");
  // An unknown session still returns the full shape, with found false and every other field empty,
  // false or zero.
  auto empty = tail("web:tail", token);
  EXPECT_EQ(empty, (Json{{"session_id", "web:tail"}, {"found", false}, {"running", false}, {"user_message", ""},
                         {"assistant_text", ""}, {"thinking", ""}, {"thinking_done", false},
                         {"tool_calls", Json::array()}, {"elapsed_ms", 0}}));
  // slow enough to be seen running on a busy machine
  script(Json::array({{{"text", "慢慢说完这一句比较长的话"}, {"piece", 1}, {"chunk_delay_ms", 150}}}));
  SseClient client(server_->port(), token, {{"message", "问"}, {"display_message", "问 (显示)"}, {"session_id", "web:tail"}});
  // The first frame shows the turn has started before the tail is polled.
  ASSERT_TRUE(client.next());
  Json running;
  ASSERT_TRUE(eventually([&] {
    running = tail("web:tail", token);
    return running["running"] == true && !running["assistant_text"].get<std::string>().empty();
  }));
  // The tail shows display_message, not the message sent to the model.
  EXPECT_EQ(running["user_message"], "问 (显示)");
  // Draining the stream waits until the turn has finished.
  client.rest();
  Json after = tail("web:tail", token);
  EXPECT_TRUE(after["found"]);
  EXPECT_FALSE(after["running"]);
  EXPECT_EQ(after["assistant_text"], "慢慢说完这一句比较长的话");
  // After the retention window (retention=4) the finished tail is forgotten, so found turns false
  // within the 15 s poll.
  EXPECT_TRUE(eventually([&] { return tail("web:tail", token)["found"] == false; }));
  // another user never sees it
  EXPECT_FALSE(tail("web:tail", kovra::test::token_for("other"))["found"]);
}

TEST_F(ChatStream, SilentAgentTimesOut) {
  const std::string token = kovra::test::token_for("u6");
  // The 4000 ms delay is longer than idle=2, so the server gives up before the text comes.
  script(Json::array({{{"text", "迟到"}, {"delay_ms", 4000}}}));
  auto frames = SseClient(server_->port(), token, {{"message", "在吗"}, {"session_id", "web:idle"}, {"session_title", "t"}}).rest();
  ASSERT_GE(frames.size(), 3u);
  // Keepalives come every 0.3 s and nothing else arrives first, so the stream opens with one.
  EXPECT_EQ(key_of(frames[0]), "keepalive");
  // The time-out error frame is expected third from the end, followed by two more frames.
  const Json& timeout = frames[frames.size() - 3];
  EXPECT_EQ(timeout["error"], "timeout");
  EXPECT_TRUE(timeout["error_md"].get<std::string>().starts_with("> ⏳ **AI 响应超时**"));
}

TEST_F(ChatStream, SeedsHistoryFromTheSessionFileWithoutErrorAnswers) {
  const std::string token = kovra::test::token_for("u7");
  // Session files live under users/<id>/live/agents/deepagents/sessions, and the key's colon is
  // written as %3A in the file name.
  auto dir = server_->data_root() / "users" / "u7" / "live" / "agents" / "deepagents" / "sessions";
  fs::create_directories(dir);
  // One metadata line, then two full exchanges. The last assistant line is an error answer, which
  // must not be sent to the model again.
  std::ofstream(dir / "web%3Aseed.jsonl")
      << Json{{"_type", "metadata"}, {"key", "web:seed"}, {"metadata", {{"title", "旧会话"}}}}.dump() << "\n"
      << Json{{"role", "user"}, {"content", "上次的问题"}}.dump() << "\n"
      << Json{{"role", "assistant"}, {"content", "上次的回答"}}.dump() << "\n"
      << Json{{"role", "user"}, {"content", "再试"}}.dump() << "\n"
      << Json{{"role", "assistant"}, {"content", "> ⚠️ **AI 服务异常** (不是网络问题)"}}.dump() << "\n";
  script(Json::array({{{"text", "接着说"}}}));
  SseClient(server_->port(), token, {{"message", "继续"}, {"session_id", "web:seed"}}).rest();
  // Only one agent call is expected for this turn.
  Json calls = gateway_calls();
  ASSERT_EQ(calls.size(), 1u);
  Json sent = Json::parse(calls[0]["body"].get<std::string>())["messages"];
  std::vector<std::string> contents;
  for (const auto& m : sent)
    if (m["role"] != "system") contents.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
  ASSERT_GE(contents.size(), 4u);
  EXPECT_EQ(contents[0], "上次的问题");
  EXPECT_EQ(contents[1], "上次的回答");
  EXPECT_EQ(contents[2], "再试");
  // The error answer was dropped, so the fourth non-system message is the new one. find is used
  // because the sent text may contain more than the bare message.
  EXPECT_NE(contents[3].find("继续"), std::string::npos);
  // the next turn has memory enough: nothing seeded twice
  script(Json::array({{{"text", "好"}}}));
  // Clears the recorded requests so gateway_calls()[0] below is this second turn's call.
  stub_->reset();
  SseClient(server_->port(), token, {{"message", "再来"}, {"session_id", "web:seed"}}).rest();
  Json again = Json::parse(gateway_calls()[0]["body"].get<std::string>())["messages"];
  int seen = 0;
  for (const auto& m : again)
    if (m["content"] == "上次的问题") ++seen;
  // The seeded history appears once, not again on top of the session's own memory.
  EXPECT_EQ(seen, 1);
}

TEST_F(ChatStream, ReportRouteServesOnlyTheReportsDirectory) {
  const std::string token = kovra::test::token_for("u8");
  // With no reports directory, the answer is 404 with a message saying no report exists.
  auto none = server_->get("/api/agent/reports/a.html", token);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["msg"], "报告不存在 (AI 还没写过报告)");
  EXPECT_EQ(server_->get("/api/agent/reports/a.html").status, 401);

  // Reports are read from users/<id>/agents/deepagents/reports. secret.txt sits one level above
  // reports, the target of the traversal checks.
  auto sandbox = server_->data_root() / "users" / "u8" / "agents" / "deepagents";
  fs::create_directories(sandbox / "reports" / "sub");
  std::ofstream(sandbox / "reports" / "a.html") << "<h1>报告</h1>";
  std::ofstream(sandbox / "reports" / "sub" / "b.html") << "b";
  std::ofstream(sandbox / "secret.txt") << "TOP-SECRET";
  auto ok = server_->get("/api/agent/reports/a.html", token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "<h1>报告</h1>");
  EXPECT_TRUE(ok.header("Content-Type").starts_with("text/html"));
  EXPECT_EQ(server_->get("/api/agent/reports/sub/b.html", token).status, 200);
  // encoded parent segments reach the route and are refused there
  for (const std::string bad : {"..%2Fsecret.txt", "%2e%2e/secret.txt", "sub%2F..%2F..%2Fsecret.txt", "missing.html", "sub"}) {
    auto r = server_->get("/api/agent/reports/" + bad, token);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << bad;
  }
  // plain ones are resolved by the client before sending; whatever answers, never the file
  for (const std::string bad : {"../secret.txt", "sub/../../secret.txt"})
    EXPECT_EQ(server_->get("/api/agent/reports/" + bad, token).body.find("TOP-SECRET"), std::string::npos) << bad;
}

TEST_F(ChatStream, EarlyRefusals) {
  struct Case {
    Json body;
    std::string token;
    int status;
    Json answer;
  };
  // In order: a blank message (400, even without a token), no token (401), a make_token token with
  // only mode set (500), a user id with "../" (400) and a session id with "../" (400).
  const std::vector<Case> cases = {
      {{{"message", "  "}}, "", 400, {{"error", "message is required"}}},
      {{{"message", "hi"}}, "", 401, {{"code", 401}, {"msg", "请先登录"}, {"data", nullptr}}},
      {{{"message", "hi"}}, kovra::test::make_token({{"mode", "live"}}), 500, nullptr},
      {{{"message", "hi"}}, kovra::test::token_for("../evil"), 400, nullptr},
      {{{"message", "hi"}, {"session_id", "../x"}}, kovra::test::token_for("u9"), 400, nullptr},
  };
  for (const auto& c : cases) {
    auto r = server_->send("POST", "/api/agent/chat-stream", c.body.dump(), c.token);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    // A null answer means only the status is checked.
    if (!c.answer.is_null()) EXPECT_EQ(r.json(), c.answer);
  }
  // session-tail needs session_id (400) and a token (401).
  auto no_session = server_->get("/api/agent/session-tail", kovra::test::token_for("u9"));
  EXPECT_EQ(no_session.status, 400);
  EXPECT_EQ(no_session.json()["msg"], "session_id is required");
  EXPECT_EQ(server_->get("/api/agent/session-tail?session_id=web:x").status, 401);
}

TEST(ChatStreamWithoutAgent, AnswersNotInitialised) {
  // A separate server started with --no-agent. The request carries no token, yet the answer is
  // 503, not 401.
  kovra::test::Server server({.extra_args = {"--no-agent"}});
  auto r = server.send("POST", "/api/agent/chat-stream", R"({"message":"hi"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json(), (Json{{"error", "deepagents agent not initialized"}}));
}

TEST_F(ChatStream, RoutingBindsAFreeFirstConversationOnlyWhenAsked) {
  const std::string token = kovra::test::token_for("u10");
  const std::string answer =
      "腾讯值得跟踪.\n```routing\n{\"type\": \"stock\", \"name\": \"00700.HK-腾讯控股\", \"code\": \"00700.HK\", "
      "\"reason\": \"讨论腾讯\"}\n```\n";
  // Returns the routing_applied payload of the first such frame, or null when the turn bound
  // nothing.
  auto routed = [&](const std::vector<Json>& frames) {
    for (const auto& f : frames)
      if (key_of(f) == "routing_applied") return f["routing_applied"];
    return Json();
  };
  // each case: the request's routing fields, whether the session ends up bound
  struct Case {
    std::string session;
    bool expect_routing, first;
    std::string project;
    bool bound;
  };
  // Only web:r1 binds: routing expected, first message, no project yet. The other cases each break
  // one condition: no routing asked, not the first message, or a project already set.
  for (const Case& c : std::vector<Case>{{"web:r1", true, true, "", true},
                                         {"web:r2", false, true, "", false},
                                         {"web:r3", true, false, "", false},
                                         {"web:r4", true, true, "themes/AI", false}}) {
    script(Json::array({{{"text", answer}}}));
    Json body = {{"message", "腾讯怎么看"}, {"session_id", c.session}, {"session_title", "t"},
                 {"expect_routing", c.expect_routing}, {"is_first_message", c.first}, {"project_key", c.project}};
    Json applied = routed(SseClient(server_->port(), token, body).rest());
    Json s = session(c.session, token);
    if (c.bound) {
      ASSERT_TRUE(applied.is_object()) << c.session;
      // The key is built from the block: type "stock" gives the "stocks/" prefix, followed by the
      // block's name.
      EXPECT_EQ(applied["project_key"], "stocks/00700.HK-腾讯控股");
      EXPECT_EQ(applied["type"], "stock");
      EXPECT_EQ(applied["reason"], "讨论腾讯");
      EXPECT_TRUE(applied["created"]);
      EXPECT_EQ(s["project_key"], "stocks/00700.HK-腾讯控股");
      // Binding also creates the project directory under live/projects.
      EXPECT_TRUE(fs::is_directory(server_->data_root() / "users" / "u10" / "live" / "projects" / "stocks" /
                                   "00700.HK-腾讯控股"));
    } else {
      EXPECT_TRUE(applied.is_null()) << c.session;
      // An unbound session keeps the project_key sent with the request, "" or themes/AI.
      EXPECT_EQ(s["project_key"], c.project) << c.session;
    }
    // the block stays in the stored answer
    EXPECT_NE(s["messages"][1]["content"].get<std::string>().find("```routing"), std::string::npos);
  }
}
