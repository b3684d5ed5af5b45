/*
 * Tests the writer. apply_action checks the key and file name, writes the note through the
 * swappable file-system layer, creates or refreshes _project.json, and records a row with the
 * before-image in the ActionStore. revert_action uses that row to restore the old text or to
 * remove a created note and a project it emptied. FailingNoteWrites replaces the file system to
 * show that a failed or killed write leaves the store in line with what is on disk.
 */
#include "archivist/action_store.h"
#include "archivist/writer.h"

#include "core/fs.h"
#include "fixture.h"

#include "support/faulty_fs.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kovra::archivist {
namespace {

using test::ArchivistTest;

// Builds a stock create action by default, with confidence 88 so the stored row can be checked.
Json action(const std::string& key, const std::string& file, const std::string& content = "# 正文\n",
            const std::string& type = "stock", const std::string& act = "create") {
  return Json{{"action", act}, {"type", type}, {"key", key}, {"file", file},
              {"content", content}, {"reason", "理由"}, {"confidence", 88}};
}

class WriterTest : public ArchivistTest {
 protected:
  ActionStore& store() { return *get_action_store("u1", "live").value(); }
};

TEST_F(WriterTest, NewStockProjectGetsItsMetadataAndAnUndoRecord) {
  // The last argument, 42, is stored as the row's msg_anchor.
  auto r = apply_action("u1", "live", "web:1", action("stocks/00700.HK-腾讯控股", "个股观察.md"), 42);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE((*r)["created_project"].get<bool>());
  const fs::path dir = projects() / "stocks" / "00700.HK-腾讯控股";
  EXPECT_EQ((*r)["file_path"], (dir / "个股观察.md").string());
  EXPECT_EQ(read(dir / "个股观察.md"), "# 正文\n");

  Json meta = Json::parse(read(dir / "_project.json"));
  EXPECT_EQ(meta["type"], "stock");
  // The name and code come from the folder name "00700.HK-腾讯控股": the code is the part before the
  // dash and the name the part after.
  EXPECT_EQ(meta["name"], "腾讯控股");
  EXPECT_EQ(meta["code"], "00700.HK");
  EXPECT_EQ(meta["source"], "archivist");
  EXPECT_EQ(meta["tags"], Json::array());
  EXPECT_FALSE(meta.contains("starred"));

  Json row = *store().get((*r)["action_id"].get<int64_t>()).value();
  EXPECT_EQ(row["msg_anchor"], 42);
  // before_md is null because no file existed before the write.
  EXPECT_TRUE(row["before_md"].is_null());
  EXPECT_EQ(row["confidence"], 88);
  EXPECT_EQ(row["project_key"], "stocks/00700.HK-腾讯控股");
}

TEST_F(WriterTest, ExistingProjectKeepsItsMetadataAndTypeFollowsTheDirectory) {
  const fs::path dir = projects() / "sectors" / "光伏";
  write_raw(dir / "_project.json", R"({"type": "sector", "name": "光伏", "tags": ["成长"], "updated_at": "old"})");
  // The proposal says stock but the key is under sectors. The existing metadata, tags included, is
  // kept, only updated_at changes, and the upper-case .MD extension is accepted.
  auto r = apply_action("u1", "live", "web:1", action("sectors/光伏", "板块研究.MD", "# 光伏\n", "stock"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE((*r)["created_project"].get<bool>());
  Json meta = Json::parse(read(dir / "_project.json"));
  EXPECT_EQ(meta["tags"], Json::array({"成长"}));
  EXPECT_NE(meta["updated_at"], "old");
}

TEST_F(WriterTest, RefusesNamesThatCouldLeaveTheProjectsRoot) {
  write_raw(projects("u1", "live").parent_path() / "secret.md", "keep");
  struct Case {
    Json action;
    std::string error;
  };
  // Each case breaks exactly one rule. Rejected keys include parent references, absolute paths,
  // empty segments, spaces, full-width brackets, an unknown category, and a bare category.
  // Rejected file names include climbing or absolute names, backslashes, "..", and disallowed
  // extensions. Unknown action and proposal types are rejected too.
  const Case cases[] = {
      {action("stocks/..", "a.md"), "invalid key format: stocks/.."},
      {action("stocks/../..", "a.md"), "invalid key format: stocks/../.."},
      {action("/etc/x", "a.md"), "invalid key format: /etc/x"},
      {action("stocks//etc", "a.md"), "invalid key format: stocks//etc"},
      {action("stocks/a b", "a.md"), "invalid key format: stocks/a b"},
      {action("stocks/腾讯（控股）", "a.md"), "invalid key format: stocks/腾讯（控股）"},
      {action("strategies/x", "a.md"), "invalid key format: strategies/x"},
      {action("stocks", "a.md"), "invalid key format: stocks"},
      {action("stocks/a", "../../secret.md"), "invalid file name: ../../secret.md"},
      {action("stocks/a", "/etc/passwd.md"), "invalid file name: /etc/passwd.md"},
      {action("stocks/a", "a\\b.md"), "invalid file name: a\\b.md"},
      {action("stocks/a", ".."), "invalid file name: .."},
      {action("stocks/a", "run.exe"), "不允许的扩展名: run.exe"},
      {action("stocks/a", "README"), "不允许的扩展名: README"},
      {action("stocks/a", "a.md", "x", "stock", "delete"), "invalid action_type: delete"},
      {action("stocks/a", "a.md", "x", "strategy"), "invalid proposal_type: strategy"},
  };
  for (const auto& c : cases) {
    auto r = apply_action("u1", "live", "web:1", c.action);
    ASSERT_FALSE(r.ok()) << c.action.dump();
    EXPECT_EQ(r.error().message, c.error);
  }
  // Every rejection happens before any write: the outside file is intact, no stocks folder exists,
  // and no row was recorded.
  EXPECT_EQ(read(projects("u1", "live").parent_path() / "secret.md"), "keep");
  EXPECT_FALSE(fs::exists(projects() / "stocks"));
  EXPECT_TRUE(store().list_recent().value().empty());
}

TEST_F(WriterTest, RefusesALinkLeadingOutOfTheProject) {
  const fs::path dir = projects() / "stocks" / "a";
  write_raw(dir / "_project.json", "{}");
  write_raw(home_.path() / "outside.md", "keep");
  // The project is prepared before the check, but the test is skipped where symbolic links cannot
  // be made.
  if (!test::symlinks_work()) GTEST_SKIP() << test::kNoSymlinks;
  test::make_symlink(home_.path() / "outside.md", dir / "link.md");
  // The note name is a link to a file outside the project. Writing through it is refused, and the
  // outside file keeps its content.
  auto r = apply_action("u1", "live", "web:1", action("stocks/a", "link.md"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read(home_.path() / "outside.md"), "keep");
}

TEST_F(WriterTest, UndoRestoresTheBeforeImage) {
  const fs::path dir = projects() / "themes" / "AI";
  write_raw(dir / "_project.json", "{}");
  write_raw(dir / "笔记.md", "旧内容");
  // A create over an existing note overwrites it and stores the old text. An update of a note that
  // did not exist has no before-image.
  auto created_over = apply_action("u1", "live", "s", action("themes/AI", "笔记.md", "新内容", "theme"));
  auto fresh_update = apply_action("u1", "live", "s", action("themes/AI", "新.md", "x", "theme", "update"));
  ASSERT_TRUE(created_over.ok() && fresh_update.ok());
  EXPECT_EQ(read(dir / "笔记.md"), "新内容");

  auto undo = revert_action("u1", "live", (*created_over)["action_id"].get<int64_t>());
  EXPECT_EQ(*undo, (Json{{"ok", true}, {"msg", "已撤销"}}));
  EXPECT_EQ(read(dir / "笔记.md"), "旧内容");
  // An update of a file that did not exist leaves an empty file.
  revert_action("u1", "live", (*fresh_update)["action_id"].get<int64_t>()).value();
  EXPECT_EQ(read(dir / "新.md"), "");
  EXPECT_TRUE(fs::is_directory(dir));

  // A second revert of the same row still reports ok, with a different message. An unknown id
  // reports ok false.
  EXPECT_EQ(*revert_action("u1", "live", (*created_over)["action_id"].get<int64_t>()),
            (Json{{"ok", true}, {"msg", "已经 Undo 过了"}}));
  EXPECT_EQ(*revert_action("u1", "live", 999), (Json{{"ok", false}, {"msg", "action 不存在 (id=999)"}}));
}

TEST_F(WriterTest, UndoOfACreateRemovesTheFileAndTheEmptiedProject) {
  auto one = apply_action("u1", "live", "s", action("sectors/存储芯片", "板块研究.md", "a", "sector"));
  auto two = apply_action("u1", "live", "s", action("sectors/存储芯片", "其他.md", "b", "sector"));
  const fs::path dir = projects() / "sectors" / "存储芯片";
  // Reverting the later create removes only its own note. Reverting the first create then removes
  // the last note and the project folder, metadata included.
  revert_action("u1", "live", (*two)["action_id"].get<int64_t>()).value();
  EXPECT_FALSE(fs::exists(dir / "其他.md"));
  EXPECT_TRUE(fs::exists(dir / "板块研究.md"));
  revert_action("u1", "live", (*one)["action_id"].get<int64_t>()).value();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(WriterTest, ABatchAppliesEachActionOnItsOwn) {
  // The failed first action does not stop the second. Each result carries ok, and a failure also
  // carries its error and key.
  Json results = apply_actions("u1", "live", "s",
                               Json::array({action("stocks/..", "a.md"), action("stocks/AAPL.US-苹果", "a.md")}), 5);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (Json{{"ok", false}, {"error", "invalid key format: stocks/.."}, {"key", "stocks/.."}}));
  EXPECT_TRUE(results[1]["ok"].get<bool>());
}

// A file system that fails the write of the target note, or kills the process just before or
// just after writing it.
class FailingNoteWrites : public test::ForwardingFileSystem {
 public:
  // no fails the write with an I/O error. before_write and after_write end the process without or
  // after performing the real write.
  enum class Kill { no, before_write, after_write };
  explicit FailingNoteWrites(Kill kill = Kill::no) : kill_(kill) {}
  Status write_atomic(const fs::path& path, std::string_view content, unsigned mode) override {
    // Only the target note is intercepted. Metadata and every other path go through to the real
    // file system.
    if (path.filename() != "个股观察.md") return real().write_atomic(path, content, mode);
    if (kill_ == Kill::no) return Error::io("写入失败", "disk full");
    // The real write completes before _exit(9), which ends the process at once, as a crash would.
    if (kill_ == Kill::after_write) (void)real().write_atomic(path, content, mode);
    ::_exit(9);
  }

 private:
  Kill kill_;
};

TEST_F(WriterTest, AFailedWriteLeavesNoRecord) {
  FailingNoteWrites failing;
  // The replacement file system stays in force until scoped goes out of scope.
  ScopedFileSystem scoped(failing);
  auto r = apply_action("u1", "live", "s", action("stocks/AAPL.US-苹果", "个股观察.md"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("写文件失败: ")) << r.error().message;
  // No row is left for a write that failed.
  EXPECT_TRUE(store().list_recent().value().empty());
}

TEST_F(WriterTest, AWriteCutByAKillIsListedOnlyWhenItsFileWasWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "the killed writer is a death test's child: on Windows the test program started again, "
                  "whose fixture makes a home folder of its own";
#endif
  // Forked without exec: a re-executed child would start a second stand-in and leave it behind.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The note already exists, so a completed write has a before-image to record.
  const fs::path dir = projects() / "stocks" / "AAPL.US-苹果";
  write_raw(dir / "_project.json", "{}");
  write_raw(dir / "个股观察.md", "原文");
  for (auto kill : {FailingNoteWrites::Kill::before_write, FailingNoteWrites::Kill::after_write}) {
    const bool written = kill == FailingNoteWrites::Kill::after_write;
    SCOPED_TRACE(written ? "killed after the write" : "killed before the write");
    // The body runs in a child process, which must end with exit code 9 from the killed write.
    EXPECT_EXIT(
        {
          FailingNoteWrites killing(kill);
          ScopedFileSystem scoped(killing);
          (void)apply_action("u1", "live", "s", action("stocks/AAPL.US-苹果", "个股观察.md", "新文"));
        },
        ::testing::ExitedWithCode(9), "");
    // The file on disk shows whether the killed child got as far as writing.
    EXPECT_EQ(read(dir / "个股观察.md"), written ? "新文" : "原文");
    // The server started again: the write is listed, with its undo, only when it happened.
    ActionStore restarted(paths::local_db_path("u1", "live"));
    auto rows = restarted.list_recent().value();
    // A row survives only when the file was changed, so each listed write has a matching
    // before-image for undo.
    ASSERT_EQ(rows.size(), written ? 1u : 0u);
    if (written) {
      EXPECT_EQ(rows[0]["before_md"], "原文");
      // The row is marked reverted and the file restored, returning both to their original state.
      ASSERT_TRUE(restarted.mark_reverted(rows[0]["id"].get<int64_t>()).value());
      write_raw(dir / "个股观察.md", "原文");
    }
  }
}

}  // namespace
}  // namespace kovra::archivist
