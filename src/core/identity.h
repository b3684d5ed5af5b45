// Who is calling. The login token is the cloud service's JWT; its payload is read WITHOUT
// verification for the user id and the mode (the cloud verifies it on every forwarded call).
// Inside a request only the request's "Authorization: Bearer" header counts, so one browser tab
// never sees the data of whoever logged in last; background threads use KOVRA_AUTH_TOKEN, then
// the auth_token file. Nothing is cached: every call resolves again. Any thread may call.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra::identity {

inline constexpr const char* kDefaultMode = "live";

bool looks_like_jwt(std::string_view token);
std::string extract_request_token();
Json decode_jwt_payload_unverified(std::string_view token);
std::optional<std::string> get_request_user_id();
std::optional<std::string> get_request_mode();

// True when the identifier can name one directory level.
bool is_plain_segment(std::string_view user_id);
bool is_valid_mode(std::string_view mode);

// The user for the path functions: an explicit non-blank argument, else the caller's identity.
// Throws NoUserError when none is found or it is not a plain segment.
std::string resolve_user_id(std::string_view explicit_user_id = {});
// An explicit "live"/"sim", else the caller's mode, else "live".
std::string resolve_mode(std::string_view explicit_mode = {});

}  // namespace kovra::identity
