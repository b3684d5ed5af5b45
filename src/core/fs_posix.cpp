// The POSIX file system (Linux, macOS). See core/fs.h for the semantics every platform keeps.
#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kovra {

namespace {

std::string errno_text() { return std::strerror(errno); }

// For "data/a.json", tag ".tmp-", pid 123 and counter 4 this gives "data/.a.json.tmp-123-4"; the
// pid separates processes and the process-wide atomic counter separates threads writing the same
// target.
std::string temp_name(const fs::path& path, const char* tag) {
  static std::atomic<unsigned> counter{0};
  return (path.parent_path() / ("." + path.filename().string() + tag + std::to_string(::getpid()) + "-" +
                                std::to_string(counter++)))
      .string();
}


// write may accept fewer bytes than asked, so it loops until all are out; EINTR is retried.
Status write_all(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io("write", errno_text());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

class PosixStreamFile final : public StreamFile {
 public:
  explicit PosixStreamFile(int fd) : fd_(fd) {}
  // A stream dropped unfinished is closed without a sync.
  ~PosixStreamFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status append(std::string_view bytes) override { return write_all(fd_, bytes); }
  Status finish() override {
    // The descriptor is taken out first, so the destructor never closes it again, whatever happens
    // below.
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
      Error e = Error::io("flush", errno_text());
      ::close(fd);
      return e;
    }
    if (::close(fd) != 0) return Error::io("close", errno_text());
    return {};
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Status write_atomic(const fs::path& path, std::string_view content, unsigned mode) override {
    const std::string tmp = temp_name(path, ".tmp-");
    // O_TRUNC reuses any leftover file of the same name; the mode applies at creation, reduced by
    // the umask.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return Error::io("open temporary file", errno_text());
    Status written = write_all(fd, content);
    // Write, fsync, close in this order; the first error is kept, and a close error is reported
    // only when nothing failed before.
    if (written.ok() && ::fsync(fd) != 0) written = Error::io("flush", errno_text());
    if (::close(fd) != 0 && written.ok()) written = Error::io("flush", errno_text());
    if (!written.ok()) {
      ::unlink(tmp.c_str());
      return written;
    }
    // rename replaces the target atomically, so readers see either the old file or the new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      Status failed = Error::io("rename", errno_text());
      ::unlink(tmp.c_str());
      return failed;
    }
    // The rename is in the directory: sync it, or a crash may bring the old file back.
    return sync_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  }

  Status rename_no_replace(const fs::path& from, const fs::path& to) override {
#ifdef RENAME_NOREPLACE
    // renameat2 refuses an existing target atomically; EINVAL or ENOSYS mean the file system or
    // kernel lacks the flag, so the check-then-rename path below runs.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return Error::conflict("target exists");
    if (errno != EINVAL && errno != ENOSYS) return Error::io("rename", errno_text());
#endif
    // File systems without RENAME_NOREPLACE: check, then rename (a small window remains).
    std::error_code ec;
    // symlink_status, so a dangling link at the target still counts as taken.
    if (fs::exists(fs::symlink_status(to, ec))) return Error::conflict("target exists");
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // a directory appearing meanwhile at the target name: taken, not a disk failure
      if (errno == EEXIST || errno == ENOTEMPTY) return Error::conflict("target exists");
      return Error::io("rename", errno_text());
    }
    return {};
  }

  Status rename_replace(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::io("rename", errno_text());
    return {};
  }

  Status create_exclusive(const fs::path& path, std::string_view content) override {
    const std::string tmp = temp_name(path, ".new-");
    // The content goes through write_atomic, so the temporary is whole and synced before it gets
    // its final name.
    if (Status s = write_atomic(tmp, content, 0644); !s.ok()) return s;
    // link(2) fails with EEXIST instead of replacing, unlike rename(2).
    int rc = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(tmp.c_str());
    if (rc == EEXIST) return Error::conflict("target exists");
    if (rc != 0) return Error::io("create", std::strerror(rc));
    return sync_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  }

  Status sync_dir(const fs::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::io("open directory", errno_text());
    int rc = ::fsync(fd);
    // errno is captured before close can change it.
    std::string err = rc != 0 ? errno_text() : std::string();
    ::close(fd);
    // Some file systems refuse fsync on a directory (EINVAL): nothing more can be done there.
    if (rc != 0 && err != std::strerror(EINVAL)) return Error::io("sync directory", err);
    return {};
  }

  Status remove(const fs::path& path) override {
    std::error_code ec;
    fs::remove(path, ec);
    // fs::remove reports no error for a missing name, so that case returns success; a non-empty
    // directory fails.
    if (ec) return Error::io("remove", ec.message());
    return {};
  }

  Result<FileLock> lock_file(const fs::path& lock_path) override {
    // The lock file is created when missing and never removed; only the lock on it matters.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Error::io("open lock file", errno_text());
    // flock blocks until the lock is granted; an interrupted wait is retried.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      Error e = Error::io("lock", errno_text());
      ::close(fd);
      return e;
    }
    // The descriptor now belongs to the FileLock, which unlocks and closes it.
    return FileLock(fd);
  }

  Result<std::unique_ptr<StreamFile>> open_stream(const fs::path& path) override {
    // An existing file is truncated, so a restarted download begins from empty.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::io("open", errno_text());
    return std::unique_ptr<StreamFile>(std::make_unique<PosixStreamFile>(fd));
  }

  Result<std::vector<DirEntry>> list_dir(const fs::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR) return Error::not_found("no such directory");
      return Error::io("open directory", errno_text());
    }
    std::vector<DirEntry> out;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name)};
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        std::error_code ec;
        // On a stat error both flags stay false and the entry is still listed; links are not
        // followed, so is_dir describes the entry itself.
        auto st = fs::symlink_status(dir / entry.name, ec);
        entry.is_symlink = fs::is_symlink(st);
        entry.is_dir = fs::is_directory(st);
      } else {
        entry.is_symlink = type == DT_LNK;
        entry.is_dir = type == DT_DIR;
      }
      out.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
  }
};

}  // namespace

// Sets -1 after closing, so a second call, from the move assignment or the destructor, does
// nothing.
void FileLock::release() {
  if (handle_ >= 0) {
    int fd = static_cast<int>(handle_);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    handle_ = -1;
  }
}

FileSystem& platform_file_system() {
  // A function-local static is built on the first call, once, even when threads call concurrently.
  static PosixFileSystem instance;
  return instance;
}

}  // namespace kovra
