/*
 * Tests the stock watchlist and the sector watchlist, both through their routes and through the
 * loaders load_codes and load_items. The loaders read the same files the routes write,
 * data/watchlist.json and data/sector_watchlist.json, one pair per user and mode. A stock entry is
 * hidden with PUT is_active and removed from the file by DELETE. A sector entry is only marked
 * inactive by DELETE and becomes active again when the same name is posted later. A damaged file
 * makes each route answer 500 and is left as it was. The loaders tell a missing file, read as an
 * empty list, from a damaged one, read as no value. The last test adds a catch-all forwarder to
 * show these routes take only their own methods.
 */
#include "cloud/stock_codes.h"
#include "core/errors.h"
#include "fixture.h"
#include "workspace/watchlist.h"

namespace kovra::test {
namespace {

class Watchlist : public ListsFixture {
 protected:
  fs::path stock_file() const { return data_dir() / "watchlist.json"; }
  fs::path sector_file() const { return data_dir() / "sector_watchlist.json"; }
  // Parses the file and returns its items array. Tests call it only after a route has written the
  // file.
  Json stored_items(const fs::path& file) const { return Json::parse(read_raw(file))["items"]; }
};

TEST_F(Watchlist, StockEntryLifecycleAddHideRestoreDelete) {
  // With no stock_name given, the name is the code.
  auto a = send_json("POST", "/api/trade/watchlist", {{"stock_code", "00700.HK"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["msg"], "添加成功");
  EXPECT_EQ(a.body["data"], (Json{{"stock_code", "00700.HK"}, {"stock_name", "00700.HK"}}));

  // Adding again with a name renames in place; no second entry.
  a = send_json("POST", "/api/trade/watchlist", {{"stock_code", "00700.HK"}, {"stock_name", " 腾讯控股 "}});
  // Posting the same code again updates the name, trimmed, in the existing entry.
  EXPECT_EQ(a.body["data"]["stock_name"], "腾讯控股");
  send_json("POST", "/api/trade/watchlist", {{"stock_code", "AAPL.US"}});
  EXPECT_EQ(stored_items(stock_file()).size(), 2u);

  // is_active is judged by its truth, so 0 hides the entry just as false would.
  a = send_json("PUT", "/api/trade/watchlist/00700.HK", {{"is_active", 0}});  // any value by its truth
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["msg"], "更新成功");
  a = send("GET", "/api/trade/watchlist");
  // A hidden entry is still listed, with is_active false, and the summary counts it. load_codes
  // returns active codes only.
  ASSERT_EQ(a.body["data"].size(), 2u) << "hidden entries are still listed";
  EXPECT_EQ(a.body["data"][0]["is_active"], false);
  EXPECT_EQ(a.body["summary"], "2 条自选股");
  EXPECT_EQ(workspace::load_codes("u1", "live"), (std::vector<std::string>{"AAPL.US"}));

  // A PUT with no body sets the entry active again, and it returns to its old place in the order.
  send("PUT", "/api/trade/watchlist/00700.HK");  // no body: active again
  EXPECT_EQ(workspace::load_codes("u1", "live"), (std::vector<std::string>{"00700.HK", "AAPL.US"}));

  a = send("DELETE", "/api/trade/watchlist/00700.HK");
  EXPECT_EQ(a.body["msg"], "删除成功");
  // After the delete the file holds one entry, not a hidden one.
  EXPECT_EQ(stored_items(stock_file()).size(), 1u) << "stock deletion is physical";
  send("DELETE", "/api/trade/watchlist/AAPL.US");
  a = send("GET", "/api/trade/watchlist");
  EXPECT_EQ(a.body["data"], Json::array());
  EXPECT_EQ(a.body["summary"], "无数据 (空数组)");
}

// A hidden code is posted again in lowercase. It is uppercased, set active again and renamed, and
// it keeps index 0 and the created_at of its first add.
TEST_F(Watchlist, ReAddingAHiddenStockKeepsItsPlaceAndCreationTime) {
  set_time(1'700'000'000);
  send_json("POST", "/api/trade/watchlist", {{"stock_code", "00700.HK"}});
  send_json("POST", "/api/trade/watchlist", {{"stock_code", "AAPL.US"}});
  send_json("PUT", "/api/trade/watchlist/00700.HK", {{"is_active", false}});
  set_time(1'700'086'400);
  send_json("POST", "/api/trade/watchlist", {{"stock_code", "00700.hk"}, {"stock_name", "腾讯控股"}});
  Json items = stored_items(stock_file());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["stock_code"], "00700.HK");
  EXPECT_EQ(items[0]["stock_name"], "腾讯控股");
  EXPECT_EQ(items[0]["is_active"], true);
  // 1'700'000'000 is 22:13:20 UTC on the 14th, which is 06:13:20 on the 15th at +08:00.
  EXPECT_EQ(items[0]["created_at"], "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(items[0]["sector"], nullptr);
}

TEST_F(Watchlist, CodesAreNormalisedOnAddUpdateAndDelete) {
  // Skipped when normalize_stock_code leaves '700' unchanged, because every step below relies on
  // it mapping to 00700.HK.
  if (cloud::normalize_stock_code("700") == "700") GTEST_SKIP() << "stock-code rules not in place yet";
  auto a = send_json("POST", "/api/trade/watchlist", {{"stock_code", "700"}});
  EXPECT_EQ(a.body["data"]["stock_code"], "00700.HK");
  // The number 700 and the text '700' normalise to the same code, so this renames the one entry
  // and does not add a second.
  send_json("POST", "/api/trade/watchlist", {{"stock_code", 700}, {"stock_name", "腾讯控股"}});
  ASSERT_EQ(stored_items(stock_file()).size(), 1u);
  EXPECT_EQ(stored_items(stock_file())[0]["stock_name"], "腾讯控股");
  // Paths are normalised too: HK.700 and 700 both reach the 00700.HK entry.
  EXPECT_EQ(send("PUT", "/api/trade/watchlist/HK.700").status, 200);
  EXPECT_EQ(send("DELETE", "/api/trade/watchlist/700").status, 200);
  EXPECT_EQ(stored_items(stock_file()), Json::array());
}

// A body that cannot be parsed, or has an empty or null code, is refused as a missing code.
// Updating or deleting an absent code gives 404. None of these creates the file.
TEST_F(Watchlist, RefusedStockRequestsWriteNothing) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {"POST", "/api/trade/watchlist", "{}", 400, "stock_code 不能为空"},
      {"POST", "/api/trade/watchlist", R"({"stock_code":"   "})", 400, "stock_code 不能为空"},
      {"POST", "/api/trade/watchlist", R"({"stock_code":null})", 400, "stock_code 不能为空"},
      {"POST", "/api/trade/watchlist", "not json", 400, "stock_code 不能为空"},
      {"PUT", "/api/trade/watchlist/AAPL.US", R"({"is_active":true})", 404, "未找到该自选股: AAPL.US"},
      {"DELETE", "/api/trade/watchlist/AAPL.US", "", 404, "未找到该自选股: AAPL.US"},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(a.body["code"], c.status);
    EXPECT_EQ(a.body["msg"], c.msg);
    EXPECT_EQ(a.body["data"], nullptr);
  }
  EXPECT_FALSE(fs::exists(stock_file()));
}

// The name is trimmed and item_type defaults to sector. An item_type given is trimmed too, and
// notes may be a JSON object.
TEST_F(Watchlist, SectorSoftDeleteAndReactivation) {
  set_time(1'700'000'000);
  auto a = send_json("POST", "/api/trade/quarro/sector-watchlist", {{"item_name", " 半导体 "}});
  EXPECT_EQ(a.body["data"], (Json{{"item_name", "半导体"}, {"item_type", "sector"}}));
  a = send_json("POST", "/api/trade/quarro/sector-watchlist",
                {{"item_name", "AI"}, {"item_type", " concept "}, {"notes", {{"why", "theme"}}}});
  EXPECT_EQ(a.body["data"]["item_type"], "concept");

  a = send("DELETE", "/api/trade/quarro/sector-watchlist/半导体");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["msg"], "ok");
  Json stored = stored_items(sector_file());
  // The entry is still in the file, marked inactive.
  ASSERT_EQ(stored.size(), 2u) << "the sector delete is soft";
  EXPECT_EQ(stored[0]["is_active"], false);

  // The list shows active entries only, and pct_today comes back null.
  a = send("GET", "/api/trade/quarro/sector-watchlist");
  ASSERT_EQ(a.body["data"].size(), 1u);
  EXPECT_EQ(a.body["data"][0],
            (Json{{"item_name", "AI"}, {"item_type", "concept"}, {"notes", {{"why", "theme"}}},
                  {"pct_today", nullptr}, {"created_at", "2023-11-15T06:13:20+08:00"}}));
  EXPECT_EQ(a.body["summary"], "1 条自选板块/概念");
  EXPECT_EQ(workspace::load_items("u1", "live")->size(), 1u);

  // Posted again with the clock moved on, the item is active again at index 0, its notes are
  // replaced by a string, and its created_at stays the first one.
  set_time(1'800'000'000);
  send_json("POST", "/api/trade/quarro/sector-watchlist", {{"item_name", "半导体"}, {"notes", "回来了"}});
  a = send("GET", "/api/trade/quarro/sector-watchlist");
  ASSERT_EQ(a.body["data"].size(), 2u);
  EXPECT_EQ(a.body["data"][0]["item_name"], "半导体");
  EXPECT_EQ(a.body["data"][0]["notes"], "回来了");
  EXPECT_EQ(a.body["data"][0]["created_at"], "2023-11-15T06:13:20+08:00");
}

// An item_type that is not the string sector or concept is refused, whatever its type. Deleting an
// unknown name gives 404, and no case creates the file.
TEST_F(Watchlist, RefusedSectorRequests) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {"POST", "/api/trade/quarro/sector-watchlist", R"({"item_name":"  "})", 400, "item_name 不能为空"},
      {"POST", "/api/trade/quarro/sector-watchlist", R"({"item_name":"钢铁","item_type":"industry"})", 400,
       "item_type 必须是 sector 或 concept"},
      {"POST", "/api/trade/quarro/sector-watchlist", R"({"item_name":"钢铁","item_type":7})", 400,
       "item_type 必须是 sector 或 concept"},
      {"DELETE", "/api/trade/quarro/sector-watchlist/钢铁", "", 404, "未找到该自选: 钢铁"},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["msg"], c.msg);
  }
  EXPECT_FALSE(fs::exists(sector_file()));
}

// An unreadable file is answered 500 by every route and never replaced by an empty list.
TEST_F(Watchlist, DamagedFilesAreRefusedByEveryRouteAndKept) {
  // A top-level array, a non-array items, a missing items, truncated JSON, and bytes that are not
  // JSON all count as damaged.
  const std::string contents[] = {"[]", "{\"items\": {}}", "{}", "{\"items\": [", "\xff\xfe garbage"};
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  };
  const Route stock_routes[] = {{"GET", "/api/trade/watchlist", ""},
                                {"POST", "/api/trade/watchlist", R"({"stock_code":"AAPL.US"})"},
                                {"PUT", "/api/trade/watchlist/AAPL.US", R"({"is_active":false})"},
                                {"DELETE", "/api/trade/watchlist/AAPL.US", ""}};
  const Route sector_routes[] = {{"GET", "/api/trade/quarro/sector-watchlist", ""},
                                 {"POST", "/api/trade/quarro/sector-watchlist", R"({"item_name":"半导体"})"},
                                 {"DELETE", "/api/trade/quarro/sector-watchlist/半导体", ""}};
  // Both files get the same content each round. Each route fails with the message for its own
  // file, reads as well as writes.
  for (const auto& content : contents) {
    write_raw(stock_file(), content);
    write_raw(sector_file(), content);
    for (const auto& r : stock_routes) {
      auto a = send(r.method, r.path, r.body);
      EXPECT_EQ(a.status, 500) << r.method << " with " << content;
      EXPECT_EQ(a.body["msg"], workspace::kWatchlistDamaged);
    }
    for (const auto& r : sector_routes) {
      auto a = send(r.method, r.path, r.body);
      EXPECT_EQ(a.status, 500) << r.method << " with " << content;
      EXPECT_EQ(a.body["msg"], workspace::kSectorWatchlistDamaged);
    }
    EXPECT_EQ(read_raw(stock_file()), content);
    EXPECT_EQ(read_raw(sector_file()), content);
    // For a damaged file both loaders return an empty optional, not an empty list.
    EXPECT_FALSE(workspace::load_codes("u1", "live").has_value());
    EXPECT_FALSE(workspace::load_items("u1", "live").has_value());
  }
}

