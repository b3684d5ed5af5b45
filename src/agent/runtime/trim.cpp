/*
 * Estimates token counts for chat messages and trims a history to a token budget. Every estimate
 * goes through message_chars and tokens_for_chars. trim_messages keeps an optional leading system
 * message, then the newest whole messages that fit, then optionally a cut older message from
 * partial_tail. It finally restores chronological order.
 */
#include "agent/runtime/trim.h"

#include "core/text.h"


namespace kovra::agent::runtime {

namespace {

size_t message_chars(const Json& m) {
  size_t chars = 0;
  if (m.contains("content")) {
    const Json& c = m["content"];
    // String content counts its text; any other non-null content, such as a parts array, counts
    // its serialised JSON.
    chars += c.is_string() ? text::length(c.get_ref<const std::string&>()) : c.is_null() ? 0 : text::length(dump_json(c));
  }
  if (m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty())
    chars += text::length(dump_json(m["tool_calls"]));
  chars += text::length(json_string(m, "tool_call_id"));
  chars += text::length(json_string(m, "role"));
  chars += text::length(json_string(m, "name"));
  return chars;
}

// Roughly four characters per token plus three per message: 10 characters give 3 + 3 = 6, and no
// characters give 3.
long long tokens_for_chars(size_t chars) { return static_cast<long long>((chars + 3) / 4) + 3; }

long long message_tokens(const Json& m) { return tokens_for_chars(message_chars(m)); }

bool is_role(const Json& m, const char* role) { return m.is_object() && json_string(m, "role") == role; }

// The newest part of one message that fits in `budget`, or nullopt.
std::optional<Json> partial_tail(const Json& m, long long budget) {
  if (!m.contains("content")) return std::nullopt;
  const Json& c = m["content"];
  Json candidate = m;
  if (c.is_array()) {
    Json kept = Json::array();
    // Grows from the last part backward, putting each older part in front. It stops at the first
    // part that would overflow, so kept parts stay contiguous and in order.
    for (auto it = c.rbegin(); it != c.rend(); ++it) {
      Json trial = Json::array();
      trial.push_back(*it);
      for (const auto& k : kept) trial.push_back(k);
      candidate["content"] = trial;
      if (message_tokens(candidate) > budget) break;
      kept = std::move(trial);
    }
    if (kept.empty()) return std::nullopt;
    candidate["content"] = kept;
    return candidate;
  }
  if (!c.is_string()) return std::nullopt;
  // split into lines keeping their line feeds, then take lines from the end
  const std::string& s = c.get_ref<const std::string&>();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    lines.push_back(s.substr(start, end - start));
    start = end;
  }
  // tokens = ceil((other characters + content characters) / 4) + 3, grown line by line
  candidate["content"] = "";
  // Example: with 20 other characters and a budget of 10, lines fit while ceil((20 + n) / 4) + 3
  // <= 10, that is while the kept text is at most 8 characters.
  const size_t other = message_chars(candidate);
  size_t chars = 0, taken = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    size_t n = text::length(*it);
    if (tokens_for_chars(other + chars + n) > budget) break;
    chars += n;
    ++taken;
  }
  std::string kept;
  for (size_t k = lines.size() - taken; k < lines.size(); ++k) kept += lines[k];
  if (kept.empty()) return std::nullopt;
  candidate["content"] = kept;
  return candidate;
}

}  // namespace

long long count_tokens_approximately(const Json& messages) {
  long long total = 0;
  if (!messages.is_array()) return 0;
  for (const auto& m : messages)
    if (m.is_object()) total += message_tokens(m);
  return total;
}

Json trim_messages(const Json& messages, const TrimOptions& o) {
  Json out = Json::array();
  if (!messages.is_array() || messages.empty()) return out;
  size_t first = 0;
  long long budget = o.max_tokens;
  const Json* system = nullptr;
  if (o.include_system && is_role(messages[0], "system")) {
    system = &messages[0];
    // The system message's cost is taken first; if it alone exceeds max_tokens, the budget is
    // negative and no other message fits.
    budget -= message_tokens(messages[0]);
    first = 1;
  }
  // newest first, as many whole messages as fit
  std::vector<Json> kept;  // reversed
  long long used = 0;
  size_t i = messages.size();
  while (i > first) {
    long long t = message_tokens(messages[i - 1]);
    // Stops at the first message that does not fit instead of skipping it, so the kept messages
    // are always a contiguous newest tail.
    if (used + t > budget) break;
    used += t;
    kept.push_back(messages[i - 1]);
    --i;
  }
  if (i > first && o.allow_partial) {
    // Only the message just older than the kept tail may be cut, to whatever budget remains.
    if (auto part = partial_tail(messages[i - 1], budget - used)) kept.push_back(std::move(*part));
  }
  // kept is newest-first, so this removes the oldest entries, a cut message included, until the
  // oldest one left is a user message.
  if (o.start_on_user) {
    while (!kept.empty() && !is_role(kept.back(), "user")) kept.pop_back();
  }
  if (system) out.push_back(*system);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(std::move(*it));
  return out;
}

}  // namespace kovra::agent::runtime
