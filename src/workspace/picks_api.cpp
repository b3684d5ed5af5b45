// Routes of stock picks ("/api/local/picks", with or without the trailing "/"). The bodies are
// built by hand in the envelope's shape {code, msg, data} with the HTTP status equal to code,
// except that a successful creation carries no "msg". Without a user they answer 401 before
// touching any file.
#include "core/errors.h"
#include "core/identity.h"
#include "core/paths.h"
#include "http/envelope.h"
#include "server/route_groups.h"
#include "workspace/picks.h"

namespace kovra::workspace {

namespace {

using http::Request;
using http::Response;

template <class F>
Response guarded(const char* no_user_msg, F&& body) {
  try {
    return body();
  } catch (const NoUserError&) {
    return http::fail(401, no_user_msg);
  } catch (const std::exception& e) {
    return http::fail(500, e.what());
  }
}

Response create(const Request& req) {
  return guarded("未登录, 拿不到 user_id", [&req] {
    const std::string user = identity::resolve_user_id();
    Json body = req.json().value_or(Json::object());
    Json pick;
    if (auto refused = build_pick(body, pick)) return http::fail(400, *refused);
    store_pick(paths::picks_path(user), pick);
    const std::string token = pick["token"].get<std::string>();
    Json data{{"token", token},
              {"title", pick["title"]},
              {"stock_count", pick["stocks"].size()},
              {"created_at", pick["created_at"]},
              {"expires_at", pick["expires_at"]},
              {"open_link", "open:picks/" + token}};
    return http::json_response(Json{{"code", 200}, {"data", std::move(data)}});
  });
}

Response get_one(const Request& req) {
  return guarded("未登录", [&req] {
    const std::string user = identity::resolve_user_id();
    auto pick = find_pick(paths::picks_path(user), req.param("token"));
    if (!pick) return http::fail(404, "选股清单不存在或已过期 (24h TTL). 请让 AI 重新选一次.");
    return http::ok(std::move(*pick));
  });
}

Response list_all(const Request&) {
  return guarded("未登录", [] {
    const std::string user = identity::resolve_user_id();
    return http::ok(Json{{"picks", list_picks(paths::picks_path(user))}});
  });
}

Response remove(const Request& req) {
  return guarded("未登录", [&req] {
    const std::string user = identity::resolve_user_id();
    return http::ok(Json{{"deleted", delete_pick(paths::picks_path(user), req.param("token"))}});
  });
}

}  // namespace

void register_picks_routes(http::Router& r) {
  for (const char* prefix : {"/api/local/picks", "/api/local/picks/"}) {
    r.post(prefix, create);
    r.get(prefix, list_all);
  }
  r.get("/api/local/picks/{token}", get_one);
  r.del("/api/local/picks/{token}", remove);
}

}  // namespace kovra::workspace
