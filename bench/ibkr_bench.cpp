// The IBKR mirror against the gateway stand-in serving N positions: the time of a tick that
// connects and downloads the whole account, the time of a steady tick on an open session
// (snapshot built and written), and the resident memory over many ticks.
//   bench_ibkr <ib-gateway-stub> [positions, default 500] [ticks, default 1000]
#include "figure.h"
#include "account/ibkr_status.h"
#include "account/ibkr_sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

// Binds to port 0 on loopback so the kernel assigns a free port, reads it back with getsockname,
// then closes the socket so the spawned stub can bind that same port.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The status line reads like "VmRSS:   12345 kB"; stol skips the spaces after the six-character
// prefix and stops at " kB". Returns -1 if the line is missing.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_times(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The p90 index is size*9/10, e.g. 18 for 20 samples; the final number is the median divided by
  // the 50 ms target.
  std::printf("%-34s median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (n=%zu, target < 50 ms: %.2fx of target)\n", what,
              v[v.size() / 2], v[v.size() * 9 / 10], v.back(), v.size(), v[v.size() / 2] / 50.0);
  kovra::bench::figure(std::string("IBKR mirror, ") + what + " (median)", v[v.size() / 2], "ms", "< 50 ms");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ibkr <ib-gateway-stub> [positions] [ticks]\n");
    return 2;
  }
  std::string positions = argc > 2 ? argv[2] : "500";
  int ticks = argc > 3 ? std::atoi(argv[3]) : 1000;
  int port = free_port();
  std::string port_text = std::to_string(port);
  const char* stub_argv[] = {argv[1], "--port", port_text.c_str(), "--positions", positions.c_str(), nullptr};
  pid_t stub = 0;
  // The stub receives the chosen port and the position count, and inherits this process's
  // environment.
  if (posix_spawn(&stub, argv[1], nullptr, nullptr, const_cast<char**>(stub_argv), environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  char dir_template[] = "/tmp/bench-ibkr-XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer in place and returns it.
  std::string dir = ::mkdtemp(dir_template);
  account::SyncSettings settings;
  settings.ports = {port};
  settings.status_path = dir + "/ibkr_status.json";
  // Up to 100 probes with a 100 ms timeout and a 50 ms pause between them; the ticks run
  // afterwards whether or not the port ever answered.
  for (int i = 0; i < 100 && !account::probe_port("127.0.0.1", port, std::chrono::milliseconds(100)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::vector<double> fresh;
  for (int i = 0; i < 20; ++i) {
    // A new IbkrSync in each iteration, so every sample starts without an open session.
    account::IbkrSync sync(settings);
    auto t0 = Clock::now();
    bool ok = sync.tick();
    fresh.push_back(ms(Clock::now() - t0));
    if (!ok) {
      // A failed tick prints the status file to show what the sync recorded, then exits.
      std::fprintf(stderr, "tick failed: %s\n", account::load_ibkr_status(settings.status_path).dump().c_str());
      return 1;
    }
  }
  size_t held = account::load_ibkr_status(settings.status_path)["positions"].size();

  // One object is reused for every steady tick, so the session opened on its first tick stays
  // open.
  account::IbkrSync sync(settings);
  std::vector<double> steady;
  long rss_start = 0, rss_10 = 0;
  rss_start = rss_kb();
  for (int i = 0; i < ticks; ++i) {
    auto t0 = Clock::now();
    if (!sync.tick()) {
      std::fprintf(stderr, "steady tick %d failed\n", i);
      return 1;
    }
    steady.push_back(ms(Clock::now() - t0));
    // Taken after 10 ticks (index 9) and used as the warm-up baseline for the growth figure.
    if (i == 9) rss_10 = rss_kb();
  }
  long rss_end = rss_kb();

  std::printf("positions served %s, held in the snapshot %zu, status file %ld bytes\n", positions.c_str(), held,
              long(std::filesystem::file_size(settings.status_path)));
  print_times("tick with connect + download", fresh);
  print_times("steady tick (snapshot + write)", steady);
  std::printf("RSS: start %ld KB, after 10 ticks %ld KB, after %d ticks %ld KB (growth after warm-up %+ld KB)\n",
              rss_start, rss_10, ticks, rss_end, rss_end - rss_10);
  // Divides the KB difference by 1024 to report MB.
  kovra::bench::figure("IBKR mirror, resident memory growth after warm-up", (rss_end - rss_10) / 1024.0, "MB");

  ::kill(stub, SIGKILL);
  ::waitpid(stub, nullptr, 0);
  // Removed only after the stub has been killed and reaped.
  std::filesystem::remove_all(dir);
  return 0;
}
