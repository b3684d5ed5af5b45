/*
 * Tests the archivist's HTTP routes for the recent-changes list and revert, called through the
 * in-process router with dispatch. Rows are first written directly with apply_action, then read
 * back or undone with a token that names a user and a mode. The token's mode decides which rows a
 * caller can see. Requests with no token, or whose user id cannot serve as a folder name, are
 * expected to get 401.
 */
#include "archivist/writer.h"

#include "fixture.h"
#include "server/route_groups.h"

#include <gtest/gtest.h>

namespace kovra::archivist {
namespace {

class ArchivistApiTest : public test::ArchivistTest {
 protected:
  void SetUp() override {
    ArchivistTest::SetUp();
    // The base SetUp runs first, and the archivist routes are then registered on its router so
    // that dispatch can reach them.
    register_routes(router_);
  }
  // Writes a theme note under themes/AI with a null reason and a non-numeric confidence, so the
  // listing's handling of both shows up in the tests. Returns the id of the new action row.
  int64_t write(const std::string& mode, const std::string& file, const std::string& content) {
    Json a{{"action", "create"}, {"type", "theme"}, {"key", "themes/AI"}, {"file", file},
           {"content", content}, {"reason", nullptr}, {"confidence", "高"}};
    return (*apply_action("u1", mode, "web:1", a))["action_id"].get<int64_t>();
  }
  std::string live_ = test::token_for("u1", "live");
};

TEST_F(ArchivistApiTest, RecentListsSummariesNewestFirst) {
  // The two lengths straddle the preview limit. The 200-character content comes back unchanged,
  // while the 201-character content is cut to 200 characters followed by "...".
  const int64_t first = write("live", "a.md", std::string(200, 'a'));
  const int64_t second = write("live", "b.md", std::string(201, 'b'));
  auto res = dispatch("GET", "/api/local/archivist/recent", "", live_);
  ASSERT_EQ(res.status, 200);
  const Json& data = res.body["data"];
  EXPECT_EQ(data["count"], 2);
  const Json& top = data["items"][0];
  EXPECT_EQ(top["id"], second);
  std::vector<std::string> keys;
  // Collecting the keys as Json iterates them fixes both the set of fields and their order in each
  // listed item.
  for (auto& [k, v] : top.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "action_type", "proposal_type", "project_key",
                                            "file_name", "file_rel", "confidence", "reason", "after_preview",
                                            "after_len", "created_at", "status"}));
  EXPECT_EQ(top["file_rel"], "themes/AI/b.md");
  EXPECT_EQ(top["after_preview"], std::string(200, 'b') + "...");
  EXPECT_EQ(top["after_len"], 201);
  // A null reason is listed as an empty string, while the non-numeric confidence "高" is listed as
  // null.
  EXPECT_EQ(top["reason"], "");
  EXPECT_TRUE(top["confidence"].is_null());
  EXPECT_EQ(data["items"][1]["after_preview"], std::string(200, 'a'));

  // since_id=first keeps only rows newer than the first write, so only the second row is counted.
  EXPECT_EQ(dispatch("GET", "/api/local/archivist/recent?since_id=" + std::to_string(first), "", live_)
                .body["data"]["count"], 1);
  // limit=0 still returns one row. Unparsable limit and since_id values fall back to defaults that
  // return both rows.
  EXPECT_EQ(dispatch("GET", "/api/local/archivist/recent?limit=0", "", live_).body["data"]["count"], 1);
  EXPECT_EQ(dispatch("GET", "/api/local/archivist/recent?limit=x&since_id=y", "", live_).body["data"]["count"], 2);
  EXPECT_EQ(dispatch("GET", "/api/local/archivist/recent", "", "").status, 401);
}

TEST_F(ArchivistApiTest, RevertUndoesOnlyTheCallersOwnRows) {
  const int64_t id = write("sim", "a.md", "x");
  // The row was written in sim mode, so a live token cannot find it. The result is 404 with the id
  // in the message, not an ownership error.
  auto other_mode = dispatch("POST", "/api/local/archivist/" + std::to_string(id) + "/revert", "", live_);
  EXPECT_EQ(other_mode.status, 404);
  EXPECT_EQ(other_mode.body["msg"], "记录不存在 (id=" + std::to_string(id) + ")");

  const std::string sim = test::token_for("u1", "sim");
  auto undone = dispatch("POST", "/api/local/archivist/" + std::to_string(id) + "/revert", "", sim);
  ASSERT_EQ(undone.status, 200);
  EXPECT_EQ(undone.body["data"], (Json{{"ok", true}, {"msg", "已撤销"}}));
  // Reverting a create removes the note and also the themes/AI folder, which it left empty.
  EXPECT_FALSE(fs::exists(projects("u1", "sim") / "themes" / "AI"));

  // The reverted row is still listed, now under status REVERTED.
  auto listed = dispatch("GET", "/api/local/archivist/recent?status=REVERTED&limit=500", "", sim);
  EXPECT_EQ(listed.body["data"]["count"], 1);
  // A non-numeric id in the path is treated as a missing row (404). Without a token the request is
  // rejected with 401 before any lookup.
  EXPECT_EQ(dispatch("POST", "/api/local/archivist/abc/revert", "", sim).status, 404);
  EXPECT_EQ(dispatch("POST", "/api/local/archivist/1/revert", "", "").status, 401);
}

TEST_F(ArchivistApiTest, AUserIdThatCannotNameAFolderIsNotLoggedInRatherThanADatabaseFailure) {
  // Each of these ids would escape or break a per-user folder path: parent references, slashes, or
  // a tab.
  for (const std::string& user : std::vector<std::string>{"..", "../u1", "a/b", "a\tb"}) {
    const std::string token = test::token_for(user, "live");
    EXPECT_EQ(dispatch("GET", "/api/local/archivist/recent", "", token).status, 401) << user;
    EXPECT_EQ(dispatch("POST", "/api/local/archivist/1/revert", "", token).status, 401) << user;
  }
}

}  // namespace
}  // namespace kovra::archivist
