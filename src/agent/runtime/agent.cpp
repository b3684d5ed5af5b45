#include "agent/runtime/agent.h"

#include "agent/runtime/skills.h"
#include "core/log.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <thread>

namespace kovra::agent::runtime {

Agent::Agent(AgentOptions options) : options_(std::move(options)) {
  if (options_.backend) tools_ = make_file_tools(options_.backend);
  tools_.push_back(make_write_todos_tool(todos_));
  for (auto& t : options_.tools) {
    std::erase_if(tools_, [&](const Tool& b) { return b.name == t.name; });
    tools_.push_back(t);
  }
  tool_schemas_ = tool_schemas(tools_);
  if (options_.max_model_steps <= 0) options_.max_model_steps = kDefaultMaxModelSteps;
}

const std::string& Agent::system_prompt() {
  std::call_once(prompt_once_, [this] {
    full_prompt_ = options_.system_prompt;
    if (options_.backend && !options_.skill_sources.empty()) {
      std::string section = skills_prompt_section(list_skills(*options_.backend, options_.skill_sources));
      if (!section.empty()) full_prompt_ += (full_prompt_.empty() ? "" : "\n\n") + section;
    }
  });
  return full_prompt_;
}

std::optional<ThreadState> Agent::get_state(const std::string& thread_id) const {
  if (!options_.checkpointer) return std::nullopt;
  return options_.checkpointer->latest(thread_id);
}

int patch_dangling_tool_calls(Json& messages) {
  if (!messages.is_array()) return 0;
  int added = 0;
  Json out = Json::array();
  for (size_t i = 0; i < messages.size(); ++i) {
    out.push_back(messages[i]);
    const Json& m = messages[i];
    if (!m.is_object() || json_string(m, "role") != "assistant" || !m.contains("tool_calls") ||
        !m["tool_calls"].is_array())
      continue;
    // results follow their call directly; collect the ids answered there
    std::vector<std::string> answered;
    size_t j = i + 1;
    for (; j < messages.size() && json_string(messages[j], "role") == "tool"; ++j)
      answered.push_back(json_string(messages[j], "tool_call_id"));
    for (; i + 1 < j; ++i) out.push_back(messages[i + 1]);
    for (const auto& call : m["tool_calls"]) {
      std::string id = json_string(call, "id");
      if (std::find(answered.begin(), answered.end(), id) != answered.end()) continue;
      std::string name = call.contains("function") ? json_string(call["function"], "name") : "";
      out.push_back({{"role", "tool"},
                     {"tool_call_id", id},
                     {"name", name},
                     {"content", "Tool call " + name + " (" + id + ") was cancelled before it returned a result."},
                     {"status", "error"}});
      ++added;
    }
  }
  if (added) messages = std::move(out);
  return added;
}

Json run_tool_call(const std::vector<Tool>& tools, const Json& call) {
  std::string id = json_string(call, "id");
  Json fn = call.contains("function") && call["function"].is_object() ? call["function"] : Json::object();
  std::string name = json_string(fn, "name");
  Json msg = {{"role", "tool"}, {"tool_call_id", id}, {"name", name}, {"content", ""}, {"status", "success"}};
  auto fail = [&](std::string text) {
    msg["content"] = std::move(text);
    msg["status"] = "error";
    return msg;
  };
  const Tool* tool = nullptr;
  for (const auto& t : tools)
    if (t.name == name) tool = &t;
  if (!tool) {
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.name);
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    return fail("Error: " + name + " is not a valid tool, try one of [" + list + "].");
  }
  std::string arg_text = json_string(fn, "arguments");
  Json args = Json::object();
  if (!arg_text.empty()) {
    auto parsed = parse_json(arg_text);
    if (!parsed || !parsed->is_object())
      return fail("Error: the arguments of " + name + " are not a JSON object: " + arg_text.substr(0, 200));
    args = std::move(*parsed);
  }
  if (tool->parameters.contains("required") && tool->parameters["required"].is_array()) {
    for (const auto& r : tool->parameters["required"])
      if (r.is_string() && !args.contains(r.get<std::string>()))
        return fail("Error: missing required argument '" + r.get<std::string>() + "' for " + name);
  }
  try {
    ToolResult r = tool->call(args);
    msg["content"] = std::move(r.content);
    if (r.error) msg["status"] = "error";
  } catch (const std::exception& e) {
    return fail(std::string("Error: ") + e.what());
  } catch (...) {
    return fail("Error: unknown failure");
  }
  return msg;
}

