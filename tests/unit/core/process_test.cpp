#include "core/files.h"
#include "core/process.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kovra::test {
namespace {

// The started program reports its own pid; it is not our child (nothing to reap, no zombie),
// and it runs in the directory asked for.
TEST(SpawnDetached, ReportsTheProgramsPidAndLeavesNoChildBehind) {
  TempDir dir;
  std::string error;
  auto pid = process::spawn_detached({"sh", "-c", "echo $$ > pid.txt.part && mv pid.txt.part pid.txt"}, &error,
                                     dir.path().string());
  ASSERT_TRUE(pid) << error;
  std::optional<std::string> written;
  for (int i = 0; i < 500 && !(written = read_file(dir.path() / "pid.txt")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(written);
  EXPECT_EQ(std::stoi(*written), *pid);
  int status;
  EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnDetached, ReportsWhyAProgramCouldNotStart) {
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string error_part;
  };
  for (const Case& c : {Case{{"kovra-no-such-program"}, "", "kovra-no-such-program: No such file"},
                        Case{{"sh", "-c", "true"}, "/kovra-no-such-dir", "sh: No such file"},
                        Case{{}, "", "empty command"}}) {
    std::string error;
    EXPECT_FALSE(process::spawn_detached(c.argv, &error, c.cwd));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kovra::test
