/*
 * Checks startup helpers that work on text captured from system tools. listening_pids and
 * end_listeners read a netstat listing to find and end the processes on a port.
 * network_probe_lines turns port-range, reservation and netstat output into warning lines.
 * remove_stale_temporaries clears leftover temporary files, and content_type_for maps file
 * extensions to MIME types. Passing captured text in, rather than running the tools, lets the
 * parsers be tested on any host.
 */
#include "core/files.h"
#include "core/process.h"
#include "server/startup.h"
#include "server/static_ui.h"
#include "support/harness.h"

#include <gtest/gtest.h>

namespace kovra::server {
namespace {

// Only LISTENING rows whose local port equals the port exactly are counted, over IPv4 and IPv6
// alike. Port 60000 and the established row are skipped, and a PID of zero or a non-numeric one is
// dropped.
TEST(PortCleanup, FindsOnlyListenersOfExactlyThePort) {
  const std::string netstat =
      "  Proto  Local Address          Foreign Address        State           PID\n"
      "  TCP    0.0.0.0:6000           0.0.0.0:0              LISTENING       1111\n"
      "  TCP    0.0.0.0:60000          0.0.0.0:0              LISTENING       2222\n"
      "  TCP    127.0.0.1:6000         127.0.0.1:51000        ESTABLISHED     3333\n"
      "  TCP    [::]:6000              [::]:0                 LISTENING       4444\n"
      "  TCP    0.0.0.0:6000           0.0.0.0:0              LISTENING       0\n"
      "  TCP    0.0.0.0:6000           0.0.0.0:0              LISTENING       abc\n";
  EXPECT_EQ(listening_pids(netstat, 6000), (std::vector<int>{1111, 4444}));
  EXPECT_TRUE(listening_pids("", 6000).empty());
}

#ifdef _WIN32
// The clean-up ends an old process on the port with taskkill. Wine's netstat lists no listener,
// so the listing is written here in the layout of Windows; this process itself is spared.
TEST(PortCleanup, EndsTheProcessesListedOnThePortButNotItself) {
  // A long ping keeps a child process alive until it is ended.
  test::ChildProcess old({"ping", "-n", "120", "127.0.0.1"}, {});
  ASSERT_TRUE(old.running());
  const std::string netstat = "  TCP    127.0.0.1:5589     0.0.0.0:0     LISTENING     " + std::to_string(old.pid()) +
                              "\n  TCP    127.0.0.1:5589     0.0.0.0:0     LISTENING     " +
                              std::to_string(process::current_pid()) + "\n";
  end_listeners(netstat, 5589);
  // Success is the child exiting within ten seconds; the test process itself must still be running
  // to check it.
  EXPECT_TRUE(old.wait_exit(10000).has_value());
}
#endif

// The range start and size come from the tool output, so the end is 49152 + 16384 - 1 = 65535. The
// reservation 1000-1099 lies outside the range and is not listed, and 8001 TIME_WAIT rows exceed
// the threshold of 8000. With empty input the default range is shown without a TIME_WAIT count.
TEST(NetworkProbe, ReportsRangeReservationsAndTimeWait) {
  const std::string dynport = "Protocol tcp Dynamic Port Range\n---\nStart Port      : 49152\nNumber of Ports : 16384\n";
  const std::string excluded = "Start Port    End Port\n----------    --------\n     50000       50059\n      1000        1099\n";
  std::string netstat;
  for (int i = 0; i < 8001; ++i) netstat += "  TCP 1.1.1.1:1 2.2.2.2:2 TIME_WAIT 0\n";
  auto lines = network_probe_lines(dynport, excluded, netstat);
  // The six lines are the summary, the warning header, two causes and two lines of advice; only
  // the last advice line is checked.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[网络栈] ephemeral 端口: 49152 - 65535 (共 16384 个) | TIME_WAIT 连接数: 8001");
  EXPECT_EQ(lines[1], "[WARN] 浏览器可能报 ERR_ADDRESS_IN_USE (空白页) 故障预警:");
  EXPECT_EQ(lines[2], "       - 临时端口被预留 (Hyper-V/Docker/WSL2/Parallels): 50000-50059");
  EXPECT_EQ(lines[3], "       - TIME_WAIT 连接数 8001 偏高(超过 8000), 临时端口池实质耗尽风险");
  EXPECT_EQ(lines[5], "             或者重启电脑.");

  auto quiet = network_probe_lines("", "", "");
  EXPECT_EQ(quiet, (std::vector<std::string>{"[网络栈] ephemeral 端口: 49152 - 65535 (共 16384 个)"}));
}

// Temporaries of writes a killed process left behind go at start; fresh ones (a write still in
// flight in another instance), user files that merely look alike and linked trees stay.
TEST(StaleTemporaries, OnlyOldTemporariesInsideTheRootGo) {
  namespace fs = std::filesystem;
  test::TempDir root, elsewhere;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool old;
    bool removed;
  } cases[] = {
      {"users/u/live/data/.routes.json.tmp-4242-1", true, true},
      {"projects/stocks/A/..a.md.new-17-2.tmp-17-3", true, true},
      {"projects/stocks/A/.b.md.tmp-4242-9", false, false},  // young: maybe still being written
      {"projects/stocks/A/.notes.tmp-draft", true, false},   // a user's own name
      {"projects/stocks/A/plan.md", true, false},
  };
  // Each file is created and, where marked, aged one hour; the return value counts the files
  // removed.
  for (const auto& c : cases) {
    fs::create_directories((root.path() / c.name).parent_path());
    ASSERT_TRUE(write_text_file(root.path() / c.name, "x").ok());
    if (c.old) fs::last_write_time(root.path() / c.name, old);
  }
  // An old temporary reachable only through a symlink must survive, so linked folders are not
  // followed; the link is made only where the host supports folder links.
  ASSERT_TRUE(write_text_file(elsewhere.path() / ".x.md.tmp-1-1", "x").ok());
  fs::last_write_time(elsewhere.path() / ".x.md.tmp-1-1", old);
  if (test::folder_links_work()) test::make_symlink(elsewhere.path(), root.path() / "linked");

  EXPECT_EQ(remove_stale_temporaries(root.path()), 2);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(elsewhere.path() / ".x.md.tmp-1-1"));
  // A missing root removes nothing and returns 0.
  EXPECT_EQ(remove_stale_temporaries(root.path() / "missing"), 0);
}

// Extension matching ignores case, as the upper-case .MJS case shows.
TEST(StaticUi, RegisteredContentTypes) {
  EXPECT_EQ(content_type_for("a.js"), "text/javascript");
  EXPECT_EQ(content_type_for("a.MJS"), "text/javascript");
  EXPECT_EQ(content_type_for("a.css"), "text/css");
  EXPECT_EQ(content_type_for("a.json"), "application/json");
  EXPECT_EQ(content_type_for("a.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("a.wasm"), "application/wasm");
}

}  // namespace
}  // namespace kovra::server
