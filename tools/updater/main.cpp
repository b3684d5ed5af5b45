// KovraTradeUpdater.exe --zip <archive> --target <program folder> --port <port>
//                       --main-exe-name <file name>
// Started by the server (from a copy outside the program folder) when the user applies a
// downloaded release. It waits until the server process has exited, checks the whole archive,
// writes every file of it into the program folder (each one to a temporary name first, then
// renamed over the old one, so a failure never leaves a half-written program), and starts the
// program again. What it did goes to updater.log in its working folder.
// The archive may hold its files under one top folder (as a release zip does); that folder is
// dropped. The port is accepted for the command line's sake: the wait is on the process itself.
#include "zip_reader.h"

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kovra::updater::ZipEntry;

namespace {

std::ofstream g_log;

void log_line(const std::string& line) {
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  g_log << stamp << line << std::endl;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

// The process that started us: the server, which exits 0.8 s after starting us.
DWORD parent_pid() {
  DWORD self = ::GetCurrentProcessId(), parent = 0;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (bool more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  ::CloseHandle(snap);
  return parent;
}

bool wait_for_parent(std::chrono::seconds limit) {
  DWORD pid = parent_pid();
  if (pid == 0) return true;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;  // already gone
  DWORD r = ::WaitForSingleObject(h, DWORD(limit.count() * 1000));
  ::CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The single top folder every entry lies under, if there is one ("KovraTrade/").
std::string common_top_folder(const std::vector<ZipEntry>& entries) {
  std::string top;
  for (const auto& e : entries) {
    auto slash = e.name.find('/');
    if (slash == std::string::npos) return {};
    std::string first = e.name.substr(0, slash + 1);
    if (top.empty()) top = first;
    else if (first != top) return {};
  }
  return top;
}

// Writes `content` to `to` through a temporary beside it; the rename is retried while the old
// file is still held (a virus scanner, the exiting server).
bool install_file(const fs::path& to, const std::string& content, std::string& error) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::path tmp = to;
  tmp += L".update-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    out.flush();
    if (!out) {
      error = "cannot write " + narrow(tmp.wstring());
      return false;
    }
  }
  for (int attempt = 1; attempt <= 20; ++attempt) {
    if (::MoveFileExW(tmp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  DWORD code = ::GetLastError();
  fs::remove(tmp, ec);
  error = "cannot replace " + narrow(to.wstring()) + " (Windows error " + std::to_string(code) + ")";
  return false;
}

int run(const std::map<std::wstring, std::wstring>& args) {
  auto arg = [&](const wchar_t* name) {
    auto it = args.find(name);
    return it == args.end() ? std::wstring() : it->second;
  };
  const fs::path zip = arg(L"--zip"), target = arg(L"--target");
  const std::wstring exe_name = arg(L"--main-exe-name");
  if (zip.empty() || target.empty() || exe_name.empty() || exe_name.find_first_of(L"\\/:") != std::wstring::npos) {
    log_line("usage: --zip <archive> --target <folder> --port <port> --main-exe-name <file name>");
    return 2;
  }
  log_line("update " + narrow(zip.wstring()) + " -> " + narrow(target.wstring()));
  if (!wait_for_parent(std::chrono::seconds(60))) {
    log_line("the server did not exit within 60 s; nothing changed");
    return 1;
  }
  auto bytes = read_all(zip);
  if (!bytes) {
    log_line("cannot read the archive; nothing changed");
    return 1;
  }
  std::string error;
  auto entries = kovra::updater::read_zip(*bytes, error);
  if (!entries) {
    log_line("damaged archive (" + error + "); nothing changed");
    return 1;
  }
  const std::string top = common_top_folder(*entries);
  bool has_main = false;
  for (auto& e : *entries) {
    e.name = e.name.substr(top.size());
    if (e.name.empty()) continue;
    if (!kovra::updater::is_safe_entry_name(e.name)) {
      log_line("refused archive: entry outside the program folder: " + e.name);
      return 1;
    }
    if (!e.is_dir && e.name == narrow(exe_name)) has_main = true;
  }
  if (!has_main) {
    log_line("refused archive: it does not hold " + narrow(exe_name) + "; nothing changed");
    return 1;
  }
  int installed = 0;
  for (const auto& e : *entries) {
    if (e.name.empty()) continue;
    const fs::path to = target / fs::path(widen(e.name));
    if (e.is_dir) {
      std::error_code ec;
      fs::create_directories(to, ec);
      continue;
    }
    if (!install_file(to, e.content, error)) {
      log_line(error);
      return 1;
    }
    ++installed;
  }
  log_line("installed " + std::to_string(installed) + " files");

  std::wstring line = L"\"" + (target / exe_name).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                        target.c_str(), &si, &pi)) {
    log_line("cannot start " + narrow(exe_name) + " (Windows error " + std::to_string(::GetLastError()) + ")");
    return 1;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  log_line("started " + narrow(exe_name) + " (pid " + std::to_string(pi.dwProcessId) + ")");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  g_log.open("updater.log", std::ios::app);
  std::map<std::wstring, std::wstring> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  try {
    return run(args);
  } catch (const std::exception& e) {
    log_line(std::string("failed: ") + e.what());
    return 1;
  }
}
