// The agent's tools, built anew for every chat turn by build_kovra_tools: the generic
// `kovra_api` over this server's routes, the UI-snapshot readers, the typed readers and writers
// of research files, plans, preferences and picks, web search, and two order tools that always
// refuse (the system places no orders). Each tool closes over the turn's token, UI snapshot,
// channel and user id; tools share nothing else and may run concurrently.
//
// Checks happen before any request and answer the model with {"code": 400, "error": ...}; the
// IM gate answers {"error": "IM_GATE_BLOCKED", "message": ...} on chat-app channels.
#pragma once

#include "agent/runtime/tool.h"
#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::agent {

struct ToolContext {
  std::string user_jwt;
  Json current_view = Json::object();
  std::string channel = "web";
  std::string user_id;
};

// "web", "feishu" or "wecom" from a header or argument; anything else is "web".
std::string normalise_channel(std::string_view channel);

// Throws std::invalid_argument when the token is empty.
std::vector<runtime::Tool> build_kovra_tools(const std::string& user_jwt, const Json& current_view,
                                             const std::string& channel, const std::string& user_id);

// The refusal text of the generic tool for an endpoint it must not reach (outside the three
// API prefixes, the token route, the self-updater, or a write that has a typed tool), or
// nullopt when the call may go on. `endpoint` is normalised, `method` upper-cased.
std::optional<std::string> generic_tool_refusal(const std::string& endpoint, const std::string& method);

// The IM gate for one request; nullopt when it passes, else the refusal text.
std::optional<std::string> im_gate(const ToolContext& ctx, const std::string& method, const std::string& endpoint,
                                   const Json& query);

// {"code":403,"summary":...,"error":...}: what both order tools answer.
std::string no_order_result();

}  // namespace kovra::agent
