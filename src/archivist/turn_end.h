// The archivist's trigger at the end of a chat turn. The chat endpoint calls on_turn_end once per
// turn, in the thread that ran the turn's agent, with every input passed explicitly. It checks
// quickly whether the turn is to be judged, gathers the judge's inputs and hands the judgement
// to a small pool of worker threads; it never throws and never holds up the chat for the judge.
// Any thread may call it.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::archivist {

// `collected_messages`: the turn's messages in chat-completion form (user, assistant with its
// `tool_calls`, tool results), or null when the caller has none. `msg_anchor`: the turn's anchor
// when the caller knows one; otherwise one is derived from the collected messages.
void on_turn_end(const std::string& user_id, const std::string& mode, const std::string& session_id,
                 const std::string& user_message, const std::string& assistant_message,
                 const std::string& gateway_url, const std::string& user_token,
                 const Json& collected_messages = Json(), const std::string& project_key = "",
                 std::optional<int64_t> msg_anchor = std::nullopt) noexcept;

}  // namespace kovra::archivist
