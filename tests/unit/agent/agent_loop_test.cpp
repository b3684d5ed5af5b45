/*
 * Drives the agent loop with a scripted model to check how tool calls are run, streamed and saved.
 * ScriptedModel replays a fixed list of delta steps, one per model call, and records every message
 * list it was sent, so the checks can inspect what the agent passed in. Each agent writes its
 * history to a CheckpointStore in a temporary directory, and a later Agent on the same thread id
 * resumes from it. The cases cover concurrent tools, tool failures, the step limit, cancellation
 * with dangling calls, middleware, and a damaged checkpoint row.
 */
#include "agent/runtime/agent.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace rt = kovra::agent::runtime;
using kovra::Json;

namespace {

// A model that plays scripted steps: each step is a list of deltas.
class ScriptedModel : public rt::ModelClient {
 public:
  explicit ScriptedModel(std::vector<std::vector<rt::ChatDelta>> steps) : steps_(std::move(steps)) {}
  // Each call records the messages and replays the next step through a StreamAccumulator. It stops
  // early with cancelled set when on_delta returns false, and a call past the last step throws
  // ModelError.
  rt::ModelTurn stream(const Json& messages, const Json& tools,
                       const std::function<bool(const rt::ChatDelta&)>& on_delta) const override {
    requests.push_back(messages);
    if (calls_ >= steps_.size()) throw rt::ModelError("no more steps", false);
    rt::StreamAccumulator acc;
    rt::ModelTurn turn;
    for (const auto& d : steps_[calls_]) {
      acc.add(d);
      if (!on_delta(d)) {
        turn.cancelled = true;
        break;
      }
    }
    // The step counter advances even after a cancel, so the next call plays the following step.
    ++calls_;
    turn.message = acc.message(rt::make_call_id);
    return turn;
  }
  // Public and mutable, so that stream, which is const, can append to it and the checks can read
  // every request afterwards.
  mutable std::vector<Json> requests;

 private:
  std::vector<std::vector<rt::ChatDelta>> steps_;
  mutable size_t calls_ = 0;
};

// Puts the text in the first field and leaves the other three empty.
rt::ChatDelta text(std::string t) { return {std::move(t), "", {}, ""}; }
// Builds one tool-call fragment; the accumulator joins fragments that share an index into one
// call.
rt::ChatDelta call(int index, std::string id, std::string name, std::string args) {
  return {"", "", {{index, std::move(id), std::move(name), std::move(args)}}, ""};
}

// Builds a tool with an empty object schema that sleeps ms milliseconds and then answers. ms and
// answer are captured by value, so the tool outlives the helper's arguments.
rt::Tool sleepy(std::string name, int ms, std::string answer) {
  return {name, "test tool", rt::object_schema(Json::object(), {}), [ms, answer](const Json&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return rt::ToolResult{answer};
          }};
}

// dir is declared first, so it is created before the store's database file and destroyed after the
// store.
struct Fixture {
  kovra::test::TempDir dir;
  rt::CheckpointStore store{dir.path() / "checkpoints.sqlite"};
};

}  // namespace

