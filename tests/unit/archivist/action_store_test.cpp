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

TEST_F(ActionStoreTest, ListsNewestFirstByStatusAndRevertsOnce) {
  auto& s = store();
  int64_t a = s.insert_action(record("web:1", 7, "一")).value();
  int64_t b = s.insert_action(record("web:1", 8, "二")).value();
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
  s.insert_action(record("web:3", std::nullopt, "三")).value();
  EXPECT_FALSE(s.exists_for_msg("web:3", 0).value());
}

TEST_F(ActionStoreTest, SearchScansShortQueriesAndRanksLongOnes) {
  auto& s = store();
  s.insert_action(record("web:1", 1, "贵州茅台的护城河很深", std::nullopt)).value();
  ActionRecord other = record("web:1", 2, "宁德时代 电池龙头");
  other.project_key = "stocks/300750.SZ-宁德时代";
  s.insert_action(other).value();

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
  int64_t id = store().insert_action(record("web:1", 1, "内容")).value();
  ActionStore other(paths::local_db_path("u1", "live"));  // the schema set-up runs again
  EXPECT_EQ(other.get(id).value()->at("after_md"), "内容");
  // Live and simulated data stay apart.
  EXPECT_TRUE(get_action_store("u1", "sim").value()->list_recent().value().empty());
}

}  // namespace
}  // namespace kovra::archivist
