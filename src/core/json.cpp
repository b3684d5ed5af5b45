/*
 * Parses outside text without exceptions and under a nesting limit, and reads loosely typed
 * values. parse_json first runs json_depth_within, a linear scan that rejects deep nesting before
 * the library recurses, then the non-throwing parse. dump_json, the key readers and json_truthy
 * return a value for any input rather than throwing.
 */
#include "core/json.h"

#include <cstdint>

namespace kovra {

// Counts brackets outside strings: with max_depth 2, "[[1]]" passes and "[[[1]]]" fails at its
// third '['; brackets inside a string such as "[[[" are not counted.
bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<Json> parse_json(std::string_view text) {
  if (!json_depth_within(text)) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value, tested next.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string json_string(const Json& obj, std::string_view key, std::string_view fallback) {
  // A non-object, such as an array, gets the fallback rather than a lookup.
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

bool json_bool(const Json& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

bool json_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  // Both 0.0 and -0.0 compare equal to 0.0, so both are false.
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // the library's empty() is false for every string, "" included
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object() || v.is_binary()) return !v.empty();
  return true;
}

}  // namespace kovra
