// The tool-calling agent: model step -> tool calls (run concurrently when the model asks for
// several) -> next model step, until the model answers without tool calls. A run streams
// (message, metadata) items to its caller while it happens and saves the thread's message list
// in the checkpoint store after every step.
//
// Streamed items (all on the caller's thread, in this order per step):
//   model chunks  {"type":"ai_chunk","content":text,
//                  ["reasoning_content":text], ["tool_call_chunks":[{"index","id","name","args"}]]}
//   closing chunk of a step that calls tools
//                 {"type":"ai_chunk","content":"","tool_calls":[{"id","name","args":object}]}
//   tool results  {"type":"tool","tool_call_id","name","status":"success"|"error","content"}
//                 in the order the results arrive
//   metadata      {"node":"model"|"tools","step":n,"thread_id":...}
// The cancel flag is checked before each item; once it is set the run stops, waits for tools
// already running, saves what is complete and returns `cancelled`.
//
// Run states: load -> (model -> [tools]) * -> done | cancelled | failed (transitions listed and
// asserted in agent.cpp). A run fails with ModelError (the model call), AgentError (step limit)
// or sqlite::SqliteError (checkpoint store).
//
// An Agent is built per turn and used by one thread at a time; the tools it calls run on
// worker threads of the run.
#pragma once

#include "agent/runtime/backend.h"
#include "agent/runtime/chat_model.h"
#include "agent/runtime/checkpoint.h"
#include "agent/runtime/file_tools.h"
#include "agent/runtime/tool.h"
#include "core/errors.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::agent::runtime {

// Model calls per run. A model that keeps calling tools without ever answering would otherwise
// loop (and spend the user's quota) until the client gives up; 25 steps are far more than any
// real research turn needs (about a dozen tool rounds at most) and stop such a loop within
// minutes.
inline constexpr int kDefaultMaxModelSteps = 25;

class AgentError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct StreamItem {
  Json message;
  Json metadata;
};

// What goes to the model; middleware may replace `messages` (the system prompt is separate).
struct ModelRequest {
  std::string system_prompt;
  Json messages = Json::array();
};
using Middleware = std::function<void(ModelRequest&)>;

struct AgentOptions {
  std::shared_ptr<const ModelClient> model;
  std::vector<Tool> tools;
  std::string system_prompt;                  // empty: none
  CheckpointStore* checkpointer = nullptr;    // nullptr: no memory between runs
  std::shared_ptr<Backend> backend;           // nullptr: no file tools
  std::vector<std::string> skill_sources;     // e.g. {"/skills/"}
  std::vector<Middleware> middleware;         // run in order before every model call
  int max_model_steps = kDefaultMaxModelSteps;
};

class Agent {
 public:
  explicit Agent(AgentOptions options);

  struct RunResult {
    Json messages;          // the thread's whole message list after the run
    bool cancelled = false;
  };
  // Runs one turn on the thread's saved history plus `input` (messages {"role","content"}).
  RunResult stream(const std::string& thread_id, const Json& input,
                   const std::function<void(const StreamItem&)>& on_item,
                   const std::atomic<bool>* cancel = nullptr);

  // The thread's latest saved state without running; nullopt without a store or a saved state.
  std::optional<ThreadState> get_state(const std::string& thread_id) const;

  const std::vector<Tool>& tools() const { return tools_; }
  // The system prompt with the skills section (computed on first use).
  const std::string& system_prompt();

 private:
  class Run;  // one call of stream(), its phases and states
  AgentOptions options_;
  std::vector<Tool> tools_;
  Json tool_schemas_;
  std::shared_ptr<TodoList> todos_ = std::make_shared<TodoList>();
  std::once_flag prompt_once_;
  std::string full_prompt_;
};

// Adds a tool message for every tool call of an assistant message that has no result (a run
// cancelled or crashed between the model step and its tools), so the history stays valid for
// the model. Returns the number added.
int patch_dangling_tool_calls(Json& messages);

// Runs one tool call {"id","function":{"name","arguments"}} against `tools`; never throws.
Json run_tool_call(const std::vector<Tool>& tools, const Json& call);

}  // namespace kovra::agent::runtime
