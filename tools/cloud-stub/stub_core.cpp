// Control routes, log-in and the echo catch-all.
#include "stub.h"

namespace stub {

namespace {

// Encodes bytes as base64url without padding: each full 3-byte group becomes four characters, and
// a tail of one or two bytes becomes two or three. For example the 14-byte "stub-signature" gives
// four groups plus a 2-byte tail, so 19 characters.
std::string b64url(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += a[v >> 18 & 63]; out += a[v >> 12 & 63]; out += a[v >> 6 & 63]; out += a[v & 63];
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
    out += a[v >> 18 & 63]; out += a[v >> 12 & 63];
    if (i + 1 < in.size()) out += a[v >> 6 & 63];
  }
  return out;
}

}  // namespace

// The header and payload are compact JSON with keys in insertion order, and the third part is the
// encoded fixed text rather than a computed signature, so the same user and mode always give the
// same token.
std::string make_token(const std::string& user_id, const std::string& mode) {
  Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  Json payload = {{"sub", user_id}, {"mode", mode}, {"exp", 4102444800}};
  return b64url(header.dump()) + "." + b64url(payload.dump()) + "." + b64url("stub-signature");
}

void register_control(httplib::Server& server) {
  server.Get("/__stub/requests", [](const httplib::Request&, httplib::Response& res) {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    reply_json(res, Json(st.requests));
  });
  // Clears only the recorded requests and the failure rules; LLM queues and skills are reset
  // separately under /__stub/llm/reset.
  server.Post("/__stub/reset", [](const httplib::Request&, httplib::Response& res) {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    st.requests.clear();
    st.failures = Json::array();
    reply_json(res, {{"ok", true}});
  });
  // Body: a list of failure rules {prefix, status, delay_ms, body, content_type}.
  server.Post("/__stub/failures", [](const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions turns malformed JSON into a discarded value, which fails the
    // array check and gets a 400; a valid list replaces the previous rules rather than adding to
    // them.
    Json rules = Json::parse(req.body, nullptr, false);
    if (!rules.is_array()) return reply_json(res, {{"error", "expected a list"}}, 400);
    auto& st = state();
    std::lock_guard lock(st.mutex);
    st.failures = rules;
    reply_json(res, {{"ok", true}});
  });
}

void register_auth(httplib::Server& server) {
  // Issues a test token: {"user_id": "3", "mode": "live"} -> {"code":0,"msg":"ok","data":{"token":...}}
  server.Post("/api/auth/login", [](const httplib::Request& req, httplib::Response& res) {
    // An empty or non-object body becomes an empty object, so both fields take their defaults.
    Json body = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) body = Json::object();
    std::string user = body.value("user_id", std::string("3"));
    std::string mode = body.value("mode", std::string("live"));
    reply_json(res, {{"code", 0}, {"msg", "ok"}, {"data", {{"token", make_token(user, mode)}, {"user_id", user}}}});
  });
}

void register_catch_all(httplib::Server& server) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    auto q = req.target.find('?');
    reply_json(res, {{"stub", "echo"},
                     {"method", req.method},
                     {"path", req.path},
                     {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
                     {"body", req.body}});
  };
  // The ".*" pattern matches any path, which is why this is registered after every feature area's
  // routes.
  server.Get(".*", echo);
  server.Post(".*", echo);
  server.Put(".*", echo);
  server.Patch(".*", echo);
  server.Delete(".*", echo);
}

}  // namespace stub
