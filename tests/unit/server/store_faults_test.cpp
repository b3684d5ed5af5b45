// Fault injection for the stores whose loss would hurt most: every step that changes the disk
// fails in turn (tests/support/faulty_fs.h), and after each failure the previous content must
// be intact, the answer must say it failed, and no half-written file may be visible.
#include "agent/session_store.h"
#include "core/fs.h"
#include "server/route_groups.h"
#include "support/faulty_fs.h"
#include "support/in_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace kovra::test {
namespace {

// Every regular file below `dir` (relative name -> bytes), temporaries left out: they are not
// user data and no reader takes them for any.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  // Keyed by relative path in generic form, so two snapshots of the same tree compare equal;
  // std::map orders the keys, so EXPECT_EQ compares whole trees at once.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code overloads never throw: a walk that hits an error just stops and returns what it
  // has collected, and a missing `dir` yields an empty map.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || is_temporary_name(it->path().filename().string())) continue;
    // A file that cannot be read still appears, with a placeholder as its content, so its presence
    // is compared even when its bytes cannot be.
    out[it->path().lexically_relative(dir).generic_string()] = read_file(it->path()).value_or("<unreadable>");
  }
  return out;
}

// Each test dispatches in process as user u1 in sim mode, with the stock file, settings and sim
// trading routes registered on the shared router.
class StoreFaults : public InProcessRoutes {
 protected:
  void SetUp() override {
    // Base setup runs first; then KOVRA_AUTH_TOKEN names u1/sim, so store calls made outside a
    // request resolve to the same user and mode as the routes.
    InProcessRoutes::SetUp();
    ::setenv("KOVRA_AUTH_TOKEN", token_for("u1", "sim").c_str(), 1);
    workspace::register_stock_files_routes(router_);
    settings::register_routes(router_);
    trading::register_sim_routes(router_);
  }

  // Every request carries u1's sim token, so all routes act on the one workspace under mode_dir().
  Answer post(const std::string& path, const Json& body) const {
    return dispatch("POST", path, body.dump(), token_for("u1", "sim"));
  }
  Answer get(const std::string& target) const { return dispatch("GET", target, "", token_for("u1", "sim")); }

