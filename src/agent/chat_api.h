// The chat streaming endpoint and its two companions:
//   POST /api/agent/chat-stream   one chat turn, answered as server-sent events
//   GET  /api/agent/session-tail  the live state of a session's current or just-finished turn
//   GET  /api/agent/reports/...   read-only download of an HTML report from the agent's sandbox
//
// A turn: the request thread checks the request, composes the agent's input (context blocks
// need the request's identity), settles the session title and starts the agent thread; the
// connection thread then streams what the agent thread queues. States of a turn:
//   accepted -> streaming -> (done | failed | cancelled) -> saved -> live entry finished
//   -> turn-end hook -> end marker -> [title grace] -> disclaimer, [DONE]
// The agent thread owns the driver and the collected messages; the queue and the cancel flag
// are shared with the stream; the live buffer is process-wide (chat_turn.h).
#pragma once

#include "core/json.h"

#include <functional>
#include <string>

namespace kovra::agent {

// Called at the end of every turn on the turn's thread, after the turn was stored. Its
// parameters are the archivist's on_turn_end: user id, mode, session key, user message,
// assistant message, gateway URL, user token, collected messages, project key. A no-op until
// set; what it throws is logged and swallowed.
using TurnEndHook = std::function<void(const std::string& user_id, const std::string& mode,
                                       const std::string& session_id, const std::string& user_msg,
                                       const std::string& assistant_msg, const std::string& gateway_url,
                                       const std::string& user_jwt, const Json& collected_messages,
                                       const std::string& project_key)>;
void set_turn_end_hook(TurnEndHook hook);

// The gateway URL given at start-up ("" until init_agent ran).
std::string agent_gateway_url();

}  // namespace kovra::agent
