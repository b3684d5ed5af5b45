// The routing block: the one machine-read block of the model's answer, a fenced "routing" block
// holding {"type", "name", "code"?, "reason"?} that files a free conversation into a research
// project. Tolerates what models write: text after the block, a missing closing fence, single
// quotes, trailing commas, an answer cut off inside the object.
// Pure functions; any thread may call.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra::agent {

struct RoutingBlock {
  std::string type;    // stock, sector, theme, strategy or reflection (as the model wrote it)
  std::string name;    // the project directory name
  std::string code;    // stocks only; empty when absent
  std::string reason;  // empty when absent

  // {type, name, code?, reason?}: the optional keys only when non-empty.
  Json to_json() const;
};

// The routing block of the answer: the last fenced block that reads as an object decides, and
// it counts only with non-empty `type` and `name` texts (trimmed). Nothing otherwise.
std::optional<RoutingBlock> extract_routing_block(std::string_view answer);

}  // namespace kovra::agent
