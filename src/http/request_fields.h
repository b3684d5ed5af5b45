// Reading the fields of a request the way the trading, plans and account routes do: the JSON
// body as an object (anything else counts as empty), texts trimmed, numbers taken as their text.
// Pure functions.
#pragma once

#include "core/json.h"
#include "core/text.h"
#include "http/message.h"

#include <string>

namespace kovra::http {

inline Json body_object(const Request& req) {
  auto body = req.json();
  return body && body->is_object() ? std::move(*body) : Json::object();
}

// A field's text, trimmed; a number counts as its text, anything else as absent.
inline std::string trimmed_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_string()) return text::trim(it->get<std::string>());
  if (it->is_number()) return dump_json(*it);
  return {};
}

// A query parameter, trimmed; empty when absent.
inline std::string trimmed_query(const Request& req, const char* name) {
  auto v = req.query(name);
  return v ? text::trim(*v) : std::string();
}

}  // namespace kovra::http
