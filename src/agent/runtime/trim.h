// History size control: an approximate token counter (about four characters per token plus a
// few tokens per message) and a trimmer that keeps the newest messages within a budget.
// Messages are OpenAI-shaped Json (content a text or a list of parts). Pure functions; any
// thread may call.
#pragma once

#include "core/json.h"

namespace kovra::agent::runtime {

// ceil(characters / 4) + 3 per message; characters count the content (its JSON text when it is
// not a string), the role, the name, a tool message's call id and an assistant's tool calls.
long long count_tokens_approximately(const Json& messages);

struct TrimOptions {
  long long max_tokens = 24000;
  bool include_system = true;  // a leading system message is always kept (its tokens count)
  bool allow_partial = true;   // the oldest kept message may be cut: its last lines / parts
  bool start_on_user = true;   // the kept part (after the system message) begins on a user message
};

// The newest messages that fit. May return an empty list (nothing fits and no user message).
Json trim_messages(const Json& messages, const TrimOptions& options);

}  // namespace kovra::agent::runtime
