// Black-box checks of the watchlist, picks and preferences routes on the real binary.
#include "core/files.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <thread>

namespace kovra::test {
namespace {

// Every test in the suite shares one stub cloud and one server; the helpers read a user's data
// folder on disk and the stub's request record.
class ListsServer : public ServerOnStub<ListsServer> {
 protected:
  // Where the server keeps a user's live data. The damaged-files test seeds files here before any
  // route touches them.
  static fs::path data_dir(const std::string& user) {
    return server_->data_root() / "users" / user / "live" / "data";
  }
  // Scans the stub's request record for a method and path. The record holds only calls made since
  // the last reset.
  static bool stub_saw(const std::string& method, const std::string& path) {
    for (const auto& r : stub_->requests())
      if (r["method"] == method && r["path"] == path) return true;
    return false;
  }
};

// Watchlist GET and POST must be answered by the server itself, while a PUT on the same path goes
// on to the stub.
TEST_F(ListsServer, WatchlistIsAnsweredLocallyAndOtherMethodsReachTheCloud) {
  const std::string token = token_for("e2e-a");
  // Clears the record again, so the stub_saw checks see only this test's calls.
  stub_->reset();
  auto r = server_->post("/api/trade/watchlist", {{"stock_code", "AAPL.US"}, {"stock_name", "Apple"}}, token);
  EXPECT_EQ(r.status, 200) << r.body;
  r = server_->get("/api/trade/watchlist", token);
  EXPECT_EQ(r.json()["summary"], "1 条自选股");
  // Deletes a sector that was never added. The not-found message must name it in decoded form, not
  // as the percent-encoded segment.
  r = server_->send("DELETE", "/api/trade/quarro/sector-watchlist/%E5%8D%8A%E5%AF%BC%E4%BD%93", "", token);
  EXPECT_EQ(r.json()["msg"], "未找到该自选: 半导体") << "the path segment arrives decoded";
  EXPECT_FALSE(stub_saw("GET", "/api/trade/watchlist"));
  EXPECT_FALSE(stub_saw("POST", "/api/trade/watchlist"));

  // send adds no Content-Type by itself, so it is set here. Only the stub's record is checked, not
  // the reply.
  server_->send("PUT", "/api/trade/watchlist", "{}", token, {{"Content-Type", "application/json"}});
  EXPECT_TRUE(stub_saw("PUT", "/api/trade/watchlist")) << "a method the watchlist does not serve is forwarded";
}

// Seeds every list and preferences file with content the routes reject, then calls each route that
// reads or writes them. Each call must answer 500, and each file must keep its exact bytes.
TEST_F(ListsServer, DamagedFilesAreNeverOverwrittenByAnyRoute) {
  const std::string user = "e2e-damaged", token = token_for(user);
  const fs::path dir = data_dir(user);
  fs::create_directories(dir);
  // One text serves both list files: a JSON array of plain strings.
  const std::string bad_list = R"(["00700.HK"])", bad_prefs = "- \xe7\xa8\n";
  ASSERT_TRUE(write_text_file(dir / "watchlist.json", bad_list).ok());
  ASSERT_TRUE(write_text_file(dir / "sector_watchlist.json", bad_list).ok());
  ASSERT_TRUE(write_text_file(dir / "preferences.md", bad_prefs).ok());

  struct Call {
    const char* method;
    const char* path;
    const char* body;
  } calls[] = {
      {"GET", "/api/trade/watchlist", ""},
      {"POST", "/api/trade/watchlist", R"({"stock_code":"AAPL.US"})"},
      {"PUT", "/api/trade/watchlist/00700.HK", R"({"is_active":false})"},
      {"DELETE", "/api/trade/watchlist/00700.HK", ""},
      {"GET", "/api/trade/quarro/sector-watchlist", ""},
      {"POST", "/api/trade/quarro/sector-watchlist", R"({"item_name":"半导体"})"},
      {"DELETE", "/api/trade/quarro/sector-watchlist/00700.HK", ""},
      {"GET", "/api/local/preferences/get", ""},
      {"POST", "/api/local/preferences/append-entry", R"({"section":"风险偏好","observation":"不追高"})"},
  };
  // Reads and writes alike get the JSON content type, so a 500 comes from the file, not from a
  // missing header.
  for (const auto& c : calls) {
    auto r = server_->send(c.method, c.path, c.body, token, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 500) << c.method << " " << c.path << ": " << r.body;
  }
  // The raw bytes are compared, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(read_file(dir / "watchlist.json"), bad_list);
  EXPECT_EQ(read_file(dir / "sector_watchlist.json"), bad_list);
  EXPECT_EQ(read_file(dir / "preferences.md"), bad_prefs);
}

// Eight clients append four entries each to one section at the same time. Each of the 32 bullets
// must then appear exactly once: none lost, none doubled.
TEST_F(ListsServer, ParallelAppendsOverHttpEachLandOnce) {
  const std::string token = token_for("e2e-prefs");
  constexpr int kClients = 8, kEach = 4;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&token, c] {
      for (int i = 0; i < kEach; ++i) {
        auto r = server_->post("/api/local/preferences/append-entry",
                               {{"section", "操作风格"}, {"observation", "c" + std::to_string(c) + "." + std::to_string(i)}},
                               token);
        EXPECT_EQ(r.status, 200) << r.body;
      }
    });
  for (auto& t : clients) t.join();
  auto content = server_->get("/api/local/preferences/get", token).json()["data"]["content"].get<std::string>();
  for (int c = 0; c < kClients; ++c)
    for (int i = 0; i < kEach; ++i) {
      // The newline on both sides makes the match a whole line, so "c1.1" would not match a longer
      // line that starts with it.
      const std::string bullet = "\n- c" + std::to_string(c) + "." + std::to_string(i) + "\n";
      auto first = content.find(bullet);
      EXPECT_NE(first, std::string::npos) << bullet;
      // Searching again from first + 1 finds any second copy of the line.
      EXPECT_EQ(content.find(bullet, first + 1), std::string::npos) << bullet;
    }
}

