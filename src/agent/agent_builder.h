// Builds the chat agent of one turn: the chat model on the LLM gateway in the user's name, the
// turn's tools (wrapped for telemetry), the system prompt, the sandbox plus the read-only
// cloud skills under "/skills/", the shared checkpoint store and the history-trim middleware.
// Nothing request-bound is shared between turns: every agent gets its own model client, tools
// and skills, so one user's token never serves another. build_agent may be called from any
// thread; the agent it returns belongs to the caller.
#pragma once

#include "agent/runtime/agent.h"
#include "agent/runtime/cloud_skills.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovra::agent {

inline constexpr long long kHistoryTokenBudget = 24000;
inline constexpr const char* kPreferencesMarker = "[当前用户交易偏好";
inline constexpr const char* kPreferencesFailedMarker = "[用户交易偏好: 读取失败]";
// What a write or edit under /skills/ answers the model.
inline constexpr const char* kSkillsReadOnlyError =
    "Cannot write under /skills/ — this path is read-only (skills source). Use HTTP POST to "
    "/api/cloud/strategies for writing strategies, or write drafts to /strategies/<name>/ (sandbox).";

struct AgentInputs {
  std::string gateway_url;
  std::string user_jwt;
  std::string session_key;
  std::filesystem::path workspace_root;
  Json current_view = nullptr;
  std::string thinking_mode;
  std::string channel = "web";
  std::string user_id;
  std::string provider_blacklist;
  std::string user_query;
  std::string preferences_block;
  // The turn's tools; built by the caller for the user's token, snapshot, channel and user.
  std::vector<runtime::Tool> tools;
  // The system prompt; a throw is logged and the agent runs without one. Empty: none.
  std::function<std::string()> system_prompt;
  // The conversation memory; nullptr means the process-wide store.
  runtime::CheckpointStore* checkpointer = nullptr;
};

// The model name sent to the gateway: KOVRA_LLM_MODEL when set (a self-hosted OpenAI-compatible
// server needs a real name), else "auto" (the cloud gateway chooses the upstream model).
std::string llm_model_name();

// The headers every model request of the turn carries.
http::HeaderList agent_model_headers(const AgentInputs& in);

// Keeps model calls within 24000 approximate tokens and puts the trading-preferences block back
// in front of the first kept user message when trimming dropped it.
runtime::Middleware make_history_trim_middleware(std::string preferences_block);

// Throws runtime::CloudSkillsLoadError when the skills cannot be loaded (fatal for the turn).
std::unique_ptr<runtime::Agent> build_agent(const AgentInputs& in);

}  // namespace kovra::agent
