// The Windows side of the harness (unit tests run under Wine): temporary folders, ports and
// child processes.
#include "support/harness.h"

#include "core/encoding.h"
#include "core/win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kovra::test {

namespace {
// The process handles of the running children, by pid (the harness's record of a child is the
// pid alone).
std::mutex g_children_mutex;
std::map<int, HANDLE> g_children;  // guarded by g_children_mutex

HANDLE child_handle(int pid) {
  std::lock_guard lock(g_children_mutex);
  auto it = g_children.find(pid);
  return it == g_children.end() ? nullptr : it->second;
}

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}
}  // namespace

TempDir::TempDir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("kovra-test-" + encoding::random_hex(12));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int free_port() {
  start_winsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

bool wait_for_port(int port, int timeout_ms) {
  start_winsock();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::closesocket(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const fs::path& output_file) {
  // The environment block: ours less what the test sets (and the variables no child inherits),
  // then the test's own, sorted as Windows expects.
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry = p;
      auto eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  vars.erase(L"KOVRA_AUTH_TOKEN");
  vars.erase(L"KOVRA_LLM_GATEWAY_URL");
  for (const auto& [k, v] : env) vars[win32::widen(k)] = win32::widen(v);
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  block += L'\0';

  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    line += L'"' + win32::widen(a) + L'"';
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = ::CreateFileW(output_file.empty() ? L"NUL" : output_file.c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                   block.data(), nullptr, &si, &pi);
  if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  if (!ok) throw std::runtime_error("cannot start " + argv[0] + ": " + win32::last_error_text());
  ::CloseHandle(pi.hThread);
  pid_ = static_cast<int>(pi.dwProcessId);
  std::lock_guard lock(g_children_mutex);
  g_children[pid_] = pi.hProcess;
}

ChildProcess::~ChildProcess() {
  kill();
  std::lock_guard lock(g_children_mutex);
  if (auto it = g_children.find(pid_); it != g_children.end()) {
    ::CloseHandle(it->second);
    g_children.erase(it);
  }
}

bool ChildProcess::running() {
  if (reaped_) return false;
  if (::WaitForSingleObject(child_handle(pid_), 0) == WAIT_OBJECT_0) reaped_ = true;
  return !reaped_;
}

std::optional<int> ChildProcess::wait_exit(int timeout_ms) {
  if (::WaitForSingleObject(child_handle(pid_), DWORD(timeout_ms)) != WAIT_OBJECT_0)
    return std::nullopt;
  reaped_ = true;
  DWORD code = 0;
  ::GetExitCodeProcess(child_handle(pid_), &code);
  return static_cast<int>(code);
}

void ChildProcess::kill() {
  if (reaped_ || pid_ <= 0) return;
  ::TerminateProcess(child_handle(pid_), 137);
  ::WaitForSingleObject(child_handle(pid_), INFINITE);
  reaped_ = true;
}

}  // namespace kovra::test
