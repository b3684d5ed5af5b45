// JSON records for the whole system. Records keep the key order in which they were built, so
// answers and files read the way the code wrote them. Values are plain data: share freely.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parse_json accepts. Copying a value recurses once
// per level, so an unbounded tree from outside could overflow the stack; no real document of
// ours comes near this.
inline constexpr int kMaxJsonDepth = 512;

// Parses text as JSON; nullopt when it is not valid JSON or nests deeper than kMaxJsonDepth
// (never throws). Every JSON that comes from outside (bodies, files, cloud answers) goes
// through here.
std::optional<Json> parse_json(std::string_view text);

// Whether the arrays and objects of the text nest at most max_depth deep; strings are skipped.
// Meant as the cheap pre-check before parsing: it does not validate the rest of the syntax.
bool json_depth_within(std::string_view text, int max_depth = kMaxJsonDepth);

// Serialises with non-ASCII left as UTF-8. Invalid UTF-8 in strings is replaced instead of
// throwing, so an answer is always well-formed. indent < 0 gives the compact form.
std::string dump_json(const Json& value, int indent = -1);

// Convenience readers that tolerate missing keys and wrong types.
std::string json_string(const Json& obj, std::string_view key, std::string_view fallback = "");
bool json_bool(const Json& obj, std::string_view key, bool fallback = false);

// The one truth test of loosely typed values: null, false, 0, 0.0, "", [] and {} are false,
// everything else is true. A falsy optional field takes its default.
bool json_truthy(const Json& value);

}  // namespace kovra
