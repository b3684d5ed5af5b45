/*
 * Implements header lookup and the Request and Response helpers. Header names are compared
 * case-insensitively, and the first matching entry wins. set_header replaces that entry in place
 * or appends a new one, and the two builders fill in the status, content type and body.
 */
#include "http/message.h"

#include <strings.h>

namespace kovra::http {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first, so strncasecmp never reads past either view; the views need not be
  // null-terminated.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

const std::string& Request::param(const std::string& name) const {
  // Static, so the reference returned for an absent parameter stays valid after the call.
  static const std::string empty;
  auto it = path_params.find(name);
  return it == path_params.end() ? empty : it->second;
}

std::optional<std::string> Request::query(const std::string& name) const {
  auto it = query_params.find(name);
  // query_params is a multimap, so a repeated name yields just one of its values here.
  if (it == query_params.end()) return std::nullopt;
  return it->second;
}

std::optional<Json> Request::json() const {
  if (body.empty()) return std::nullopt;
  return parse_json(body);
}

void Response::set_header(std::string name, std::string value) {
  // Only the first match is replaced, and it keeps its original name spelling; later duplicates
  // stay as they are.
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response json_response(const Json& body, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dump_json(body);
  return r;
}

Response text_response(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace kovra::http