  // Where the routes keep u1's sim-mode data; reset_workspace deletes it so each sweep step starts
  // from nothing.
  fs::path mode_dir() const { return home_.path() / ".kovra-trade-hk" / "users" / "u1" / "sim"; }

  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
  // value; the whole body is returned so callers can pick out fields such as backup_id.
  Json write_note(const std::string& name, const std::string& content, bool snapshot = true) const {
    Answer a = post("/api/local/stock-files/write", {{"stock_code", "00700.HK"},
                                                     {"name", name},
                                                     {"content", content},
                                                     {"take_snapshot", snapshot}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }
  std::string read_note(const std::string& name) const {
    Answer a = get("/api/local/stock-files/read?stock_code=00700.HK&name=" + name);
    // Any non-200 answer reads as "<missing>", so a missing file never compares equal to real
    // content.
    return a.status == 200 ? a.body["data"]["content"].get<std::string>() : "<missing>";
  }
  // The names the file list shows: never a temporary.
  void expect_no_temporary_listed() const {
    // Checks the list route rather than the directory, because the rule is about what users are
    // shown.
    Answer a = get("/api/local/stock-files/list?stock_code=00700.HK");
    ASSERT_EQ(a.status, 200);
    for (const auto& f : a.body["data"]["files"])
      EXPECT_FALSE(is_temporary_name(fs::path(f.value("name", "")).filename().string())) << f.dump();
  }
  void reset_workspace() const {
    std::error_code ec;
    // Errors are ignored: on the first step the directory may not exist yet.
    fs::remove_all(mode_dir(), ec);
  }
};

TEST_F(StoreFaults, ProjectFileWriteKeepsTheOldTextUntilTheNewOneIsWhole) {
  int answer_status = 0;
  // sweep_failures takes a setup, the operation to run under an injected failure and a check given
  // the step number; it returns how many steps it swept.
  int steps = sweep_failures(
      [&] {
        reset_workspace();
        write_note("notes.md", "old text");
      },
      [&] {
        // The status is kept so the check can tell which outcome is correct for this step.
        answer_status = post("/api/local/stock-files/write",
                             {{"stock_code", "00700.HK"}, {"name", "notes.md"}, {"content", "new text"}})
                            .status;
      },
      [&](int step) {
        std::string now = read_note("notes.md");
        // a failed backup does not stop the write; a failed write answers an error and keeps the old text
        if (answer_status == 200) EXPECT_EQ(now, "new text") << "step " << step;
        else EXPECT_EQ(now, "old text") << "step " << step;
        // Whatever the outcome, a failed step must not leave its temporary in the listing.
        expect_no_temporary_listed();
      });
  EXPECT_GE(steps, 2);  // the backup and the write itself
}

TEST_F(StoreFaults, FailedUndoKeepsTheFileAndItsBackupForTheNextTry) {
  std::string backup_id;
  Answer undo;
  int steps = sweep_failures(
      [&] {
        reset_workspace();
        // The first write takes no snapshot and the second does, so the backup id from the second
        // write is the one expected to bring back "first".
        write_note("notes.md", "first", false);
        backup_id = write_note("notes.md", "second")["data"]["backup_id"];
      },
      [&] {
        undo = post("/api/local/stock-files/undo-write",
                    {{"stock_code", "00700.HK"}, {"name", "notes.md"}, {"backup_id", backup_id}});
      },
      [&](int step) {
        // A successful undo during a failing step is accepted, as long as the text was restored.
        if (undo.status == 200) {
          EXPECT_EQ(read_note("notes.md"), "first") << "step " << step;
          return;
        }
        EXPECT_EQ(read_note("notes.md"), "second") << "step " << step;
        // A retry with no failure must succeed: the failed attempt must neither use up nor damage
        // the backup.
        Answer again = post("/api/local/stock-files/undo-write",
                            {{"stock_code", "00700.HK"}, {"name", "notes.md"}, {"backup_id", backup_id}});
        EXPECT_EQ(again.status, 200) << "step " << step << ": " << again.body.dump();
        EXPECT_EQ(read_note("notes.md"), "first") << "step " << step;
      });
  EXPECT_GE(steps, 1);  // the operation went through the seam
}

TEST_F(StoreFaults, CheckpointRestoreLeavesEachFileOldOrRestoredAndTheCheckpointUsable) {
  std::string checkpoint_id;
  int steps = sweep_failures(
      [&] {
        reset_workspace();
        write_note("a.md", "a at checkpoint", false);
        write_note("b.md", "b at checkpoint", false);
        // An ASSERT inside the lambda only leaves the lambda, so a failed take ends this setup but
        // not the sweep.
        Answer taken = post("/api/local/stock-files/checkpoint/take", {{"stock_code", "00700.HK"}});
        ASSERT_EQ(taken.status, 200) << taken.body.dump();
        checkpoint_id = taken.body["data"]["checkpoint_id"];
        write_note("a.md", "a later", false);
        write_note("b.md", "b later", false);
      },
      [&] {
        // The answer is ignored: only the state of the files is judged.
        post("/api/local/stock-files/checkpoint/restore",
             {{"stock_code", "00700.HK"}, {"checkpoint_id", checkpoint_id}});
      },
      [&](int step) {
        for (const char* name : {"a.md", "b.md"}) {
          std::string now = read_note(name);
          // Each file is judged on its own, so a restores while b does not is accepted; the file
          // name's first letter builds its expected text.
          EXPECT_TRUE(now == std::string(1, name[0]) + " at checkpoint" || now == std::string(1, name[0]) + " later")
              << "step " << step << ": " << name << " holds " << now;
        }
        expect_no_temporary_listed();
        // A clean retry must then restore both files, which shows the checkpoint survived the
        // failed restore.
        Answer again = post("/api/local/stock-files/checkpoint/restore",
                            {{"stock_code", "00700.HK"}, {"checkpoint_id", checkpoint_id}});
        EXPECT_EQ(again.status, 200) << "step " << step;
        EXPECT_EQ(read_note("a.md"), "a at checkpoint") << "step " << step;
        EXPECT_EQ(read_note("b.md"), "b at checkpoint") << "step " << step;
      });
  EXPECT_GE(steps, 1);  // the operation went through the seam
}

TEST_F(StoreFaults, SettingsAndTokenKeepTheirOldContentAndTheAnswerSaysSo) {
  // The whole config root is compared, so stray files left beside settings.json or auth_token are
  // caught as well.
  const fs::path root = home_.path() / ".kovra-trade-hk";
  struct Case {
    const char* route;
    Json body;
    fs::path file;
    const char* message_start;
  };
  // Both routes share one check; message_start is the text each error message must begin with.
  for (const Case& c : {Case{"/api/local/settings", {{"trade", {{"confirmBeforeOrder", false}}}}, root / "settings.json",
                             "保存 settings.json 失败: "},
                        Case{"/api/local/save-token", {{"token", "new-token"}}, root / "auth_token",
                             "写入 auth_token 失败: "}}) {
    std::map<std::string, std::string> before;
    Answer answer;
    int steps = sweep_failures(
        [&] {
          // Posting once creates the file; overwriting it raw then gives the check content a
          // failed save must not replace.
          EXPECT_EQ(post(c.route, c.body).status, 200) << c.route;  // the file exists...
          write_raw(c.file, "{\"kept\": true}");                     // ...with content to keep
          before = files_under(root);
        },
        [&] { answer = post(c.route, c.body); },
        [&](int step) {
          // Unlike the project file writes, every swept step here must answer 500: these saves
          // have no step whose failure is tolerated.
          EXPECT_EQ(answer.status, 500) << c.route << " step " << step;
          EXPECT_TRUE(answer.body.value("msg", "").starts_with(c.message_start)) << answer.body.dump();
          // before is taken after setup, so any file the failed save added, removed or changed
          // shows up.
          EXPECT_EQ(files_under(root), before) << c.route << " step " << step;
        });
    EXPECT_GE(steps, 1);  // the operation went through the seam
  }
}

TEST_F(StoreFaults, RouteAttachKeepsTheSavedRoutes) {
  // The bodies differ only in mode, so the second attach changes the saved route for the same
  // stock and strategy.
  const Json first = {{"stock_code", "00700.HK"}, {"strategy_key", "Grid"}, {"mode", "advise"}};
  const Json second = {{"stock_code", "00700.HK"}, {"strategy_key", "Grid"}, {"mode", "auto"}};
  fs::path routes = mode_dir() / "data" / "routes.json";
  std::string before;
  Answer answer;
  int steps = sweep_failures(
      [&] {
        // Removing an absent file is not an error here, so the first step starts like every later
        // one.
        fs::remove(routes);
        // A built-in Grid strategy with a meta version is installed, so the first attach has
        // something to attach.
        const fs::path strategy = home_.path() / ".kovra-trade-hk" / "strategies" / "_builtin" / "Grid";
        write_raw(strategy / "strategy.py", "# strategy\n");
        write_raw(strategy / "meta.json", R"({"version": "v1"})");
        ASSERT_EQ(post("/api/local/sim/attach", first).status, 200);
        before = read_file(routes).value_or("");
      },
      [&] { answer = post("/api/local/sim/attach", second); },
      [&](int step) {
        // Every swept step must refuse the attach and leave routes.json byte for byte as it was.
        EXPECT_EQ(answer.status, 500) << "step " << step << ": " << answer.body.dump();
        EXPECT_EQ(read_file(routes).value_or(""), before) << "step " << step;
      });
  EXPECT_GE(steps, 1);  // the operation went through the seam
}

TEST_F(StoreFaults, SessionAppendAndRenameKeepTheConversation) {
  const Json turn = Json::array({Json{{"role", "user"}, {"content", "hi"}}, Json{{"role", "assistant"}, {"content", "yo"}}});
  fs::path file;
  std::string before;
  // Each operation gets its own sweep with a fresh setup, so the rename starts from the same
  // conversation as the append.
  for (auto& operation : std::vector<std::function<void()>>{
           [&] { agent::append_messages("u1", "web:s1", turn, "", "", "sim"); },
           [&] { agent::rename_session("u1", "web:s1", "新标题", "user", std::nullopt, "sim"); }}) {
    int steps = sweep_failures(
        [&] {
          reset_workspace();
          agent::append_messages("u1", "web:s1", turn, "hi", "", "sim");
          // The path is fetched after the first append, once the session exists.
          file = agent::session_path("u1", "web:s1", "sim");
          before = read_file(file).value_or("");
        },
        [&] {
          // An exception is swallowed so the check runs after every step.
          try {
            operation();
          } catch (const std::exception&) {  // a failed write is reported by throwing
          }
        },
        [&](int step) {
          // The file must be unchanged at every step, so each swept step must make the operation
          // fail rather than partly succeed.
          EXPECT_EQ(read_file(file).value_or(""), before) << "step " << step;
          Json listed = agent::list_sessions("u1", "sim");
          // Exactly one session: a failed write must neither add a second session nor hide the
          // existing one.
          EXPECT_EQ(listed.size(), 1u) << listed.dump();
        });
    EXPECT_GE(steps, 1);  // the operation went through the seam
  }
}

}  // namespace
}  // namespace kovra::test
