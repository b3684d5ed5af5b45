// The controlled tag vocabulary ({"dimensions": [{"name", "tags"}]}), stored under
// "tagDictionary" in settings.json, built-in when absent. Every path that writes tags filters
// them through normalize_tags. Stateless (reads settings.json on each call); any thread may call.
#pragma once

#include "core/json.h"

#include <optional>
#include <set>
#include <string>

namespace kovra::workspace {

Json default_tag_dictionary();  // a fresh copy
Json load_dictionary();
Json sanitize_dictionary(const Json& value);
std::set<std::string> allowed_tag_set(const std::optional<Json>& dictionary = std::nullopt);
// The tags of `value` that are in the dictionary, as a list.
Json normalize_tags(const Json& value, const std::optional<Json>& dictionary = std::nullopt);

}  // namespace kovra::workspace
