// /api/agent/sessions: the chat history list, one session, delete and rename. The user comes
// from the request's bearer token only (no machine-token fallback); the mode from the request.
#include "agent/session_store.h"
#include "core/identity.h"
#include "core/text.h"
#include "http/envelope.h"
#include "server/route_groups.h"

namespace kovra::agent {

namespace {

// The caller's user id, or nullopt when the request carries none.
std::optional<std::string> request_user() {
  auto user = identity::get_request_user_id();
  if (!user || user->empty()) return std::nullopt;
  return user;
}

http::Response not_logged_in() { return http::fail(401, "请先登录"); }

template <typename F>
http::Response guarded(F&& body) {
  try {
    return body();
  } catch (const SessionInputError& e) {
    return http::fail(400, e.what());
  } catch (const SessionNotFoundError&) {
    return http::fail(404, "session not found");
  } catch (const std::exception& e) {
    return http::fail(500, e.what());
  }
}

}  // namespace

void register_session_routes(http::Router& r) {
  r.get("/api/agent/sessions", [](const http::Request& req) {
    auto user = request_user();
    if (!user) return not_logged_in();
    try {
      Json list = list_sessions(*user);
      std::string wanted = text::trim(req.query("project_key").value_or(""));
      if (!wanted.empty()) {
        Json kept = Json::array();
        for (auto& s : list)
          if (json_string(s, "project_key") == wanted) kept.push_back(std::move(s));
        list = std::move(kept);
      }
      return http::ok(std::move(list));
    } catch (const std::exception& e) {
      // the list answers every failure, an invalid user id included, with 500
      return http::fail(500, e.what());
    }
  });

  r.get("/api/agent/sessions/{key}", [](const http::Request& req) {
    auto user = request_user();
    if (!user) return not_logged_in();
    return guarded([&] {
      // the envelope written around the session's text: a long session is built once, as text
      std::string body = R"({"code":200,"msg":"ok","data":)";
      append_session_json(body, *user, req.param("key"));
      body += '}';
      return http::text_response(std::move(body), "application/json");
    });
  });

  r.del("/api/agent/sessions/{key}", [](const http::Request& req) {
    auto user = request_user();
    if (!user) return not_logged_in();
    return guarded([&] {
      bool deleted = delete_session(*user, req.param("key"));
      return http::ok(Json{{"deleted", deleted}});
    });
  });

  r.put("/api/agent/sessions/{key}/title", [](const http::Request& req) {
    auto user = request_user();
    if (!user) return not_logged_in();
    return guarded([&] {
      Json body = req.json().value_or(Json::object());
      if (!body.is_object()) body = Json::object();
      std::string title;
      if (body.contains("title")) {
        if (!body["title"].is_string()) return http::fail(400, "title must be string");
        title = body["title"].get<std::string>();
      }
      std::string source = text::trim(json_string(body, "source", "user"));
      if (source != "user" && source != "auto_truncated" && source != "ai") source = "user";
      rename_session(*user, req.param("key"), title, source);
      return http::ok(nullptr, "updated");
    });
  });
}

}  // namespace kovra::agent
