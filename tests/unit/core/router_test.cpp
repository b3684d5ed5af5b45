#include "core/errors.h"
#include "http/router.h"

#include <gtest/gtest.h>

namespace kovra::http {
namespace {

Handler named(std::string name) {
  return [name](const Request& req) {
    Json body{{"route", name}};
    for (const auto& [k, v] : req.path_params) body[k] = v;
    return json_response(body);
  };
}

// The route groups as the application registers them: specific routes after the forwarders
// and the catch-all, to show that registration order does not decide.
Router app_like_router() {
  Router r;
  r.add({"GET", "POST", "PUT", "PATCH", "DELETE"}, "/api/trade/{path:path}", named("forwarder"));
  r.get("/api/trade/watchlist", named("watchlist"));
  r.post("/api/trade/watchlist", named("watchlist"));
  r.get("/api/local/stock-files/{code}/list", named("list"));
  r.get("/api/local/stock-files/{code}/{name}", named("by-name"));
  r.get("/api/local/stock-files/sector_x/list", named("sector-literal"));
  r.get("/api/agent/sessions/{key:path}", named("session"));
  r.get("/api/agent/sessions", named("sessions"));
  r.get("/api/local/dup", named("first"));
  r.get("/api/local/dup", named("second"));
  r.get("/", named("index"));
  r.get("/{full_path:path}", named("catch-all"));
  return r;
}

struct Case {
  const char* method;
  const char* path;
  int status;
  const char* route;  // expected handler, "" for an error answer
};

TEST(Router, MostSpecificPatternWinsAndMethodsFallThrough) {
  Router r = app_like_router();
  const Case cases[] = {
      {"GET", "/api/trade/watchlist", 200, "watchlist"},
      {"POST", "/api/trade/watchlist", 200, "watchlist"},
      {"PUT", "/api/trade/watchlist", 200, "forwarder"},  // watchlist has no PUT
      {"GET", "/api/trade/quote/list", 200, "forwarder"},
      {"GET", "/api/trade/", 200, "forwarder"},
      {"GET", "/api/local/stock-files/00700.HK/list", 200, "list"},
      {"GET", "/api/local/stock-files/00700.HK/a.md", 200, "by-name"},
      {"GET", "/api/local/stock-files/sector_x/list", 200, "sector-literal"},
      {"GET", "/api/local/dup", 200, "first"},
      {"GET", "/api/agent/sessions", 200, "sessions"},  // a rest parameter needs its "/"
      {"GET", "/api/agent/sessions/", 200, "session"},
      {"GET", "/api/agent/sessions/a/b", 200, "session"},
      {"GET", "/", 200, "index"},
      {"GET", "/api/local/unknown", 200, "catch-all"},
      {"GET", "/api/local", 200, "catch-all"},  // shorter than the routes under it
      {"HEAD", "/whatever", 200, "catch-all"},
      {"POST", "/api/local/unknown", 405, ""},
      {"DELETE", "/", 405, ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res = r.dispatch(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (*c.route) {
      EXPECT_EQ(parse_json(res.body).value()["route"], c.route) << c.method << " " << c.path;
    }
  }
}

TEST(Router, PathParametersAreCaptured) {
  Router r = app_like_router();
  Request req;
  req.method = "GET";
  req.path = "/api/trade/quote/list/x";
  Json body = parse_json(r.dispatch(req).body).value();
  EXPECT_EQ(body["path"], "quote/list/x");
  req.path = "/api/local/stock-files/腾讯/a b.md";
  body = parse_json(r.dispatch(req).body).value();
  EXPECT_EQ(body["code"], "腾讯");
  EXPECT_EQ(body["name"], "a b.md");
}

TEST(Router, NothingMatchingIs404) {
  Router r;
  r.get("/only", named("only"));
  Request req;
  req.method = "GET";
  req.path = "/other";
  EXPECT_EQ(r.dispatch(req).status, 404);
}

TEST(Router, EscapingErrorsAreMapped) {
  Router r;
  r.get("/no-user", [](const Request&) -> Response { throw NoUserError(); });
  r.get("/runtime", [](const Request&) -> Response { throw RuntimeError("boom \"quoted\""); });
  r.get("/empty", [](const Request&) -> Response { throw RuntimeError(""); });
  r.get("/other", [](const Request&) -> Response { throw std::logic_error("x"); });
  Request req;
  req.method = "GET";

  req.path = "/no-user";
  Response res = r.dispatch(req);
  EXPECT_EQ(res.status, 401);
  Json body = parse_json(res.body).value();
  EXPECT_EQ(body["code"], 401);
  EXPECT_EQ(body["msg"], std::string("未登录: ") + kNoUserMessage);
  EXPECT_TRUE(body["data"].is_null());

  req.path = "/runtime";
  res = r.dispatch(req);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(parse_json(res.body).value()["msg"], "boom \"quoted\"");

  req.path = "/empty";
  EXPECT_EQ(parse_json(r.dispatch(req).body).value()["msg"], "RuntimeError");

  req.path = "/other";
  res = r.dispatch(req);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.content_type.rfind("text/plain", 0), 0u);
}

}  // namespace
}  // namespace kovra::http