TEST_F(Watchlist, ReadersTellMissingFromDamagedAndSkipJunkEntries) {
  // A missing file is not an error: each loader returns an empty list.
  EXPECT_EQ(workspace::load_codes("u1", "live"), std::vector<std::string>{});
  EXPECT_EQ(workspace::load_items("u1", "live"), Json::array());
  // The non-object 7 is skipped and aapl.us is uppercased. is_active 1 counts as active, an entry
  // with no is_active is active, and the hidden MSFT.US is left out of the codes.
  write_raw(stock_file(), R"({"items": [7, {"stock_code": "aapl.us", "is_active": 1},
      {"stock_code": "MSFT.US", "is_active": false}, {"stock_code": "TSLA.US"}]})");
  EXPECT_EQ(workspace::load_codes("u1", "live"), (std::vector<std::string>{"AAPL.US", "TSLA.US"}));
  auto a = send("GET", "/api/trade/watchlist");
  // GET lists the three object entries, hidden one included. TSLA.US has no name in the file, so
  // its name is its code.
  EXPECT_EQ(a.body["data"].size(), 3u);
  EXPECT_EQ(a.body["data"][2]["is_active"], true);
  EXPECT_EQ(a.body["data"][2]["stock_name"], "TSLA.US");
}

TEST_F(Watchlist, EachUserAndModeHasItsOwnListsAndNoUserIsRefused) {
  // A sim-mode add is seen in neither u1 live nor u2 sim, only through load_codes for u1 sim.
  send_json("POST", "/api/trade/watchlist", {{"stock_code", "AAPL.US"}}, token_for("u1", "sim"));
  EXPECT_EQ(send("GET", "/api/trade/watchlist", "", token_for("u1", "live")).body["data"], Json::array());
  EXPECT_EQ(send("GET", "/api/trade/watchlist", "", token_for("u2", "sim")).body["data"], Json::array());
  EXPECT_EQ(workspace::load_codes("u1", "sim"), std::vector<std::string>{"AAPL.US"});

  for (const char* path : {"/api/trade/watchlist", "/api/trade/quarro/sector-watchlist"}) {
    auto a = send("GET", path, "", "");
    EXPECT_EQ(a.status, 401);
    EXPECT_TRUE(a.body["msg"].get<std::string>().starts_with("未登录: [paths] 解不出 user_id"));
  }
  // Called with its defaults here, load_codes throws NoUserError.
  EXPECT_THROW(workspace::load_codes(), NoUserError);
}