TEST(AgentLoop, ToolsRunConcurrentlyResultsStreamAsTheyArriveHistoryKeepsCallOrder) {
  Fixture f;
  // The first two fragments share index 0 and join into a call to slow with args "{}"; index 1 is
  // a separate call to fast.
  auto model = std::make_shared<ScriptedModel>(std::vector<std::vector<rt::ChatDelta>>{
      {call(0, "c_slow", "slow", ""), call(0, "", "", "{}"), call(1, "c_fast", "fast", "{}")},
      {text("done")}});
  rt::AgentOptions o;
  o.model = model;
  o.checkpointer = &f.store;
  // slow sleeps 300 ms and fast not at all, so if both run at once, fast's result arrives first.
  o.tools = {sleepy("slow", 300, "S"), sleepy("fast", 0, "F")};
  rt::Agent agent(o);

  std::vector<Json> items;
  auto result = agent.stream("t1", Json::array({{{"role", "user"}, {"content", "go"}}}),
                             [&](const rt::StreamItem& it) { items.push_back(it.message); });
  ASSERT_FALSE(result.cancelled);
  // chunks, closing chunk with complete calls, fast result before slow result, final text
  std::vector<std::string> tool_order;
  for (const auto& m : items)
    if (m["type"] == "tool") tool_order.push_back(m["name"]);
  // Results stream in the order the tools finish: fast before slow.
  EXPECT_EQ(tool_order, (std::vector<std::string>{"fast", "slow"}));
  const Json* closing = nullptr;
  for (const auto& m : items)
    if (m.contains("tool_calls")) closing = &m;
  ASSERT_TRUE(closing);
  // The joined arguments text "{}" arrives parsed as an empty object.
  EXPECT_EQ((*closing)["tool_calls"][0]["args"], Json::object());
  EXPECT_EQ(items.back()["content"], "done");

  auto state = f.store.latest("t1");
  ASSERT_TRUE(state);
  const Json& msgs = state->messages;
  // The saved history puts the tool results in call order, even though they finished in the other
  // order.
  ASSERT_EQ(msgs.size(), 5u);  // user, assistant with calls, slow, fast, final
  EXPECT_EQ(msgs[2]["tool_call_id"], "c_slow");
  EXPECT_EQ(msgs[3]["tool_call_id"], "c_fast");
  EXPECT_EQ(msgs[4]["content"], "done");
  // the second model call saw both results (no system prompt here)
  EXPECT_EQ(model->requests[1].size(), 4u);
}

TEST(AgentLoop, ToolFailuresBecomeErrorMessagesNotRunFailures) {
  Fixture f;
  // Three failures: a tool that throws, an unknown tool name, and arguments that are not valid
  // JSON.
  auto model = std::make_shared<ScriptedModel>(std::vector<std::vector<rt::ChatDelta>>{
      {call(0, "a", "boom", "{}"), call(1, "b", "nosuch", "{}"), call(2, "c", "boom", "{not json")},
      {text("ok")}});
  rt::AgentOptions o;
  o.model = model;
  o.checkpointer = &f.store;
  o.tools = {{"boom", "throws", rt::object_schema(Json::object(), {}),
              [](const Json&) -> rt::ToolResult { throw std::runtime_error("kaput"); }}};
  rt::Agent agent(o);
  std::map<std::string, Json> results;
  agent.stream("t", Json::array({{{"role", "user"}, {"content", "x"}}}), [&](const rt::StreamItem& it) {
    if (it.message["type"] == "tool") results[it.message["tool_call_id"]] = it.message;
  });
  ASSERT_EQ(results.size(), 3u);
  // Each failure becomes a tool message with status error, and the run still goes on to the second
  // step.
  for (const auto& [id, m] : results) EXPECT_EQ(m["status"], "error") << id;
  EXPECT_EQ(results["a"]["content"], "Error: kaput");
  EXPECT_NE(results["b"]["content"].get<std::string>().find("not a valid tool"), std::string::npos);
  EXPECT_NE(results["c"]["content"].get<std::string>().find("not a JSON object"), std::string::npos);
}

TEST(AgentLoop, StepLimitStopsAModelThatNeverAnswers) {
  Fixture f;
  // Every step asks for another ping, so without a limit the model would be called all ten times.
  std::vector<std::vector<rt::ChatDelta>> steps(10, {call(0, "", "ping", "{}")});
  rt::AgentOptions o;
  o.model = std::make_shared<ScriptedModel>(steps);
  o.checkpointer = &f.store;
  o.tools = {sleepy("ping", 0, "pong")};
  // After three model calls the run throws AgentError instead of making a fourth.
  o.max_model_steps = 3;
  rt::Agent agent(o);
  EXPECT_THROW(agent.stream("t", Json::array({{{"role", "user"}, {"content", "x"}}}), [](const rt::StreamItem&) {}),
               rt::AgentError);
}

