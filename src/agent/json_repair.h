// A lenient JSON reader for what language models write where JSON is asked for: single quotes,
// keys or values without quotes, trailing or doubled commas, a string left open, and text cut
// off before its closing brackets (everything still open is closed at the end). Python-style
// True / False / None are read as their JSON values. Pure functions; any thread may call.
#pragma once

#include "core/json.h"

#include <optional>
#include <string_view>

namespace kovra::agent {

// The value the text most plausibly meant, or nothing when it holds no value at all. Valid JSON
// comes back unchanged.
std::optional<Json> repair_json(std::string_view text);

}  // namespace kovra::agent
