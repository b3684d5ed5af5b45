// The result of a workspace operation as the route answers it: an HTTP status, the message and
// the data of the response envelope, and extra top-level keys (such as "mutation"). Plain value.
#pragma once

#include "core/json.h"
#include "http/envelope.h"

#include <string>

namespace kovra::workspace {

struct Outcome {
  int status = 200;
  std::string msg = "ok";
  Json data = nullptr;
  Json extra = Json::object();  // top-level keys added to the envelope

  bool ok() const { return status == 200; }
  static Outcome success(Json data, std::string msg = "ok") { return {200, std::move(msg), std::move(data)}; }
  static Outcome failure(int status, std::string msg) { return {status, std::move(msg), nullptr}; }
};

inline http::Response respond(const Outcome& o) {
  Json env = http::envelope(o.status, o.msg, o.data);
  for (const auto& [k, v] : o.extra.items()) env[k] = v;
  return http::json_response(env, o.status);
}

}  // namespace kovra::workspace
