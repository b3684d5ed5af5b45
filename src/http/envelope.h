// The response envelope of local API answers: {"code", "msg", "data"} plus extra keys where a
// route names them. Success: HTTP 200, code 200, msg "ok". Failure: code equal to the HTTP status.
#pragma once

#include "core/json.h"
#include "http/message.h"

#include <string>

namespace kovra::http {

Json envelope(int code, std::string msg, Json data = nullptr);

// 200 {"code":200,"msg":msg,"data":data}
Response ok(Json data = nullptr, std::string msg = "ok");
// status {"code":status,"msg":msg,"data":data}
Response fail(int status, std::string msg, Json data = nullptr);
// Sends a prepared envelope (with extra keys) under its own code as HTTP status.
Response send_envelope(const Json& env);

}  // namespace kovra::http
