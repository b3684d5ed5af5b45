// The Windows side of the harness (unit tests run under Wine): temporary folders, ports and
// child processes.
#include "support/harness.h"

#include "core/encoding.h"
#include "core/platform.h"
#include "core/win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kovra::test {

namespace {
// A running child: its process handle, or, for a Unix program started by Wine (which gives no
// process handle), the temporary file whose removal ends it.
struct Child {
  HANDLE process = nullptr;
  HANDLE unix_lifeline = nullptr;
};
// The running children by the harness's number for them (a pid, or for a Unix program a number
// of our own: Wine reports none).
std::mutex g_children_mutex;
std::map<int, Child> g_children;  // guarded by g_children_mutex
int g_next_unix_child = 1 << 30;  // guarded by g_children_mutex

Child child_of(int pid) {
  std::lock_guard lock(g_children_mutex);
  auto it = g_children.find(pid);
  return it == g_children.end() ? Child{} : it->second;
}

// Quoted for the command line as Windows programs (and Wine, for a Unix program) split it.
std::wstring quoted(const std::string& arg) {
  std::wstring out = L"\"";
  for (wchar_t c : win32::widen(arg)) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L'"';
}

// The stand-ins (cloud-stub, ...) are programs of the Linux build: the Windows test build names
// them alone, and KOVRA_TEST_NATIVE_TOOLS names the Linux build's tools folder (scripts/test-windows
// sets it). Empty when `name` is no stand-in.
std::string native_tool(const std::string& name) {
  if (!name.ends_with("-stub") || name.find_first_of("/\\") != std::string::npos) return "";
  const char* tools = std::getenv("KOVRA_TEST_NATIVE_TOOLS");
  if (!tools || !*tools)
    throw std::runtime_error("cannot start " + name +
                             ": the stand-ins are programs of the Linux build; KOVRA_TEST_NATIVE_TOOLS names its "
                             "tools folder (scripts/test-windows sets it)");
  return std::string(tools) + "/" + name + "/" + name;
}

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

bool is_reparse_point(const fs::path& p) {
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Under Wine, the Unix name of `p`; empty elsewhere.
std::string unix_name_of(const fs::path& p) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !::GetProcAddress(ntdll, "wine_get_version")) return "";
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return "";
  char* name = unix_name(fs::absolute(p).c_str());
  std::string out = name ? name : "";
  if (name) ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// Under Wine: runs a Unix program (`args` as its command line) and waits up to 5 s for `done`.
// Wine starts a Unix program without a handle to wait on, so the outcome is looked for instead.
template <typename Done>
bool run_unix_until(const std::vector<std::string>& args, Done done) {
  std::wstring line;
  for (const auto& a : args) line += (line.empty() ? L"" : L" ") + quoted(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  if (pi.hThread) ::CloseHandle(pi.hThread);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  for (int i = 0; i < 250 && !done(); ++i) ::Sleep(20);
  return done();
}

// Under Wine: a Unix link from `link` to `target` (both existing or about to), made by ln.
bool make_unix_link(const fs::path& target, const fs::path& link) {
  const std::string from = unix_name_of(link), to = unix_name_of(target);
  if (from.empty() || to.empty()) return false;
  return run_unix_until({"Z:\\bin\\ln", "-s", to, from}, [&] { return is_reparse_point(link); });
}
}  // namespace

void make_symlink(const fs::path& target, const fs::path& link) {
  const fs::path seen_from_link = target.is_absolute() ? target : link.parent_path() / target;
  const bool folder = fs::is_directory(seen_from_link);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  std::wstring to = target.wstring();
  for (auto& c : to)
    if (c == L'/') c = L'\\';
  // Wine 8 answers success and makes nothing: the link is looked for afterwards.
  const BOOL made = ::CreateSymbolicLinkW(link.c_str(), to.c_str(), flags);
  if (made && is_reparse_point(link)) return;
  if (folder && make_unix_link(seen_from_link, link)) return;
  throw std::runtime_error("cannot make the symbolic link " + link.string());
}

bool symlinks_work() {
  static const bool works = [] {
    try {
      TempDir dir;
      std::ofstream(dir.path() / "file") << "x";
      make_symlink(dir.path() / "file", dir.path() / "link");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return works;
}

bool folder_links_work() {
  static const bool works = [] {
    try {
      TempDir dir;
      fs::create_directory(dir.path() / "folder");
      make_symlink(dir.path() / "folder", dir.path() / "link");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return works;
}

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
  platform::remove_all(path_, ec);  // links inside are removed, never what they lead to
  // Wine cannot remove a Unix link to a folder through the calls of Windows (it takes it for the
  // folder); rm removes what is left, without following links either.
  if (ec) {
    if (const std::string name = unix_name_of(path_); !name.empty())
      run_unix_until({"Z:\\bin\\rm", "-rf", name},
                     [&] { return ::GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES; });
  }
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

  // Wine starts a Unix program but gives no handle to wait on or to end it, and hands it only
  // standard handles that are files (no pipe). So a stand-in runs under sh with its output on a
  // temporary file of ours that goes when our handle closes: sh ends the stand-in once the file
  // is gone (this object closed it, or the test program ended however it ended).
  const std::string tool = native_tool(argv[0]);
  std::vector<std::string> args = argv;
  if (!tool.empty()) {
    args = {"Z:\\bin\\sh", "-c",
            "f=$(readlink /proc/$$/fd/1); \"$0\" \"$@\" > /dev/null 2>&1 & "
            "while [ -e \"$f\" ] && kill -0 $! 2> /dev/null; do sleep 0.1; done; kill $! 2> /dev/null",
            tool};
    args.insert(args.end(), argv.begin() + 1, argv.end());
  }
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line += L' ';
    line += quoted(a);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = INVALID_HANDLE_VALUE;
  if (tool.empty()) {
    out = ::CreateFileW(output_file.empty() ? L"NUL" : output_file.c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS, 0, nullptr);
  } else {
    wchar_t dir[MAX_PATH];
    wchar_t name[MAX_PATH];
    if (!::GetTempPathW(MAX_PATH, dir) || !::GetTempFileNameW(dir, L"kts", 0, name))
      throw std::runtime_error("cannot start " + argv[0] + ": " + win32::last_error_text());
    out = ::CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                        CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (out == INVALID_HANDLE_VALUE)
      throw std::runtime_error("cannot start " + argv[0] + ": " + win32::last_error_text());
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                   block.data(), nullptr, &si, &pi);
  const std::string error = ok ? "" : win32::last_error_text();
  if (out != INVALID_HANDLE_VALUE && (!ok || tool.empty())) ::CloseHandle(out);
  if (!ok) throw std::runtime_error("cannot start " + argv[0] + ": " + error);
  std::lock_guard lock(g_children_mutex);
  if (tool.empty()) {
    ::CloseHandle(pi.hThread);
    pid_ = static_cast<int>(pi.dwProcessId);
    g_children[pid_] = Child{pi.hProcess, nullptr};
  } else {
    pid_ = g_next_unix_child++;
    g_children[pid_] = Child{nullptr, out};
  }
}

ChildProcess::~ChildProcess() {
  kill();
  std::lock_guard lock(g_children_mutex);
  if (auto it = g_children.find(pid_); it != g_children.end()) {
    if (it->second.process) ::CloseHandle(it->second.process);
    g_children.erase(it);
  }
}

bool ChildProcess::running() {
  if (reaped_) return false;
  const Child child = child_of(pid_);
  if (child.process && ::WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0) reaped_ = true;
  return !reaped_;
}

std::optional<int> ChildProcess::wait_exit(int timeout_ms) {
  const Child child = child_of(pid_);
  if (!child.process) return std::nullopt;  // a stand-in runs until it is ended
  if (::WaitForSingleObject(child.process, DWORD(timeout_ms)) != WAIT_OBJECT_0) return std::nullopt;
  reaped_ = true;
  DWORD code = 0;
  ::GetExitCodeProcess(child.process, &code);
  return static_cast<int>(code);
}

void ChildProcess::kill() {
  if (reaped_ || pid_ <= 0) return;
  reaped_ = true;
  const Child child = child_of(pid_);
  if (child.process) {
    ::TerminateProcess(child.process, 137);
    ::WaitForSingleObject(child.process, INFINITE);
    return;
  }
  std::lock_guard lock(g_children_mutex);
  if (auto it = g_children.find(pid_); it != g_children.end() && it->second.unix_lifeline) {
    ::CloseHandle(it->second.unix_lifeline);
    it->second.unix_lifeline = nullptr;
  }
}

}  // namespace kovra::test
