// JSON records for the whole system. Records keep the key order in which they were built, so
// answers and files read the way the code wrote them. Values are plain data: share freely.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

using Json = nlohmann::ordered_json;

// Parses text as JSON; nullopt when it is not valid JSON (never throws).
std::optional<Json> parse_json(std::string_view text);

// Serialises with non-ASCII left as UTF-8. Invalid UTF-8 in strings is replaced instead of
// throwing, so an answer is always well-formed. indent < 0 gives the compact form.
std::string dump_json(const Json& value, int indent = -1);

// Convenience readers that tolerate missing keys and wrong types.
std::string json_string(const Json& obj, std::string_view key, std::string_view fallback = "");
bool json_bool(const Json& obj, std::string_view key, bool fallback = false);

// Truthiness of a value the way loosely typed clients mean it: null, false, 0, "", [] and {}
// are "not given".
bool json_truthy(const Json& value);

}  // namespace kovra
