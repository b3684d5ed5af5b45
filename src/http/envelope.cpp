#include "http/envelope.h"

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

Response send_envelope(const Json& env) {
  int status = env.contains("code") && env["code"].is_number_integer() ? env["code"].get<int>() : 200;
  return json_response(env, status);
}

}  // namespace kovra::http