namespace {

Json parse_args_object(const std::string& text) {
  auto parsed = parse_json(text);
  if (parsed && parsed->is_object()) return *parsed;
  return Json::object();
}

}  // namespace

// One call of stream(). Its states and the only transitions between them:
//   load -> model                      history loaded, input appended and saved
//   model -> tools | done | cancelled  the model answered with tool calls / without / was stopped
//   tools -> model | cancelled         every result is in the history
//   load | model | tools -> failed     an exception leaves the run (model, store, step limit)
// done, cancelled and failed are final. Debug builds assert every transition.
class Agent::Run {
 public:
  enum class State { load, model, tools, done, cancelled, failed };

  Run(Agent& agent, const std::string& thread_id, const std::function<void(const StreamItem&)>& on_item,
      const std::atomic<bool>* cancel)
      : agent_(agent), thread_id_(thread_id), on_item_(on_item), cancel_(cancel) {}

  RunResult execute(const Json& input) {
    try {
      load_history(input);
      for (step_ = 1; step_ <= agent_.options_.max_model_steps; ++step_) {
        enter(State::model);
        std::optional<Json> calls = run_model();
        if (!calls) return finish_cancelled();
        if (calls->empty()) {
          enter(State::done);
          return {messages_, false};
        }
        enter(State::tools);
        if (!run_tools(*calls)) return finish_cancelled();
      }
      throw AgentError("agent stopped after " + std::to_string(agent_.options_.max_model_steps) +
                       " model steps without a final answer (the model kept calling tools)");
    } catch (...) {
      enter(State::failed);
      throw;
    }
  }

 private:
  static bool allowed(State from, State to) {
    switch (from) {
      case State::load: return to == State::model || to == State::failed;
      case State::model:
        return to == State::tools || to == State::done || to == State::cancelled || to == State::failed;
      case State::tools: return to == State::model || to == State::cancelled || to == State::failed;
      default: return false;
    }
  }
  void enter(State next) {
    assert(allowed(state_, next) && "agent run: transition not allowed");
    state_ = next;
  }

  bool cancel_requested() const { return cancel_ && cancel_->load(); }

  // Hands one item to the caller; false once cancel is requested (the item is dropped).
  bool emit(Json message, const char* node) {
    if (cancel_requested()) return false;
    on_item_(StreamItem{std::move(message), {{"node", node}, {"step", step_}, {"thread_id", thread_id_}}});
    return true;
  }

  void save() {
    if (agent_.options_.checkpointer) agent_.options_.checkpointer->save(thread_id_, messages_);
  }

  // The saved history (a damaged one set aside), dangling tool calls answered, then the input.
  void load_history(const Json& input) {
    assert(state_ == State::load);
    CheckpointStore* store = agent_.options_.checkpointer;
    if (store) {
      try {
        if (auto state = store->latest(thread_id_)) messages_ = std::move(state->messages);
      } catch (const CheckpointDamagedError& e) {
        // The caller seeds the conversation from its own record when the memory is unreadable;
        // keep the damaged row aside instead of failing this thread on every turn from now on.
        std::string aside = store->set_aside(thread_id_);
        log::get("deepagents")->warn("[deepagents] {}; set aside as {}, starting from the given messages", e.what(), aside);
      }
    }
    patch_dangling_tool_calls(messages_);
    if (input.is_array())
      for (const auto& m : input)
        if (m.is_object()) messages_.push_back(m);
    save();
  }