// The watchlist paths sit under the cloud forwarder's "/api/trade/{path:path}": they must win
// for the methods they serve and let every other method through to the forwarder.
TEST_F(Watchlist, OtherMethodsFallThroughToTheForwarder) {
  // The catch-all is added after the watchlist routes. GET on the list path is still answered by
  // the watchlist route, which shows the specific routes win for their own methods.
  router_.add({"GET", "POST", "PUT", "DELETE", "PATCH"}, "/api/trade/{path:path}",
              [](const http::Request& req) { return http::json_response(Json{{"forwarded", req.param("path")}}); });
  EXPECT_TRUE(send("GET", "/api/trade/watchlist").body.contains("summary"));
  // PUT is served only on an item path, so PUT on the list path goes to the forwarder.
  EXPECT_EQ(send("PUT", "/api/trade/watchlist").body["forwarded"], "watchlist");
  EXPECT_EQ(send("PATCH", "/api/trade/watchlist/AAPL.US").body["forwarded"], "watchlist/AAPL.US");
  // The sector item path takes only DELETE, so PUT on it is forwarded.
  EXPECT_EQ(send("PUT", "/api/trade/quarro/sector-watchlist/x").body["forwarded"],
            "quarro/sector-watchlist/x");
  EXPECT_EQ(send("GET", "/api/trade/quarro/kline").body["forwarded"], "quarro/kline");
}

}  // namespace
}  // namespace kovra::test
