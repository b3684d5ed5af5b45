#include "agent/routing_block.h"

#include "agent/json_repair.h"
#include "core/regex.h"
#include "core/text.h"

namespace kovra::agent {

namespace {

// Three backticks, optional white space, the whole word "routing" in any letter case.
const Regex& opening_fence() {
  static const Regex re(R"(```\s*routing\b\s*)", Regex::caseless);
  return re;
}

// The object text that starts at the first "{" at or after `from`: up to its matching "}",
// counting braces outside strings, or to the end when it never closes (the answer was cut).
std::optional<std::string_view> object_candidate(std::string_view s, size_t from) {
  size_t open = s.find('{', from);
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  char quote = 0;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return s.substr(open, i - open + 1);
  }
  return s.substr(open);
}

std::string trimmed_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return text::trim(it->get_ref<const std::string&>());
}

}  // namespace

Json RoutingBlock::to_json() const {
  Json j = {{"type", type}, {"name", name}};
  if (!code.empty()) j["code"] = code;
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

std::optional<RoutingBlock> extract_routing_block(std::string_view answer) {
  if (answer.empty()) return std::nullopt;
  std::optional<Json> last;
  for (const RegexMatch& fence : opening_fence().find_all(answer)) {
    auto candidate = object_candidate(answer, fence.end());
    if (!candidate) continue;
    std::optional<Json> parsed = parse_json(*candidate);
    if (!parsed || !parsed->is_object()) parsed = repair_json(*candidate);
    if (parsed && parsed->is_object()) last = std::move(parsed);
  }
  if (!last) return std::nullopt;
  RoutingBlock block{trimmed_text(*last, "type"), trimmed_text(*last, "name"),
                     trimmed_text(*last, "code"), trimmed_text(*last, "reason")};
  if (block.type.empty() || block.name.empty()) return std::nullopt;
  return block;
}

}  // namespace kovra::agent
