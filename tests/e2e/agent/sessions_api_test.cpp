// /api/agent/sessions on the real server.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <fstream>

using kovra::Json;
using kovra::test::Server;

TEST(SessionsApi, ListLoadRenameDeleteAndTheirErrors) {
  Server server;
  // The second argument "sim" decides the mode directory in the session file path below
  // (users/u7/sim/...).
  const std::string token = kovra::test::token_for("u7", "sim");

  auto no_token = server.get("/api/agent/sessions");
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.json(), Json({{"code", 401}, {"msg", "请先登录"}, {"data", nullptr}}));
  EXPECT_EQ(server.get("/api/agent/sessions", token).json()["data"], Json::array());

  // renaming a session without a file creates it; the key keeps its colon outside the file name
  auto put = server.send("PUT", "/api/agent/sessions/web:abc/title", R"({"title": " 我的会话 ", "source": "robot"})", token);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json()["msg"], "updated");
  auto file = server.data_root() / "users" / "u7" / "sim" / "agents" / "deepagents" / "sessions" / "web%3Aabc.jsonl";
  ASSERT_TRUE(std::filesystem::exists(file));
  { std::ofstream(file, std::ios::app) << R"({"role":"user","content":"hi","ts":"2026-01-01T00:00:00+08:00"})" << "\n"; }

  auto list = server.get("/api/agent/sessions", token).json()["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["key"], "web:abc");
  EXPECT_EQ(list[0]["title"], "我的会话");
  EXPECT_EQ(list[0]["message_count"], 1);
  // The project_key filter matches nothing here, so the list is empty.
  EXPECT_EQ(server.get("/api/agent/sessions?project_key=%20stocks%2Fx%20", token).json()["data"], Json::array());

  auto one = server.get("/api/agent/sessions/web:abc", token).json();
  EXPECT_EQ(one["data"]["messages"], Json::parse(R"([{"role":"user","content":"hi"}])"));
  // another user's token sees nothing of it
  EXPECT_EQ(server.get("/api/agent/sessions/web:abc", kovra::test::token_for("u8", "sim")).status, 404);

  struct Case {
    std::string method, path, body;
    int status;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/agent/sessions/web:nope", "", 404, "session not found"},
      {"GET", "/api/agent/sessions/bad%20key", "", 400, "session key has illegal chars: bad key"},
      {"PUT", "/api/agent/sessions/web:abc/title", R"({"title": 5})", 400, "title must be string"},
      {"PUT", "/api/agent/sessions/a$b/title", R"({"title": "x"})", 400, "session key has illegal chars: a$b"},
      {"DELETE", "/api/agent/sessions/web:unknown", "", 200, "ok"},
  };
  for (const auto& c : cases) {
    auto r = server.send(c.method, c.path, c.body, token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(r.json()["msg"], c.msg) << c.path;
  }
  // Deleting an unknown session still answers 200, with deleted false; deleting a known one
  // removes its file.
  EXPECT_EQ(server.send("DELETE", "/api/agent/sessions/web:unknown", "", token).json()["data"], Json({{"deleted", false}}));
  EXPECT_EQ(server.send("DELETE", "/api/agent/sessions/web:abc", "", token).json()["data"], Json({{"deleted", true}}));
  EXPECT_FALSE(std::filesystem::exists(file));

  // A user id with a dot is refused with 500, not 400, and the message names the id.
  auto bad_user = server.get("/api/agent/sessions", kovra::test::token_for("u.1", "live"));
  EXPECT_EQ(bad_user.status, 500);
  EXPECT_EQ(bad_user.json()["msg"], "user_id has illegal chars: u.1");
}