  // Streams one model step and keeps its answer. Returns the answer's tool calls (empty for a
  // final answer), or nullopt when cancelled: an unfinished answer is not kept, it was never
  // complete.
  std::optional<Json> run_model() {
    assert(state_ == State::model);
    ModelRequest request{agent_.system_prompt(), messages_};
    for (const auto& mw : agent_.options_.middleware) mw(request);
    Json wire = Json::array();
    if (!request.system_prompt.empty()) wire.push_back({{"role", "system"}, {"content", request.system_prompt}});
    for (const auto& m : request.messages) wire.push_back(m);

    bool stopped = false;
    ModelTurn turn = agent_.options_.model->stream(wire, agent_.tool_schemas_, [&](const ChatDelta& d) {
      if (d.content.empty() && d.reasoning.empty() && d.tool_calls.empty()) return !cancel_requested();
      Json chunk = {{"type", "ai_chunk"}, {"content", d.content}};
      if (!d.reasoning.empty()) chunk["reasoning_content"] = d.reasoning;
      if (!d.tool_calls.empty()) {
        Json frags = Json::array();
        for (const auto& f : d.tool_calls)
          frags.push_back({{"index", f.index}, {"id", f.id}, {"name", f.name}, {"args", f.args}});
        chunk["tool_call_chunks"] = std::move(frags);
      }
      if (!emit(std::move(chunk), "model")) {
        stopped = true;
        return false;
      }
      return true;
    });
    if (turn.cancelled || stopped) return std::nullopt;
    messages_.push_back(turn.message);
    save();
    Json calls = turn.message.contains("tool_calls") ? turn.message["tool_calls"] : Json::array();
    if (calls.empty()) return calls;
    Json complete = Json::array();
    for (const auto& c : calls)
      complete.push_back({{"id", c["id"]},
                          {"name", c["function"]["name"]},
                          {"args", parse_args_object(json_string(c["function"], "arguments"))}});
    if (!emit({{"type", "ai_chunk"}, {"content", ""}, {"tool_calls", complete}}, "model")) return std::nullopt;
    return calls;
  }

  // Runs the calls, one worker per call when there are several; results are handed to this
  // thread in the order they finish and stored in the order of the calls. After a cancel the
  // remaining results are still awaited and stored, only no longer streamed. False: cancelled.
  bool run_tools(const Json& calls) {
    assert(state_ == State::tools);
    bool cancelled = false;
    std::vector<Json> results(calls.size());
    auto deliver = [&](Json item) {
      if (cancelled) return;
      item["type"] = "tool";
      if (!emit(std::move(item), "tools")) cancelled = true;
    };
    if (calls.size() == 1) {
      results[0] = run_tool_call(agent_.tools_, calls[0]);
      deliver(results[0]);
    } else {
      std::mutex mu;
      std::condition_variable cv;
      std::deque<size_t> finished;  // guarded by mu, with the results it names
      {
        std::vector<std::jthread> workers;  // joined before the state above goes away
        for (size_t i = 0; i < calls.size(); ++i) {
          workers.emplace_back([&, i] {
            Json r = run_tool_call(agent_.tools_, calls[i]);
            std::lock_guard lock(mu);
            results[i] = std::move(r);
            finished.push_back(i);
            cv.notify_one();
          });
        }
        for (size_t received = 0; received < calls.size(); ++received) {
          size_t i;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return !finished.empty(); });
            i = finished.front();
            finished.pop_front();
          }
          deliver(results[i]);  // its worker is done with it
        }
      }
    }
    for (auto& r : results) messages_.push_back(std::move(r));
    save();
    return !cancelled;
  }

  // What is complete is saved; the caller gets the history as it stands.
  RunResult finish_cancelled() {
    save();
    enter(State::cancelled);
    return {messages_, true};
  }

  Agent& agent_;
  const std::string& thread_id_;
  const std::function<void(const StreamItem&)>& on_item_;
  const std::atomic<bool>* cancel_;
  Json messages_ = Json::array();
  int step_ = 0;
  State state_ = State::load;
};

Agent::RunResult Agent::stream(const std::string& thread_id, const Json& input,
                               const std::function<void(const StreamItem&)>& on_item,
                               const std::atomic<bool>* cancel) {
  return Run(*this, thread_id, on_item, cancel).execute(input);
}

}  // namespace kovra::agent::runtime
