// Reading the fields of a workspace request: the JSON body as an object (anything else counts
// as empty), text fields, and flags with Python-like truthiness. Pure functions.
#pragma once

#include "core/json.h"
#include "http/message.h"
#include "http/request_fields.h"

#include <string>

namespace kovra::workspace {

using http::body_object;

// The text of a field; non-text values count as absent.
inline std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A flag by its truth; absent or null takes the fallback.
inline bool flag_field(const Json& body, const char* key, bool fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  return json_truthy(*it);
}

inline std::string query_text(const http::Request& req, const char* name) {
  return req.query(name).value_or("");
}

}  // namespace kovra::workspace
