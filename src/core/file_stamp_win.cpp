/*
 * Builds FileStamps on Windows from an open handle. stat_path takes identity, size and write time
 * from one query and the change time from the basic information; file_stamp, OpenDir::stamp and
 * list_dir_stamped all go through it, so their stamps compare equal. OpenDir holds no real handle:
 * it checks once that the directory exists, then stats each name by its full path.
 */
#include "core/file_stamp.h"

#include "core/win32.h"

#include <chrono>

namespace kovra {

namespace {

// Far more than any file system's timestamp tick (NTFS ticks in milliseconds for most writes,
// FAT in two seconds).
constexpr int64_t kSettleNs = 3'000'000'000;

// 100-ns ticks since 1601 -> nanoseconds since 1970
int64_t unix_ns(int64_t ticks) { return (ticks - 116'444'736'000'000'000LL) * 100; }
// High half shifted up 32 bits, ORed with the low half: high 1, low 5 give 4'294'967'301.
int64_t ticks_of(FILETIME t) { return (int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// The attributes ride along because callers need the directory and device bits that FileStamp has
// no field for.
struct Stat {
  FileStamp stamp;
  DWORD attributes = 0;
};

// What `path` names, links followed: its identity from the open handle, the change time (moves
// on every write, like a status-change time) from its basic information.
std::optional<Stat> stat_path(const std::filesystem::path& path) {
  // Attribute-only access, sharing everything, so the stat neither blocks nor is blocked by
  // writers, renamers or deleters; backup semantics let directories open too, and links are
  // followed.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  // Both queries must succeed; the handle is closed before the check so neither failure path leaks
  // it.
  const bool ok = ::GetFileInformationByHandle(h, &info) &&
                  ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  Stat s;
  // The volume serial number serves as the device and the file index as the inode.
  s.stamp.device = info.dwVolumeSerialNumber;
  s.stamp.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.stamp.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.stamp.mtime_ns = unix_ns(ticks_of(info.ftLastWriteTime));
  // ChangeTime is already a 64-bit tick count, so only the epoch shift applies.
  s.stamp.ctime_ns = unix_ns(basic.ChangeTime.QuadPart);
  s.attributes = info.dwFileAttributes;
  return s;
}

}  // namespace

double FileStamp::mtime_seconds() const {
  return std::chrono::duration<double>(std::chrono::nanoseconds(mtime_ns)).count();
}

bool FileStamp::settled(std::chrono::system_clock::time_point now) const {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return mtime_ns < now_ns - kSettleNs && ctime_ns < now_ns - kSettleNs;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  auto s = stat_path(path);
  if (!s) return std::nullopt;
  return s->stamp;
}

OpenDir::OpenDir(const std::filesystem::path& dir) : dir_(dir) {
  auto s = stat_path(dir);
  // handle_ becomes 0 only for an existing directory; otherwise it stays -1 and stamp returns
  // nullopt, as on POSIX.
  if (s && (s->attributes & FILE_ATTRIBUTE_DIRECTORY)) handle_ = 0;
}

OpenDir::OpenDir(OpenDir&& other) noexcept : handle_(other.handle_), dir_(std::move(other.dir_)) { other.handle_ = -1; }

OpenDir::~OpenDir() = default;

std::optional<FileStamp> OpenDir::stamp(const std::string& relative) const {
  if (handle_ < 0) return std::nullopt;
  // Every call resolves the full path again.
  return file_stamp(dir_ / relative);
}

Result<std::vector<StampedEntry>> list_dir_stamped(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW data;
  // FindExInfoBasic leaves out the short names, which the listing never uses.
  HANDLE find = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // ERROR_DIRECTORY means the path is not a directory, reported as not_found like ENOTDIR.
    if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND || code == ERROR_DIRECTORY)
      return Error::not_found("no such directory");
    return Error::io("open directory", win32::error_text(code));
  }
  std::vector<StampedEntry> out;
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    auto s = stat_path(dir / name);
    if (!s) continue;  // vanished, or a dangling link
    // The find data describes the entry itself; only the symlink reparse tag marks a link, other
    // reparse points do not.
    const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
    const bool is_dir = (s->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Regular here means neither a directory nor a device.
    out.push_back({win32::narrow(name), link, is_dir, !is_dir && !(s->attributes & FILE_ATTRIBUTE_DEVICE), s->stamp});
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return out;
}

}  // namespace kovra
