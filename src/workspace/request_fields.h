// Reading the fields of a workspace request: the JSON body as an object (anything else counts
// as empty), text fields, and flags with Python-like truthiness. Pure functions.
#pragma once

#include "core/json.h"
#include "http/message.h"

#include <string>

namespace kovra::workspace {

inline Json body_object(const http::Request& req) {
  auto j = req.json();
  return j && j->is_object() ? *j : Json::object();
}

// The text of a field; non-text values count as absent.
inline std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool flag_field(const Json& body, const char* key, bool fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

inline std::string query_text(const http::Request& req, const char* name) {
  return req.query(name).value_or("");
}

}  // namespace kovra::workspace
