/*
 * Assembles the agent of one chat turn and the pieces around it: the model name from the
 * environment, the gateway request headers built from the turn inputs, and a middleware that trims
 * history before each model call. build_agent ties these together. It creates the workspace
 * directory and configures a ChatModel on the gateway with the user's token. It wraps the tools
 * for telemetry when a reporter can be had, evaluates the system prompt callback, and layers a
 * read-only skills backend under "/skills/" over the sandbox before handing everything to
 * runtime::Agent. The middleware captures its own copy of the preferences block, so agents never
 * share it.
 */
#include "agent/agent_builder.h"

#include "agent/runtime/telemetry.h"
#include "agent/runtime/trim.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"

#include <cstdlib>
#include <mutex>

namespace kovra::agent {

namespace rt = runtime;

namespace {

auto logger() { return log::get("deepagents"); }

// Header values come partly from the request body (provider list, thinking mode): a line break
// in one would smuggle extra headers into the gateway request, so control characters go.
std::string header_safe(std::string_view v) {
  // Keeps bytes from 0x20 upward except DEL, so tab, CR and LF are dropped while UTF-8 bytes above
  // 0x7F pass. For example "a\r\nX-Evil: 1" becomes the single value "aX-Evil: 1".
  std::string out;
  for (unsigned char c : v)
    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  return out;
}

// True when the content contains either preferences marker, whether that content is a plain string
// or an array of parts with a "text" field. Non-objects and messages without content count as not
// mentioning it.
bool mentions_preferences(const Json& m) {
  auto has = [](std::string_view s) {
    return s.find(kPreferencesMarker) != std::string_view::npos ||
           s.find(kPreferencesFailedMarker) != std::string_view::npos;
  };
  if (!m.is_object() || !m.contains("content")) return false;
  const Json& c = m["content"];
  if (c.is_string()) return has(c.get_ref<const std::string&>());
  if (c.is_array())
    for (const auto& part : c)
      if (part.is_object() && has(json_string(part, "text"))) return true;
  return false;
}

// Only trailing whitespace goes, so the block ends cleanly before the "\n\n" that separates it
// from the user's text.
std::string rstrip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

// A value that is only whitespace counts as unset, so "  " gives "auto".
std::string llm_model_name() {
  const char* v = std::getenv("KOVRA_LLM_MODEL");
  std::string name = v ? text::trim(v) : std::string();
  return name.empty() ? "auto" : name;
}

// Session, thinking mode and provider list pass through header_safe. The user query is
// base64-encoded instead, so it may hold any characters. Thinking and provider headers are left
// out when empty after filtering, and the dump header is added only when KOVRA_DUMP_PROMPT is
// exactly "1".
http::HeaderList agent_model_headers(const AgentInputs& in) {
  http::HeaderList h = {{"X-Kovra-Agent-Backend", "deepagents"},
                        {"X-Kovra-Agent-Session", header_safe(in.session_key)}};
  if (const char* dump = std::getenv("KOVRA_DUMP_PROMPT"); dump && std::string_view(dump) == "1")
    h.emplace_back("X-Kovra-Dump-Prompt", "1");
  if (std::string v = header_safe(in.thinking_mode); !v.empty()) h.emplace_back("X-Kovra-Thinking", v);
  if (std::string v = header_safe(in.provider_blacklist); !v.empty()) h.emplace_back("X-Kovra-Provider-Blacklist", v);
  if (!in.user_query.empty()) h.emplace_back("X-Kovra-User-Query", encoding::base64_encode(in.user_query));
  return h;
}

rt::Middleware make_history_trim_middleware(std::string preferences_block) {
  return [block = std::move(preferences_block)](rt::ModelRequest& req) {
    try {
      const Json& all = req.messages;
      Json kept;
      try {
        kept = rt::trim_messages(all, {kHistoryTokenBudget, true, true, true});
        // An empty trim result would leave the model with no messages, so the untrimmed list is
        // used instead.
        if (kept.empty()) {
          kept = all;
        } else if (kept.size() < 2 && all.size() >= 2) {
          size_t n = std::min<size_t>(6, all.size());
          kept = Json(std::vector<Json>(all.end() - static_cast<long>(n), all.end()));
        }
      } catch (const std::exception& e) {
        logger()->warn("[deepagents] trim_messages skipped: {}", e.what());
        kept = all;
      }
      // Only a non-blank block is put back. The scan covers the whole kept list, so a block that
      // is still present is never added twice.
      if (!text::trim(block).empty()) {
        bool present = false;
        for (const auto& m : kept) present = present || mentions_preferences(m);
        if (!present) {
          bool placed = false;
          // The block goes into the first user message only. Array content gets a leading text
          // part, and string content gets the block prefixed. Any other content, including none,
          // is replaced by the block alone.
          for (auto& m : kept) {
            if (!m.is_object() || json_string(m, "role") != "user") continue;
            Json& c = m["content"];
            if (c.is_array()) c.insert(c.begin(), Json{{"type", "text"}, {"text", block + "\n\n"}});
            else c = rstrip(block) + "\n\n" + (c.is_string() ? c.get<std::string>() : std::string());
            placed = true;
            break;
          }
          if (!placed) logger()->info("[deepagents] 偏好段防丢: 消息列表里没有 human message, 跳过补回");
        }
      }
      // kept is a copy, so req.messages changes only here and only when something differs. The
      // outer catch therefore leaves the request exactly as it came.
      if (kept != all) req.messages = std::move(kept);
    } catch (const std::exception& e) {
      logger()->warn("[deepagents] trim guard skipped: {}", e.what());
    }
  };
}

std::unique_ptr<rt::Agent> build_agent(const AgentInputs& in) {
  // Logged once per process, whichever thread builds the first agent.
  static std::once_flag notice;
  std::call_once(notice, [] {
    logger()->info("[deepagents] chat client passes reasoning_content both ways (stream in, history out)");
  });

  std::error_code ec;
  // Errors go into ec and are ignored; the sandbox is given the root whether or not it could be
  // created.
  std::filesystem::create_directories(in.workspace_root, ec);

  rt::ChatModelConfig cfg;
  cfg.base_url = in.gateway_url;
  while (!cfg.base_url.empty() && cfg.base_url.back() == '/') cfg.base_url.pop_back();
  cfg.api_key = in.user_jwt;
  cfg.model = llm_model_name();
  cfg.temperature = 0.0;
  cfg.max_tokens = 8192;
  cfg.timeout = std::chrono::seconds(180);
  cfg.default_headers = agent_model_headers(in);
  auto model = std::make_shared<rt::ChatModel>(cfg);

  std::vector<rt::Tool> tools = in.tools;
  // If getting the reporter or wrapping throws, the turn's tools are used unwrapped.
  try {
    auto reporter = rt::get_reporter(cfg.base_url, in.user_jwt, in.session_key, in.user_id, "trade");
    tools = rt::wrap_tools(tools, reporter);
  } catch (...) {
    tools = in.tools;  // telemetry never stands in the way of the tools
  }

  std::string prompt;
  // An unset callback leaves the prompt empty, and a throwing one is logged and also leaves it
  // empty.
  if (in.system_prompt) {
    try {
      prompt = in.system_prompt();
    } catch (const std::exception& e) {
      logger()->warn("[deepagents] build_skill_prompt failed: {}", e.what());
      prompt.clear();
    }
  }

  auto sandbox = std::make_shared<rt::SandboxBackend>(in.workspace_root);
  // Skills load with a 10 second limit. This call is not inside a try, so a failure propagates out
  // of build_agent.
  auto skills = rt::CloudSkillsBackend::load_from_cloud(cfg.base_url, in.user_jwt, std::chrono::seconds(10));
  auto composite = std::make_shared<rt::CompositeBackend>(
      sandbox, std::vector<std::pair<std::string, std::shared_ptr<rt::Backend>>>{
                   {"/skills/", std::make_shared<rt::ReadOnlySkillsBackend>(skills, kSkillsReadOnlyError)}});

  rt::AgentOptions opts;
  opts.model = model;
  opts.tools = std::move(tools);
  opts.system_prompt = std::move(prompt);
  // A null checkpointer falls back to the process-wide store.
  opts.checkpointer = in.checkpointer ? in.checkpointer : &rt::shared_checkpoint_store();
  opts.backend = composite;
  opts.skill_sources = {"/skills/"};
  opts.middleware = {make_history_trim_middleware(in.preferences_block)};
  return std::make_unique<rt::Agent>(std::move(opts));
}

}  // namespace kovra::agent
