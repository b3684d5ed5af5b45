/*
 * Packs POSIX stat results into FileStamp. file_stamp stats a whole path, OpenDir holds a
 * directory descriptor for fstatat on relative names, and list_dir_stamped opens its own
 * descriptor so each entry is stat'ed relative to it. All three convert through stamp_of, so their
 * stamps compare equal for the same file state.
 */
#include "core/file_stamp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kovra {

namespace {

// Far more than any file system's timestamp tick (ext4 and NTFS tick in milliseconds, FAT in
// two seconds).
constexpr int64_t kSettleNs = 3'000'000'000;

// Whole seconds scaled to nanoseconds plus the nanosecond part: tv_sec 2 and tv_nsec 500 give
// 2'000'000'500.
int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.device = uint64_t(st.st_dev);
  s.inode = uint64_t(st.st_ino);
  s.size = uint64_t(st.st_size);
#if defined(__APPLE__)
  // macOS names these fields st_mtimespec and st_ctimespec; other systems use st_mtim and st_ctim.
  s.mtime_ns = ns_of(st.st_mtimespec);
  s.ctime_ns = ns_of(st.st_ctimespec);
#else
  s.mtime_ns = ns_of(st.st_mtim);
  s.ctime_ns = ns_of(st.st_ctim);
#endif
  return s;
}

}  // namespace

double FileStamp::mtime_seconds() const {
  // the same arithmetic as a file_clock time point converted to seconds
  return std::chrono::duration<double>(std::chrono::nanoseconds(mtime_ns)).count();
}

bool FileStamp::settled(std::chrono::system_clock::time_point now) const {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Both times must lie strictly before now minus three seconds: with now at 100 s, an mtime of
  // 96.9 s is settled and one of exactly 97 s is not.
  return mtime_ns < now_ns - kSettleNs && ctime_ns < now_ns - kSettleNs;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

OpenDir::OpenDir(const std::filesystem::path& dir)
    : handle_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

// The source gets -1 so its destructor does not close the descriptor now owned here.
OpenDir::OpenDir(OpenDir&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OpenDir::~OpenDir() {
  if (handle_ >= 0) ::close(int(handle_));
}

std::optional<FileStamp> OpenDir::stamp(const std::string& relative) const {
  struct stat st;
  if (handle_ < 0 || ::fstatat(int(handle_), relative.c_str(), &st, 0) != 0) return std::nullopt;
  return stamp_of(st);
}

Result<std::vector<StampedEntry>> list_dir_stamped(const std::filesystem::path& dir) {
  // Once fdopendir succeeds, the stream owns this descriptor and closedir closes it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error::not_found("no such directory");
    return Error::io("open directory", std::strerror(errno));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return Error::io("open directory", std::strerror(errno));
  }
  std::vector<StampedEntry> out;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    bool link = e->d_type == DT_LNK;
    // Without a d_type, a no-follow stat tells whether the entry is a link; for a non-link that
    // stat already describes the entry, so no second stat is made.
    if (e->d_type == DT_UNKNOWN) {
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      link = S_ISLNK(st.st_mode);
      if (!link) {
        out.push_back({name, false, S_ISDIR(st.st_mode), S_ISREG(st.st_mode), stamp_of(st)});
        continue;
      }
    }
    // This stat follows links, so a link's type and stamp are its target's.
    if (::fstatat(fd, name, &st, 0) != 0) continue;  // vanished, or a dangling link
    out.push_back({name, link, S_ISDIR(st.st_mode), S_ISREG(st.st_mode), stamp_of(st)});
  }
  ::closedir(d);
  return out;
}

}  // namespace kovra
