// The response envelope of local API answers: {"code", "msg", "data"} plus extra keys where a
// route names them. Success: HTTP 200, code 200, msg "ok". Failure: code equal to the HTTP status.
#pragma once

#include "core/json.h"
#include "core/status.h"
#include "http/message.h"

#include <string>

namespace kovra::http {

Json envelope(int code, std::string msg, Json data = nullptr);

// 200 {"code":200,"msg":msg,"data":data}
Response ok(Json data = nullptr, std::string msg = "ok");
// status {"code":status,"msg":msg,"data":data}
Response fail(int status, std::string msg, Json data = nullptr);
// The one place an error kind becomes an HTTP status: invalid_input 400, not_found 404,
// conflict 409, too_large 413, unauthenticated 401, forbidden 403, unavailable 503,
// io_failure and internal 500. A route that answers another status for a kind says so by
// passing it to fail(error, status).
int status_for(ErrorKind kind);
// Answers the error: its message (never its cause) under status_for(kind) or `status`. An
// io_failure or internal error is logged with its cause.
Response fail(const Error& error, int status = 0, Json data = nullptr);

// Logs an io_failure or internal error with its cause (fail(error) does this itself).
void log_failure(const Error& error);
// Sends a prepared envelope (with extra keys) under its own code as HTTP status.
Response send_envelope(const Json& env);

}  // namespace kovra::http
