// The result of a workspace operation: on success the message, the data and extra top-level
// keys (such as "mutation") of the answer; on failure an Error saying what kind of thing went
// wrong. Only `respond` turns it into an HTTP answer. Plain value.
#pragma once

#include "core/json.h"
#include "core/status.h"
#include "http/envelope.h"

#include <optional>
#include <string>

namespace kovra::workspace {

struct Outcome {
  std::optional<Error> error;  // set when the operation failed
  std::string msg = "ok";
  Json data = nullptr;
  Json extra = Json::object();  // top-level keys added to the envelope
  // The failure's data repeats {msg, code}: callers of the ensure route read the reason there.
  bool error_in_data = false;

  bool ok() const { return !error; }
  const std::string& message() const { return error ? error->message : msg; }
  static Outcome success(Json data, std::string msg = "ok") { return {std::nullopt, std::move(msg), std::move(data)}; }
  static Outcome failure(Error e) { return {std::move(e)}; }
};

// The answer of an outcome. The project routes answer a failed disk operation with 400, as
// their callers have always read it, unless the route names another status; every other kind
// takes its own status.
inline http::Response respond(const Outcome& o, int io_failure_status = 400) {
  int status = 200;
  Json env;
  if (o.ok()) {
    env = http::envelope(200, o.msg, o.data);
  } else {
    const Error& e = *o.error;
    status = e.kind == ErrorKind::io_failure ? io_failure_status : http::status_for(e.kind);
    if (e.kind == ErrorKind::io_failure || e.kind == ErrorKind::internal) http::log_failure(e);
    Json data = o.error_in_data ? Json{{"msg", e.message}, {"code", status}} : o.data;
    env = http::envelope(status, e.message, std::move(data));
  }
  for (const auto& [k, v] : o.extra.items()) env[k] = v;
  return http::json_response(env, status);
}

}  // namespace kovra::workspace
