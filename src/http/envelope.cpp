/*
 * Builds the {"code","msg","data"} envelope and turns it into responses. ok and fail wrap
 * envelope() in json_response, using the same number for the code and the HTTP status. The Error
 * overload of fail picks the status through status_for and logs server-side kinds first.
 * send_envelope reads the status back out of a prepared envelope.
 */
#include "http/envelope.h"

#include "core/log.h"

namespace kovra::http {

Json envelope(int code, std::string msg, Json data) {
  Json env = Json::object();
  env["code"] = code;
  env["msg"] = std::move(msg);
  env["data"] = std::move(data);
  return env;
}

Response ok(Json data, std::string msg) {
  return json_response(envelope(200, std::move(msg), std::move(data)), 200);
}

Response fail(int status, std::string msg, Json data) {
  return json_response(envelope(status, std::move(msg), std::move(data)), status);
}

int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_input: return 400;
    case ErrorKind::not_found: return 404;
    case ErrorKind::conflict: return 409;
    case ErrorKind::too_large: return 413;
    case ErrorKind::unauthenticated: return 401;
    case ErrorKind::forbidden: return 403;
    case ErrorKind::unavailable: return 503;
    case ErrorKind::io_failure:
    case ErrorKind::internal: return 500;
  }
  // Reached only when kind holds a value outside the listed enumerators, since every case returns.
  return 500;
}

void log_failure(const Error& error) {
  log::get("http")->error("[http] {}: {}", kind_name(error.kind), error.describe());
}

Response fail(const Error& error, int status, Json data) {
  if (error.kind == ErrorKind::io_failure || error.kind == ErrorKind::internal) log_failure(error);
  // A status of 0 defers to the kind, so not_found with no explicit status gives 404. The client
  // sees only error.message.
  return fail(status ? status : status_for(error.kind), error.message, std::move(data));
}

Response send_envelope(const Json& env) {
  // A missing or non-integer "code" falls back to 200, so {"code":409,...} is sent as HTTP 409 and
  // {"msg":"x"} as 200.
  int status = env.contains("code") && env["code"].is_number_integer() ? env["code"].get<int>() : 200;
  return json_response(env, status);
}

}  // namespace kovra::http
