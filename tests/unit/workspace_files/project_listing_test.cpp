// The project listing keeps what it found in each project for the next listing: every change a
// user can make by hand between two listings must show in the second one, exactly as a listing
// from scratch would show it.
#include "core/clock.h"
#include "core/files.h"
#include "support/harness.h"
#include "workspace/projects.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace kovra::workspace {
namespace {

using test::make_symlink;
using test::symlinks_work;
using test::TempDir;

constexpr double kBase = 1'700'000'000;  // the files' time before the changes

void set_mtime(const fs::path& p, double seconds) {
  auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// Writes in place (same inode), as an editor that does not replace files does.
void overwrite_in_place(const fs::path& p, const std::string& content) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);  // by path: UTF-8 names on Windows too
  ASSERT_TRUE(f.is_open()) << p;
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class ProjectListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("KOVRA_AUTH_TOKEN", test::token_for("u1").c_str(), 1);
    // an hour on: every file written by the test counts as settled for the listing's cache. The
    // time stands still, so a damaged metadata file's default times (now) are the same in each listing.
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    clock::set_now_source([later] { return later; });
  }
  void TearDown() override {
    clock::set_now_source({});
    ::unsetenv("KOVRA_AUTH_TOKEN");
  }

  fs::path projects() const { return home_.path() / ".kovra-trade-hk/users/u1/live/projects"; }

  // stocks/<code>-名<n>: a.md and b.md at the top, research/c.md, metadata named 自定义<n>.
  fs::path make_project(int n) {
    std::string code = "0000" + std::to_string(n) + ".HK";
    fs::path dir = projects() / "stocks" / (code + "-名" + std::to_string(n));
    fs::create_directories(dir / "research");
    Json meta = {{"schema_version", 1}, {"type", "stock"},      {"name", "自定义" + std::to_string(n)},
                 {"code", code},        {"tags", Json::array()}, {"starred", false}};
    EXPECT_TRUE(write_text_file(dir / "_project.json", meta.dump(2)).ok());
    for (const char* f : {"a.md", "b.md", "research/c.md"}) {
      EXPECT_TRUE(write_text_file(dir / f, "note").ok());
      set_mtime(dir / f, kBase);
    }
    return dir;
  }

  std::map<std::string, Json> listing() const {
    Outcome o = list_projects("all", true);
    EXPECT_TRUE(o.ok()) << o.message();
    std::map<std::string, Json> out;
    for (const auto& p : o.data["projects"]) out[p["key"].get<std::string>()] = p;
    EXPECT_EQ(o.data["total"].get<size_t>(), out.size());
    return out;
  }

  TempDir home_;
};

