// The capability bits of a user's chat-app channel, as the chat agent reads them: the tools'
// IM gate and the system prompt's capability table. They live in the user's `feishu.json`
// (`capabilities`); a bit missing from an existing file takes its default. A missing, unreadable
// or damaged file answers "off" for every bit: with no configuration nothing is granted.
// Stateless; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::agent {

// The bit, or nullopt when the file is missing or cannot be read (callers treat that as off).
// An unknown name is false.
std::optional<bool> read_im_capability(std::string_view user_id, std::string_view name);

// Shorthand: the bit, with "cannot read" as off.
bool im_capability_on(std::string_view user_id, std::string_view name);

}  // namespace kovra::agent