TEST(AgentLoop, CancelStopsBeforeTheNextItemAndTheNextRunRepairsDanglingCalls) {
  Fixture f;
  // Passed to stream as the cancel flag; the callback sets it to act as a client leaving.
  std::atomic<bool> cancel{false};
  auto model = std::make_shared<ScriptedModel>(std::vector<std::vector<rt::ChatDelta>>{
      {call(0, "c1", "ping", "{}")}, {text("after")}});
  rt::AgentOptions o;
  o.model = model;
  o.checkpointer = &f.store;
  o.tools = {sleepy("ping", 0, "pong")};
  {
    rt::Agent agent(o);
    int seen = 0;
    auto r = agent.stream("t", Json::array({{{"role", "user"}, {"content", "x"}}}), [&](const rt::StreamItem& it) {
      ++seen;
      if (it.message.contains("tool_calls")) cancel = true;  // the client leaves once the call is announced
    }, &cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(seen, 2);  // the fragment chunk and the closing chunk; nothing after the flag
  }
  // the saved history has the call without a result; the next run answers it before the model sees it
  rt::Agent again(o);
  again.stream("t", Json::array({{{"role", "user"}, {"content", "again"}}}), [](const rt::StreamItem&) {});
  const Json& sent = model->requests.back();
  // sent[0] is the first user message, followed by the assistant's call and a tool message for c1,
  // which is inserted ahead of the new user message.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[1]["role"], "assistant");
  EXPECT_EQ(sent[2]["role"], "tool");
  EXPECT_EQ(sent[2]["tool_call_id"], "c1");
  EXPECT_EQ(sent[3]["content"], "again");
}

TEST(AgentLoop, MiddlewareSeesEveryModelCallAndMayReplaceMessages) {
  Fixture f;
  auto model = std::make_shared<ScriptedModel>(std::vector<std::vector<rt::ChatDelta>>{{text("hi")}});
  rt::AgentOptions o;
  o.model = model;
  o.system_prompt = "SYS";
  // The middleware replaces both caller messages with a single one.
  o.middleware = {[](rt::ModelRequest& r) { r.messages = Json::array({{{"role", "user"}, {"content", "only"}}}); }};
  rt::Agent agent(o);
  agent.stream("t", Json::array({{{"role", "user"}, {"content", "a"}}, {{"role", "user"}, {"content", "b"}}}),
               [](const rt::StreamItem&) {});
  const Json& sent = model->requests[0];
  // The system prompt still leads the request, so the middleware's replacement does not remove it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["content"], "SYS");
  EXPECT_EQ(sent[1]["content"], "only");
}

TEST(CheckpointStore, DamagedRowIsSetAsideNotReadAsEmptyAndTheThreadGoesOn) {
  Fixture f;
  f.store.save("t", Json::array({{{"role", "user"}, {"content", "first"}}}));
  {
    auto db = kovra::sqlite::Connection::open(f.dir.path() / "checkpoints.sqlite");
    // Overwrites the saved JSON with text that cannot be parsed.
    db.execute("UPDATE agent_threads SET messages = '[{broken' WHERE thread_id = 't'");
  }
  // Damaged data raises a distinct error instead of being read as an empty history.
  EXPECT_THROW(f.store.latest("t"), rt::CheckpointDamagedError);

  auto model = std::make_shared<ScriptedModel>(std::vector<std::vector<rt::ChatDelta>>{{text("hi")}});
  rt::AgentOptions o;
  o.model = model;
  o.checkpointer = &f.store;
  rt::Agent agent(o);
  // The next run on the same thread still succeeds, starting over from the caller's messages.
  agent.stream("t", Json::array({{{"role", "user"}, {"content", "seeded"}}}), [](const rt::StreamItem&) {});
  EXPECT_EQ(model->requests[0].size(), 1u);  // only what the caller gave
  // The 2 messages are the seeded user message and the model's reply.
  ASSERT_EQ(f.store.latest("t")->messages.size(), 2u);
  // the damaged text is still in the file
  auto db = kovra::sqlite::Connection::open(f.dir.path() / "checkpoints.sqlite");
  // The damaged row is kept under a thread id beginning with "t:damaged:", so its text survives.
  auto rows = db.query("SELECT messages FROM agent_threads WHERE thread_id LIKE 't:damaged:%'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["messages"], "[{broken");
}
