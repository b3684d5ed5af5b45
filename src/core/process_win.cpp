// The Windows side of core/process.h: CreateProcessW with a command line quoted the way the
// C runtime splits it again, a pipe for standard output, and no handle of ours inherited by
// a detached program.
#include "core/process.h"

#include "core/win32.h"

#include <thread>

namespace kovra::process {

namespace {

// One argument quoted for CommandLineToArgvW and the C runtime: backslashes are literal
// except before a double quote, which they escape.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, win32::widen(a));
  }
  return line;
}

HANDLE open_nul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

int current_pid() { return static_cast<int>(::GetCurrentProcessId()); }

CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandResult result;
  if (argv.empty()) {
    result.error = "empty command";
    return result;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) {
    result.error = win32::last_error_text();
    return result;
  }
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul_in = open_nul(GENERIC_READ), nul_err = open_nul(GENERIC_WRITE);

  // Only the three standard handles are inherited, not every inheritable handle we hold.
  HANDLE inherit[3] = {nul_in, write_end, nul_err};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::string attr_buf(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul_in;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = nul_err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(argv);
  const BOOL created = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &si.StartupInfo, &pi);
  const DWORD create_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(write_end);
  if (nul_in != INVALID_HANDLE_VALUE) ::CloseHandle(nul_in);
  if (nul_err != INVALID_HANDLE_VALUE) ::CloseHandle(nul_err);
  if (!created) {
    ::CloseHandle(read_end);
    result.error = argv[0] + ": " + win32::error_text(create_error);
    return result;
  }
  ::CloseHandle(pi.hThread);
  result.started = true;

  // Poll the pipe: a grandchild that keeps the write end open must not hold us past the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool exited = false;
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;  // closed: all written
    if (available > 0) {
      DWORD n = 0;
      if (!::ReadFile(read_end, buf, available < sizeof buf ? available : sizeof buf, &n, nullptr) || n == 0) break;
      result.output.append(buf, n);
      continue;
    }
    if (exited) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    exited = ::WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0;
  }
  ::CloseHandle(read_end);
  if (result.timed_out) ::TerminateProcess(pi.hProcess, 1);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(pi.hProcess, &code)) result.exit_code = static_cast<int>(code);
  ::CloseHandle(pi.hProcess);
  return result;
}

std::optional<int> spawn_detached(const std::vector<std::string>& argv, std::string* error, const std::string& cwd) {
  if (argv.empty()) {
    if (error) *error = "empty command";
    return std::nullopt;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(argv);
  std::wstring dir = win32::widen(cwd);
  // No handle inherited (listening socket, databases), its own process group, no console of
  // ours: it outlives this process and gets none of its console signals.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    if (error) *error = argv[0] + ": " + win32::last_error_text();
    return std::nullopt;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace kovra::process
