// The Windows file system. See core/fs.h for the semantics every platform keeps. Where Windows
// differs:
//  - A file another process or thread holds open (a reader that did not share delete access)
//    cannot be renamed over or removed; the rename is retried a few times with short waits,
//    since such readers let go within moments.
//  - Directories cannot be opened for flushing like files; the rename is written through
//    (MOVEFILE_WRITE_THROUGH) instead of syncing the directory afterwards.
//  - All names are passed to the system as UTF-16 (path::c_str()), never through the ANSI
//    code page.
#include "core/fs.h"

#include "core/win32.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace kovra {

namespace {

using win32::last_error_text;

std::wstring temp_name(const fs::path& path, const wchar_t* tag) {
  static std::atomic<unsigned> counter{0};
  return (path.parent_path() / (L"." + path.filename().wstring() + tag + std::to_wstring(::GetCurrentProcessId()) +
                                L"-" + std::to_wstring(counter++)))
      .wstring();
}

bool held_by_another(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// MoveFileExW, retried while another handle holds the target (6 attempts, 0.2 s more each time).
DWORD move_file(const std::wstring& from, const std::wstring& to, DWORD flags) {
  DWORD code = 0;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return 0;
    code = ::GetLastError();
    if (!held_by_another(code) || attempt == 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
  return code;
}

Status write_all(HANDLE h, std::string_view content) {
  while (!content.empty()) {
    const DWORD piece = content.size() > (1u << 30) ? (1u << 30) : DWORD(content.size());
    DWORD written = 0;
    if (!::WriteFile(h, content.data(), piece, &written, nullptr)) return Error::io("write", last_error_text());
    content.remove_prefix(written);
  }
  return {};
}

Status write_new_file(const std::wstring& path, std::string_view content) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::io("open temporary file", last_error_text());
  Status result = write_all(h, content);
  if (result.ok() && !::FlushFileBuffers(h)) result = Error::io("flush", last_error_text());
  ::CloseHandle(h);
  if (!result.ok()) ::DeleteFileW(path.c_str());
  return result;
}

class WindowsStreamFile final : public StreamFile {
 public:
  explicit WindowsStreamFile(HANDLE h) : handle_(h) {}
  ~WindowsStreamFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Status append(std::string_view bytes) override { return write_all(handle_, bytes); }
  Status finish() override {
    HANDLE h = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (!::FlushFileBuffers(h)) {
      Error e = Error::io("flush", last_error_text());
      ::CloseHandle(h);
      return e;
    }
    if (!::CloseHandle(h)) return Error::io("close", last_error_text());
    return {};
  }

 private:
  HANDLE handle_;
};

class WindowsFileSystem final : public FileSystem {
 public:
  // `mode` has no meaning here: files under the user's profile are private to the user by the
  // folder's inherited access list.
  Status write_atomic(const fs::path& path, std::string_view content, unsigned) override {
    const std::wstring tmp = temp_name(path, L".tmp-");
    if (Status s = write_new_file(tmp, content); !s.ok()) return s;
    if (DWORD code = move_file(tmp, path.wstring(), MOVEFILE_REPLACE_EXISTING); code != 0) {
      ::DeleteFileW(tmp.c_str());
      return Error::io("rename", win32::error_text(code));
    }
    return {};
  }

  Status rename_no_replace(const fs::path& from, const fs::path& to) override {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, atomically.
    DWORD code = move_file(from.wstring(), to.wstring(), 0);
    if (code == 0) return {};
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Error::conflict("target exists");
    return Error::io("rename", win32::error_text(code));
  }

  Status rename_replace(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    // MoveFileEx replaces files but not directories: a directory in the way goes first, as
    // rename(2) replaces an empty one.
    if (fs::is_directory(from, ec) && fs::is_directory(to, ec)) ::RemoveDirectoryW(to.c_str());
    DWORD code = move_file(from.wstring(), to.wstring(), MOVEFILE_REPLACE_EXISTING);
    if (code != 0) return Error::io("rename", win32::error_text(code));
    return {};
  }

  Status create_exclusive(const fs::path& path, std::string_view content) override {
    const std::wstring tmp = temp_name(path, L".new-");
    if (Status s = write_new_file(tmp, content); !s.ok()) return s;
    DWORD code = move_file(tmp, path.wstring(), 0);
    if (code != 0) ::DeleteFileW(tmp.c_str());
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Error::conflict("target exists");
    if (code != 0) return Error::io("create", win32::error_text(code));
    return {};
  }

  // Renames are written through; there is no directory handle to flush.
  Status sync_dir(const fs::path&) override { return {}; }

  Status remove(const fs::path& path) override {
    std::error_code ec;
    for (int attempt = 1;; ++attempt) {
      fs::remove(path, ec);
      if (!ec) return {};
      // a reader holding the file: give it a moment, as for renames
      if (attempt == 6 || ec != std::errc::permission_denied) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
    return Error::io("remove", ec.message());
  }

  Result<FileLock> lock_file(const fs::path& lock_path) override {
    HANDLE h = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error::io("open lock file", last_error_text());
    OVERLAPPED whole{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      Error e = Error::io("lock", last_error_text());
      ::CloseHandle(h);
      return e;
    }
    return FileLock(reinterpret_cast<intptr_t>(h));
  }

  Result<std::unique_ptr<StreamFile>> open_stream(const fs::path& path) override {
    // Readers may look at a download in progress; nobody may write beside it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error::io("open", last_error_text());
    return std::unique_ptr<StreamFile>(std::make_unique<WindowsStreamFile>(h));
  }

  Result<std::vector<DirEntry>> list_dir(const fs::path& dir) override {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND || code == ERROR_DIRECTORY)
        return Error::not_found("no such directory");
      return Error::io("open directory", win32::error_text(code));
    }
    std::vector<DirEntry> out;
    do {
      std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      DirEntry entry{win32::narrow(name)};
      entry.is_symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                         win32::reparse_tag_is_link(data.dwReserved0);
      entry.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      out.push_back(std::move(entry));
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return out;
  }
};

}  // namespace

void FileLock::release() {
  if (handle_ >= 0) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED whole{};
    ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(h);
    handle_ = -1;
  }
}

FileSystem& platform_file_system() {
  static WindowsFileSystem instance;
  return instance;
}

}  // namespace kovra
