#include "archivist/action_store.h"

#include "fixture.h"

#include <gtest/gtest.h>

namespace kovra::archivist {
namespace {

using test::ArchivistTest;

ActionRecord record(std::string session, std::optional<int64_t> anchor, std::string after,
                    std::optional<std::string> reason = "理由") {
  return ActionRecord{.session_id = std::move(session),
                      .msg_anchor = anchor,
                      .action_type = "create",
                      .proposal_type = "stock",
                      .project_key = "stocks/600519.SH-贵州茅台",
                      .file_name = "个股观察.md",
                      .file_path = "/x/个股观察.md",
                      .after_md = std::move(after),
                      .reason = std::move(reason),
                      .confidence = 80};
}

class ActionStoreTest : public ArchivistTest {
 protected:
  ActionStore& store() { return *get_action_store("u1", "live").value(); }
};

// A row as the writer leaves it once the file is written.
int64_t applied(ActionStore& s, const ActionRecord& r) {
  const int64_t id = s.insert_action(r).value();
  EXPECT_TRUE(s.mark_applied(id).ok());
  return id;
}

TEST_F(ActionStoreTest, ListsNewestFirstByStatusAndRevertsOnce) {
  auto& s = store();
  int64_t a = applied(s, record("web:1", 7, "一"));
  int64_t b = applied(s, record("web:1", 8, "二"));
  EXPECT_GT(b, a);

  auto rows = s.list_recent().value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], b);
  EXPECT_EQ(rows[0]["status"], "applied");
  EXPECT_TRUE(rows[0]["decided_at"].is_null());
  EXPECT_TRUE(s.list_recent(b).value().empty());
  EXPECT_EQ(s.list_recent(0, 1).value().size(), 1u);

  EXPECT_TRUE(s.mark_reverted(a).value());
  const Json decided = s.get(a).value()->at("decided_at");
  EXPECT_FALSE(decided.is_null());
  EXPECT_FALSE(s.mark_reverted(a).value());
  EXPECT_EQ(s.get(a).value()->at("decided_at"), decided);
  EXPECT_FALSE(s.mark_reverted(999).value());
  EXPECT_FALSE(s.get(999).value().has_value());

  auto reverted = s.list_recent(0, 10, "reverted").value();
  ASSERT_EQ(reverted.size(), 1u);
  EXPECT_EQ(reverted[0]["id"], a);
  // An undone action still marks its turn as processed; a NULL anchor never matches.
  EXPECT_TRUE(s.exists_for_msg("web:1", 7).value());
  EXPECT_FALSE(s.exists_for_msg("web:2", 7).value());
  applied(s, record("web:3", std::nullopt, "三"));
  EXPECT_FALSE(s.exists_for_msg("web:3", 0).value());
}

TEST_F(ActionStoreTest, SearchScansShortQueriesAndRanksLongOnes) {
  auto& s = store();
  applied(s, record("web:1", 1, "贵州茅台的护城河很深", std::nullopt));
  ActionRecord other = record("web:1", 2, "宁德时代 电池龙头");
  other.project_key = "stocks/300750.SZ-宁德时代";
  applied(s, other);

  auto short_hits = s.search_fts("茅台").value();  // two characters: substring scan
  ASSERT_EQ(short_hits.size(), 1u);
  EXPECT_FALSE(short_hits[0].contains("fts_rank"));

  auto long_hits = s.search_fts("护城河").value();  // the row with a NULL reason is indexed
  ASSERT_EQ(long_hits.size(), 1u);
  EXPECT_TRUE(long_hits[0].contains("fts_rank"));
  EXPECT_TRUE(long_hits[0]["reason"].is_null());

  EXPECT_TRUE(s.search_fts("  ").value().empty());
  EXPECT_TRUE(s.search_fts("%").value().empty());  // a LIKE wildcard matches itself only
  // The index follows updates: a reverted row is found only under its new status.
  s.mark_reverted(long_hits[0]["id"].get<int64_t>()).value();
  EXPECT_TRUE(s.search_fts("护城河").value().empty());
  EXPECT_EQ(s.search_fts("护城河", 20, "reverted").value().size(), 1u);
}

TEST_F(ActionStoreTest, SecondStoreOnTheSameFileKeepsTheRows) {
  int64_t id = applied(store(), record("web:1", 1, "内容"));
  ActionStore other(paths::local_db_path("u1", "live"));  // the schema set-up runs again
  EXPECT_EQ(other.get(id).value()->at("after_md"), "内容");
  // Live and simulated data stay apart.
  EXPECT_TRUE(get_action_store("u1", "sim").value()->list_recent().value().empty());
}

TEST_F(ActionStoreTest, WritesCutByACrashAreSettledWhenTheStoreOpensAgain) {
  // Rows left writing by a killed process: only the one whose file holds its text stays.
  const auto dir = paths::local_db_path("u1", "live").parent_path();
  ActionRecord done = record("web:1", 1, "写完了"), cut = record("web:1", 2, "没写完");
  done.file_path = (dir / "done.md").string();
  cut.file_path = (dir / "cut.md").string();
  ASSERT_TRUE(write_text_file(done.file_path, "写完了").ok());
  ASSERT_TRUE(write_text_file(cut.file_path, "旧内容").ok());
  const int64_t done_id = store().insert_action(done).value();
  const int64_t cut_id = store().insert_action(cut).value();
  const int64_t listed_id = applied(store(), record("web:1", 3, "早就写完"));
  EXPECT_EQ(store().list_recent().value().size(), 1u);  // rows still writing are never listed

  ActionStore reopened(paths::local_db_path("u1", "live"));
  auto rows = reopened.list_recent().value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], listed_id);
  EXPECT_EQ(rows[1]["id"], done_id);
  EXPECT_FALSE(reopened.get(cut_id).value().has_value());
}

}  // namespace
}  // namespace kovra::archivist
