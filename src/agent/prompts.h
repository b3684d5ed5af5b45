// The system prompt of the chat agent: one fixed text for every user and turn (so the gateway
// can cache the prefix), plus a section for chat-app channels that carries the user's
// capability table. Nothing user-specific goes into the fixed text: user data travels in the
// messages (context_blocks.h). Any thread may call.
#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::agent {

// The fixed preamble (identity, tool rules, skills, links, reports, the hard rules).
const std::string& system_prompt_preamble();

// The preamble, and for a channel other than "web" two line feeds and the channel section.
std::string build_skill_prompt(std::string_view channel, std::string_view user_id);

// The channel section alone: the label ("飞书" for "feishu", else the channel name), the rules,
// the capability table for the user and the closing rule.
std::string build_channel_section(std::string_view channel, std::string_view user_id);

// The capability bits of a user's chat-app configuration, with defaults applied: an object
// {chat_read, plan_read, alert_push, plan_write: bool}, or nothing when they cannot be had
// (no user, no configuration reader yet, read failure): the table then says all off.
using CapabilityReader = std::function<std::optional<Json>(std::string_view channel, std::string_view user_id)>;
// Installs the reader (the chat endpoint installs the one its tools' gate uses); an empty function
// leaves no records.
void set_capability_reader(CapabilityReader reader);

}  // namespace kovra::agent