TEST_F(ProjectListing, ChangesMadeBetweenListingsShowInTheNext) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    int top, total;
    double last_mtime;
    const char* name;  // display name after the change
    bool starred = false;
    bool makes_a_link = false;  // left out where the system makes no symbolic links
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, 2, 3, kBase, "自定义0"},
      {"note edited in place with a new time",
       [](const fs::path& d) {
         overwrite_in_place(d / "a.md", "NOTE");
         set_mtime(d / "a.md", kBase + 100);
       },
       2, 3, kBase + 100, "自定义1"},
      {"note added in a folder",
       [](const fs::path& d) {
         (void)write_text_file(d / "research/d.md", "d");
         set_mtime(d / "research/d.md", kBase + 200);
       },
       2, 4, kBase + 200, "自定义2"},
      {"note removed", [](const fs::path& d) { fs::remove(d / "b.md"); }, 1, 2, kBase, "自定义3"},
      {"note in a new folder two levels down",
       [](const fs::path& d) {
         fs::create_directories(d / "research/x/y");
         (void)write_text_file(d / "research/x/y/e.md", "e");
         set_mtime(d / "research/x/y/e.md", kBase + 300);
       },
       2, 4, kBase + 300, "自定义4"},
      {"metadata edited in place, same size, old time put back",
       [](const fs::path& d) {
         auto before = fs::last_write_time(d / "_project.json");
         std::string text = *read_file(d / "_project.json");
         text.replace(text.find("自定义5"), std::string("自定义5").size(), "改名后5");
         overwrite_in_place(d / "_project.json", text);
         fs::last_write_time(d / "_project.json", before);
       },
       2, 3, kBase, "改名后5"},
      {"metadata replaced by another file",
       [](const fs::path& d) {
         (void)write_text_file(d / "_project.json", R"({"name": "替换6", "starred": true})");
       },
       2, 3, kBase, "替换6", true},
      {"metadata truncated", [](const fs::path& d) { fs::resize_file(d / "_project.json", 0); }, 2, 3, kBase,
       "名7"},
      {"note replaced by a folder of the same name",
       [](const fs::path& d) {
         fs::remove(d / "a.md");
         fs::create_directories(d / "a.md");
         (void)write_text_file(d / "a.md/inner.md", "i");
         set_mtime(d / "a.md/inner.md", kBase + 400);
       },
       1, 3, kBase + 400, "自定义8"},
      {"link to a note added",
       [](const fs::path& d) { make_symlink("../a.md", d / "research/link.md"); }, 2, 4, kBase,
       "自定义9", false, true},
      {"temporary of an interrupted write", [](const fs::path& d) { (void)write_text_file(d / ".a.md.tmp-1-1", "t"); },
       2, 3, kBase, "自定义10"},
  };
  std::vector<fs::path> dirs;
  for (size_t i = 0; i < std::size(cases); ++i) dirs.push_back(make_project(int(i)));
  fs::path gone = make_project(90), renamed = make_project(91);

  auto before = listing();
  ASSERT_EQ(before.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& s = before.at("stocks/" + dirs[i].filename().string());
    EXPECT_EQ(s["files_count_total"], 3);
    EXPECT_EQ(s["name"], "自定义" + std::to_string(i));
  }
  EXPECT_EQ(listing(), before);  // from what the first listing kept

  // the times of a change must differ from those the listing saw
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto left_out = [&](size_t i) { return cases[i].makes_a_link && !symlinks_work(); };
  for (size_t i = 0; i < std::size(cases); ++i)
    if (!left_out(i)) cases[i].change(dirs[i]);
  fs::remove_all(gone);
  fs::rename(renamed, renamed.parent_path() / "00091.HK-新名");

  auto after = listing();
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (left_out(i)) continue;
    SCOPED_TRACE(cases[i].what);
    const Json& s = after.at("stocks/" + dirs[i].filename().string());
    EXPECT_EQ(s["files_count_top"], cases[i].top);
    EXPECT_EQ(s["files_count_total"], cases[i].total);
    EXPECT_DOUBLE_EQ(s["last_file_mtime"].get<double>(), cases[i].last_mtime);
    EXPECT_EQ(s["name"], cases[i].name);
    EXPECT_EQ(s["starred"], cases[i].starred);
  }
  EXPECT_FALSE(after.contains("stocks/" + gone.filename().string()));
  EXPECT_FALSE(after.contains("stocks/" + renamed.filename().string()));
  EXPECT_EQ(after.at("stocks/00091.HK-新名")["files_count_total"], 3);
  // a damaged metadata file is shown with defaults and never overwritten
  EXPECT_EQ(fs::file_size(dirs[7] / "_project.json"), 0u);
  EXPECT_EQ(listing(), after);
}

TEST_F(ProjectListing, OrderIsStarredThenNewestFileThenName) {
  // b: newest file; c: starred with old files; a and d tie on time and sort by name
  struct {
    const char* dir;
    double mtime;
    bool starred;
  } projects_made[] = {{"themes/a主题", kBase, false},
                       {"themes/b主题", kBase + 50, false},
                       {"sectors/c板块", kBase - 50, true},
                       {"strategies/d策略", kBase, false}};
  for (const auto& p : projects_made) {
    fs::path dir = projects() / p.dir;
    fs::create_directories(dir);
    (void)write_text_file(dir / "_project.json", Json({{"starred", p.starred}}).dump());
    (void)write_text_file(dir / "n.md", "n");
    set_mtime(dir / "n.md", p.mtime);
  }
  for (int round = 0; round < 2; ++round) {  // scanned, then from what was kept
    Outcome o = list_projects("all", false);
    std::vector<std::string> keys;
    for (const auto& p : o.data["projects"]) keys.push_back(p["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"sectors/c板块", "themes/b主题", "themes/a主题", "strategies/d策略"}));
  }
  // a listing of one type leaves what the others kept in place
  EXPECT_EQ(list_projects("theme", false).data["total"], 2);
  EXPECT_EQ(list_projects("all", false).data["total"], 4);
}

}  // namespace
}  // namespace kovra::workspace
