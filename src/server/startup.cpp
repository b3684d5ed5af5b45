/*
 * Start-up steps that run around the server: the banner, killing older processes that still listen
 * on the server's port, a Windows network-health report, sweeping temporaries left by interrupted
 * writes, and a delayed browser opener. Text parsing lives in pure functions that take command
 * output as strings (listening_pids, network_probe_lines); cleanup_port and run_network_probe run
 * the commands and feed that output in. cleanup_port, run_network_probe and
 * remove_stale_temporaries each catch their own failures and print at most a line, so start-up
 * continues.
 */
#include "server/startup.h"

#include "core/background.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"

#include <chrono>
#include <set>
#include <thread>

namespace kovra::server {

namespace {
void say(const std::string& line) { log::console("[KovraTrade] " + line); }

bool parse_positive_int(const std::string& s, long long& out) {
  // Accepts only 1 to 18 ASCII digits, so stoll never sees a sign or a space and cannot overflow;
  // zero is refused by the final check.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoll(s);
  return out > 0;
}
}  // namespace

std::vector<std::string> banner_lines(const std::string& version, const std::string& host, int port,
                                      const std::string& backend, bool agent_enabled) {
  const std::string rule(50, '=');
  return {"",
          rule,
          "  KovraTrade Local Server  v" + version,
          "  Web UI: http://" + host + ":" + std::to_string(port),
          "  Backend: " + backend,
          std::string("  Agent: ") + (agent_enabled ? "enabled (deepagents)" : "disabled"),
          rule,
          ""};
}

std::vector<int> listening_pids(const std::string& netstat_output, int port) {
  std::vector<int> pids;
  const std::string suffix = ":" + std::to_string(port);
  for (const auto& line : text::split_lines(netstat_output)) {
    if (!text::contains(line, "LISTENING")) continue;
    std::vector<std::string> fields;
    for (auto& f : text::split(text::replace_all(line, "\t", " "), " "))
      if (!f.empty()) fields.push_back(f);
    if (fields.size() < 2) continue;
    // columns: proto, local address, foreign address, state, pid
    if (!fields[1].ends_with(suffix)) continue;
    long long pid = 0;
    // The bound keeps the id within int range before the cast.
    if (parse_positive_int(fields.back(), pid) && pid < (1LL << 31)) pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

void cleanup_port(int port) {
  try {
    // A failed start or a timeout is turned into an exception, so the one catch below prints a
    // single "skipped" line.
    auto result = process::run({"netstat", "-ano"}, std::chrono::seconds(10));
    if (!result.started) throw std::runtime_error(result.error);
    if (result.timed_out) throw std::runtime_error("netstat timed out after 10 seconds");
    end_listeners(result.output, port);
  } catch (const std::exception& e) {
    say(std::string("Port cleanup skipped: ") + e.what());
  }
}

void end_listeners(const std::string& netstat_output, int port) {
  auto pids = listening_pids(netstat_output, port);
  std::set<int> seen;
  for (int pid : pids) {
    // Skips this process and any id already handled; the same id can appear on several listening
    // lines.
    if (pid == process::current_pid() || !seen.insert(pid).second) continue;
    try {
      // A throwing taskkill is ignored so the remaining ids are still tried; the "Killed" line
      // prints whenever run returns.
      process::run({"taskkill", "/PID", std::to_string(pid), "/F"}, std::chrono::seconds(5));
      say("Killed old process PID=" + std::to_string(pid) + " on port " + std::to_string(port));
    } catch (...) {
    }
  }
  // Waits one second whenever any listener line matched, even if the only match was this process.
  if (!pids.empty()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::vector<std::string> network_probe_lines(const std::string& dynamicport_output,
                                             const std::string& excluded_output,
                                             const std::string& netstat_output) {
  std::vector<std::string> items, warnings;
  // Defaults when the dynamic-port output lacks two numbers: 49152 with 16384 ports ends at 65535.
  long long start = 49152, count = 16384;
  static const Regex after_colon(R"(:\s*(\d+))");
  // The first two colon-then-digits matches are taken as start and count, e.g. ": 50000" and ":
  // 15536" give 50000 - 65535.
  auto numbers = after_colon.find_all(dynamicport_output);
  if (numbers.size() >= 2) {
    start = std::stoll(numbers[0].str(1));
    count = std::stoll(numbers[1].str(1));
  }
  long long end = start + count - 1;
  items.push_back("ephemeral 端口: " + std::to_string(start) + " - " + std::to_string(end) + " (共 " +
                  std::to_string(count) + " 个)");

  static const Regex range_line(R"(^\s*(\d+)\s+(\d+)\s*$)");
  std::vector<std::string> overlapping;
  for (const auto& line : text::split_lines(excluded_output)) {
    auto m = range_line.full_match(line);
    if (!m) continue;
    long long a = std::stoll(m->str(1)), b = std::stoll(m->str(2));
    // An excluded range is kept when it overlaps the inclusive ephemeral range, e.g. "49000 49200"
    // against 49152 - 65535.
    if (b >= start && a <= end) overlapping.push_back(std::to_string(a) + "-" + std::to_string(b));
  }
  if (!overlapping.empty())
    warnings.push_back("临时端口被预留 (Hyper-V/Docker/WSL2/Parallels): " + text::join(overlapping, ", "));

  // Empty netstat output leaves out the TIME_WAIT item entirely, rather than reporting zero.
  if (!netstat_output.empty()) {
    size_t time_wait = 0;
    for (const auto& line : text::split_lines(netstat_output))
      if (text::contains(line, "TIME_WAIT")) ++time_wait;
    items.push_back("TIME_WAIT 连接数: " + std::to_string(time_wait));
    if (time_wait > 8000)
      warnings.push_back("TIME_WAIT 连接数 " + std::to_string(time_wait) +
                         " 偏高(超过 8000), 临时端口池实质耗尽风险");
  }

  // The summary line is always printed; the warning block and its repair hint follow only when
  // there are warnings.
  std::vector<std::string> lines{"[网络栈] " + text::join(items, " | ")};
  if (!warnings.empty()) {
    lines.push_back("[WARN] 浏览器可能报 ERR_ADDRESS_IN_USE (空白页) 故障预警:");
    for (const auto& w : warnings) lines.push_back("       - " + w);
    lines.push_back("       修复: 双击此 exe 同目录的 \"修复网络问题.bat\" (会请求管理员权限)");
    lines.push_back("             或者重启电脑.");
  }
  return lines;
}

void run_network_probe() {
#ifdef _WIN32
  // A command that fails to start, throws or does not decode gives an empty string, which the
  // parser treats as no data.
  auto output_of = [](std::vector<std::string> argv, int seconds) {
    try {
      auto r = process::run(argv, std::chrono::seconds(seconds));
      if (!r.started) return std::string();
      return text::gbk_to_utf8(r.output).value_or(std::string());
    } catch (...) {
      return std::string();
    }
  };
  auto lines = network_probe_lines(
      output_of({"netsh", "int", "ipv4", "show", "dynamicport", "tcp"}, 8),
      output_of({"netsh", "interface", "ipv4", "show", "excludedportrange", "protocol=tcp"}, 8),
      output_of({"netstat", "-an"}, 12));
  for (const auto& l : lines) log::console(l);
#endif
}

int remove_stale_temporaries(const std::filesystem::path& root, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  int removed = 0;
  try {
    // A file qualifies only if it was last written at or before now minus min_age; with 5 minutes,
    // one written 3 minutes ago is kept.
    const auto cutoff = fs::file_time_type::clock::now() - min_age;
    std::error_code ec;
    // Error-code iteration: a failure to open or advance ends the loop quietly, without throwing.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      // Links are neither followed nor removed.
      if (platform::is_link(*it)) {
        it.disable_recursion_pending();  // what a link leads to is not ours to clean
        continue;
      }
      if (!it->is_regular_file(e2)) continue;
      if (!is_temporary_name(it->path().filename().string())) continue;
      auto mtime = fs::last_write_time(it->path(), e2);
      if (e2 || mtime > cutoff) continue;
      // Counts only removals that report success.
      if (file_system().remove(it->path()).ok()) ++removed;
    }
  } catch (const std::exception& e) {
    say(std::string("清理临时文件失败: ") + e.what());
  }
  if (removed > 0) say("已清理中断写入留下的临时文件 " + std::to_string(removed) + " 个");
  return removed;
}

BackgroundThread open_browser_later(const std::string& url) {
  // The address is captured by value, because the thread outlives the caller's string.
  return BackgroundThread("browser-opener", [url](std::stop_token token) {
    // The wait returns false when a stop is requested, so destroying the thread within 1.5 seconds
    // skips the opening.
    if (!sleep_for(token, std::chrono::milliseconds(1500))) return;
    process::spawn_detached(platform::browser_opener(url));
  });
}

}  // namespace kovra::server
