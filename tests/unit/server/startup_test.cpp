#include "server/startup.h"
#include "server/static_ui.h"

#include <gtest/gtest.h>

namespace kovra::server {
namespace {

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

TEST(NetworkProbe, ReportsRangeReservationsAndTimeWait) {
  const std::string dynport = "Protocol tcp Dynamic Port Range\n---\nStart Port      : 49152\nNumber of Ports : 16384\n";
  const std::string excluded = "Start Port    End Port\n----------    --------\n     50000       50059\n      1000        1099\n";
  std::string netstat;
  for (int i = 0; i < 8001; ++i) netstat += "  TCP 1.1.1.1:1 2.2.2.2:2 TIME_WAIT 0\n";
  auto lines = network_probe_lines(dynport, excluded, netstat);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[网络栈] ephemeral 端口: 49152 - 65535 (共 16384 个) | TIME_WAIT 连接数: 8001");
  EXPECT_EQ(lines[1], "[WARN] 浏览器可能报 ERR_ADDRESS_IN_USE (空白页) 故障预警:");
  EXPECT_EQ(lines[2], "       - 临时端口被预留 (Hyper-V/Docker/WSL2/Parallels): 50000-50059");
  EXPECT_EQ(lines[3], "       - TIME_WAIT 连接数 8001 偏高(超过 8000), 临时端口池实质耗尽风险");
  EXPECT_EQ(lines[5], "             或者重启电脑.");

  auto quiet = network_probe_lines("", "", "");
  EXPECT_EQ(quiet, (std::vector<std::string>{"[网络栈] ephemeral 端口: 49152 - 65535 (共 16384 个)"}));
}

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
