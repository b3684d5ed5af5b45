/*
 * Finds the caller's login token and reads the user id and mode from its payload without checking
 * its signature. extract_request_token picks the source: inside a request only the Authorization
 * header, otherwise KOVRA_AUTH_TOKEN, then the token file, each candidate passing looks_like_jwt.
 * The claim readers decode the payload anew on each call. resolve_user_id and resolve_mode let an
 * explicit argument win before falling back to them, and resolve_user_id refuses any id that
 * cannot be one folder name.
 */
#include "core/identity.h"

#include "core/encoding.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/request_context.h"
#include "core/text.h"

#include <cstdlib>

namespace kovra::identity {

// A shape check only, never of signature or content: "ab.cd.ef" fails on length, and a long
// three-part token whose first part does not start with "ey" fails too.
bool looks_like_jwt(std::string_view token) {
  if (token.size() < 20) return false;
  auto parts = text::split(token, ".");
  return parts.size() == 3 && parts[0].starts_with("ey");
}

std::string extract_request_token() {
  if (const RequestContext* req = current_request()) {
    const std::string& header = req->authorization;
    // A request without a Bearer header gets no token at all; it never falls through to the
    // environment or the file, so a request cannot borrow the process's login.
    if (!header.starts_with("Bearer ")) return {};
    // 7 is the length of "Bearer "; the rest is trimmed before the shape check.
    std::string candidate = text::trim(std::string_view(header).substr(7));
    return looks_like_jwt(candidate) ? candidate : std::string();
  }
  if (const char* env = std::getenv("KOVRA_AUTH_TOKEN")) {
    std::string candidate = text::trim(env);
    if (looks_like_jwt(candidate)) return candidate;
  }
  if (auto content = read_file(paths::auth_token_path())) {
    std::string candidate = text::trim(*content);
    if (text::is_valid_utf8(candidate) && looks_like_jwt(candidate)) return candidate;
  }
  return {};
}

Json decode_jwt_payload_unverified(std::string_view token) {
  auto parts = text::split(token, ".");
  if (parts.size() < 2) return Json::object();
  // The segment is padded with '=' to a multiple of 4 before decoding: a 22-character segment gets
  // "==" and becomes 24.
  std::string payload = parts[1];
  while (payload.size() % 4 != 0) payload += '=';
  auto bytes = encoding::base64url_decode(payload);
  std::string error;
  // Every failure keeps one reason, is logged at debug level and yields an empty object, so
  // callers see no claims rather than an error.
  if (!bytes) {
    error = "invalid base64url";
  } else if (!text::is_valid_utf8(*bytes)) {
    error = "invalid UTF-8";
  } else if (auto parsed = parse_json(*bytes); !parsed) {
    error = "invalid JSON";
  } else if (!parsed->is_object()) {
    error = "payload is not an object";
  } else {
    return *parsed;
  }
  log::get("auth_local")->debug("[auth_local] decode JWT 失败: {}", error);
  return Json::object();
}

namespace {

Json caller_payload() {
  std::string token = extract_request_token();
  if (token.empty()) return Json::object();
  return decode_jwt_payload_unverified(token);
}

// A string is returned as is, an integer as decimal text (42 gives "42"), and any other non-null
// value as its compact JSON (true gives "true").
std::optional<std::string> claim_as_text(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return dump_json(*it);
}

}  // namespace

std::optional<std::string> get_request_user_id() {
  Json payload = caller_payload();
  auto sub = claim_as_text(payload, "sub");
  // An empty "sub" falls back to "user_id", which may itself be empty; resolve_user_id then
  // refuses it.
  if (sub && !sub->empty()) return sub;
  return claim_as_text(payload, "user_id");
}

std::optional<std::string> get_request_mode() {
  Json payload = caller_payload();
  auto it = payload.find("mode");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  // Trimmed and lowered, so " SIM " becomes "sim"; anything else than "live" or "sim" gives
  // nullopt.
  std::string mode = text::to_lower_ascii(text::trim(it->get<std::string>()));
  if (is_valid_mode(mode)) return mode;
  return std::nullopt;
}

bool is_plain_segment(std::string_view id) {
  // 255 bytes is the longest name a folder may have: a longer id is refused, not a write failure
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  // Bytes from 0x80 up are allowed, so UTF-8 names such as Chinese ids pass.
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool is_valid_mode(std::string_view mode) { return mode == "live" || mode == "sim"; }

std::string resolve_user_id(std::string_view explicit_user_id) {
  std::string given = text::trim(explicit_user_id);
  // An argument of only spaces counts as blank and falls back to the token.
  std::optional<std::string> user = given.empty() ? get_request_user_id() : given;
  if (!user || !is_plain_segment(*user)) throw NoUserError();
  return *user;
}

std::string resolve_mode(std::string_view explicit_mode) {
  // Matched exactly without trimming: "SIM" falls back to the token's mode, then to kDefaultMode.
  if (is_valid_mode(explicit_mode)) return std::string(explicit_mode);
  if (auto mode = get_request_mode()) return *mode;
  return kDefaultMode;
}

}  // namespace kovra::identity
