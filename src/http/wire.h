// Pieces of the HTTP wire format that the server adapter needs beyond its parser: percent
// decoding of paths and queries, form bodies (url-encoded and multipart/form-data), and which
// body limit a request path gets. Pure functions; any thread.
#pragma once

#include "http/message.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::http {

// Percent-decodes `s`; with `plus_is_space` (query strings, forms) "+" becomes a blank. A "%"
// not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space);

// Adds the pairs of a query string or url-encoded form ("a=1&b=x+y") to `out`, decoded. Pairs
// without a name are skipped; a name without "=" gets an empty value.
void parse_query(std::string_view query, std::multimap<std::string, std::string>& out);

// The value of parameter `name` in a header value such as `form-data; name="a"; filename="b"`
// (quotes removed); nullopt when absent. Parameter names compare without regard to case.
std::optional<std::string> header_param(std::string_view value, std::string_view name);

bool is_multipart_form(std::string_view content_type);
bool is_urlencoded_form(std::string_view content_type);

// Splits a multipart/form-data body into parts: those with a file name go to req.files, the
// others to req.form_fields (the last of a repeated name wins). False when the body is not
// well-formed. The parts' bytes are copied as they are.
bool parse_multipart(std::string_view content_type, std::string_view body, Request& req);

struct BodyLimits {
  size_t large = size_t(120) * 1024 * 1024;  // uploads and what is forwarded to the cloud
  size_t json = size_t(8) * 1024 * 1024;     // every other route: settings, notes, plans, chat
};

// Uploads and the cloud forwarders may carry big bodies (files up to 100 MB); every other route
// takes a JSON or text body for which a few MB is plenty.
size_t body_limit_for(std::string_view path, const BodyLimits& limits);

}  // namespace kovra::http