// Saves a pick and reads it back by the token the server returns, then posts without any token and
// expects 401.
TEST_F(ListsServer, PickRoundTripAndNoUser) {
  const std::string token = token_for("e2e-picks");
  auto r = server_->post("/api/local/picks/",
                         {{"title", "高 ROE 银行股"}, {"stocks", {{{"code", "00939.HK"}, {"name", "建设银行"}}}}}, token);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string pick = r.json()["data"]["token"];
  r = server_->get("/api/local/picks/" + pick, token);
  EXPECT_EQ(r.json()["data"]["stocks"][0]["name"], "建设银行");
  // No token at all, and the path lacks the trailing slash used by the save above.
  r = server_->post("/api/local/picks", {{"title", "x"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["msg"], "未登录, 拿不到 user_id");
}

// Every value counts by its truth: an empty string hides a stock, and falsy sector fields take
// their defaults.
TEST_F(ListsServer, EmptyStringsAreFalsy) {
  const std::string token = token_for("e2e-truth");
  // The one stock, so data[0] below is always this entry.
  ASSERT_EQ(server_->post("/api/trade/watchlist", {{"stock_code", "AAPL.US"}}, token).status, 200);
  struct Case {
    Json is_active;
    bool active;
  } cases[] = {{"", false}, {"0", true}, {Json::object(), false}, {" ", true}, {0.0, false}};
  for (const auto& c : cases) {
    auto r = server_->send("PUT", "/api/trade/watchlist/AAPL.US", dump_json(Json{{"is_active", c.is_active}}), token,
                           {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(server_->get("/api/trade/watchlist", token).json()["data"][0]["is_active"], c.active)
        << c.is_active.dump();
  }

  // Two sectors with falsy item_type (0, then "") and falsy notes ("", then null); both must read
  // back with item_type "sector" and notes "".
  auto r = server_->post("/api/trade/quarro/sector-watchlist", {{"item_name", "半导体"}, {"item_type", 0}, {"notes", ""}},
                         token);
  ASSERT_EQ(r.status, 200) << r.body;
  r = server_->post("/api/trade/quarro/sector-watchlist", {{"item_name", "芯片"}, {"item_type", ""}, {"notes", nullptr}},
                    token);
  ASSERT_EQ(r.status, 200) << r.body;
  Json items = server_->get("/api/trade/quarro/sector-watchlist", token).json()["data"];
  ASSERT_EQ(items.size(), 2u);
  for (const Json& item : items) {
    EXPECT_EQ(item["item_type"], "sector") << item.dump();
    EXPECT_EQ(item["notes"], "") << item.dump();
  }
}

}  // namespace
}  // namespace kovra::test
