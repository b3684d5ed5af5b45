#include "agent/runtime/agent.h"

#include "agent/runtime/skills.h"
#include "core/log.h"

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

Agent::RunResult Agent::stream(const std::string& thread_id, const Json& input,
                               const std::function<void(const StreamItem&)>& on_item,
                               const std::atomic<bool>* cancel) {
  RunResult result;
  Json messages = Json::array();
  if (options_.checkpointer) {
    try {
      if (auto state = options_.checkpointer->latest(thread_id)) messages = std::move(state->messages);
    } catch (const CheckpointDamagedError& e) {
      // The caller seeds the conversation from its own record when the memory is unreadable;
      // keep the damaged row aside instead of failing this thread on every turn from now on.
      std::string aside = options_.checkpointer->set_aside(thread_id);
      log::get("deepagents")->warn("[deepagents] {}; set aside as {}, starting from the given messages", e.what(), aside);
    }
  }
  patch_dangling_tool_calls(messages);
  if (input.is_array())
    for (const auto& m : input)
      if (m.is_object()) messages.push_back(m);
  auto save = [&] {
    if (options_.checkpointer) options_.checkpointer->save(thread_id, messages);
  };
  save();

  int step = 0;
  auto emit = [&](Json message, const char* node) -> bool {
    if (cancel && cancel->load()) return false;
    on_item(StreamItem{std::move(message), {{"node", node}, {"step", step}, {"thread_id", thread_id}}});
    return true;
  };
  const std::string& prompt = system_prompt();

  for (step = 1; step <= options_.max_model_steps; ++step) {
    ModelRequest request{prompt, messages};
    for (const auto& mw : options_.middleware) mw(request);
    Json wire = Json::array();
    if (!request.system_prompt.empty()) wire.push_back({{"role", "system"}, {"content", request.system_prompt}});
    for (const auto& m : request.messages) wire.push_back(m);

    bool stopped = false;
    ModelTurn turn = options_.model->stream(wire, tool_schemas_, [&](const ChatDelta& d) {
      if (d.content.empty() && d.reasoning.empty() && d.tool_calls.empty()) return !(cancel && cancel->load());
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
    if (turn.cancelled || stopped) {
      result.cancelled = true;
      break;  // the unfinished answer is not kept: it was never complete
    }
    messages.push_back(turn.message);
    save();
    const Json& calls = turn.message.contains("tool_calls") ? turn.message["tool_calls"] : Json::array();
    if (calls.empty()) {
      result.messages = messages;
      return result;
    }
    Json complete = Json::array();
    for (const auto& c : calls)
      complete.push_back({{"id", c["id"]},
                          {"name", c["function"]["name"]},
                          {"args", parse_args_object(json_string(c["function"], "arguments"))}});
    if (!emit({{"type", "ai_chunk"}, {"content", ""}, {"tool_calls", complete}}, "model")) {
      result.cancelled = true;
      break;
    }

    // Tools: one worker per call when there are several; results are handed to this thread in
    // the order they finish, and stored in the order of the calls.
    std::vector<Json> results(calls.size());
    if (calls.size() == 1) {
      results[0] = run_tool_call(tools_, calls[0]);
      Json item = results[0];
      item["type"] = "tool";
      if (!emit(std::move(item), "tools")) result.cancelled = true;
    } else {
      std::mutex mu;  // guards done
      std::condition_variable cv;
      std::deque<size_t> done;
      std::vector<std::thread> workers;
      for (size_t i = 0; i < calls.size(); ++i) {
        workers.emplace_back([&, i] {
          Json r = run_tool_call(tools_, calls[i]);
          std::lock_guard lock(mu);
          results[i] = std::move(r);
          done.push_back(i);
          cv.notify_one();
        });
      }
      for (size_t received = 0; received < calls.size(); ++received) {
        size_t i;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return !done.empty(); });
          i = done.front();
          done.pop_front();
        }
        if (result.cancelled) continue;
        Json item = results[i];
        item["type"] = "tool";
        if (!emit(std::move(item), "tools")) result.cancelled = true;
      }
      for (auto& w : workers) w.join();
    }
    for (auto& r : results) messages.push_back(std::move(r));
    save();
    if (result.cancelled) break;
  }
  if (result.cancelled) {
    save();
    result.messages = messages;
    return result;
  }
  throw AgentError("agent stopped after " + std::to_string(options_.max_model_steps) +
                   " model steps without a final answer (the model kept calling tools)");
}

}  // namespace kovra::agent::runtime
