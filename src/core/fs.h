// The one seam between the stores and the operating system's file system. Every store writes,
// renames, creates, locks and lists through file_system(), so that
//  - tests can put a fault-injecting double in its place (tests/support/faulty_fs.h) and check
//    that after a failed write, rename or sync the previous content is intact and no
//    half-written file is visible;
//  - each platform has one implementation file chosen by CMake (fs_posix.cpp; fs_win.cpp for
//    the Windows build), instead of #ifdefs spread through the modules.
// Reads stay on std::filesystem / read_file (core/files.h): a read cannot corrupt anything.
//
// Semantics every implementation keeps:
//  - write_atomic: temporary file in the same directory (named ".<name>.tmp-<pid>-<n>", never
//    listed as user data), flush, sync, rename over the target, then sync the directory so the
//    rename itself survives a crash. On failure the temporary is removed and the target is
//    untouched.
//  - rename_no_replace: fails with `conflict` when the target exists; never replaces it.
//  - create_exclusive: the file appears whole or not at all, and only if the name was free.
//  - remove: a file or empty directory; a name that does not exist is not an error.
//  - lock_file: an exclusive advisory lock held by the returned object until it is destroyed.
//  - open_stream: a file written in pieces (a download), created or truncated; `finish` syncs
//    and closes it. The caller publishes it (a meta file, a rename) only after finish succeeded.
// The installed instance is shared by all threads; implementations are stateless or lock
// internally. Installing another instance (ScopedFileSystem) is for tests, while no other
// thread touches files.
#pragma once

#include "core/status.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

namespace fs = std::filesystem;

// An exclusive lock on a lock file; released when destroyed. Move-only.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return handle_ >= 0; }

 private:
  void release();
  intptr_t handle_ = -1;  // a descriptor (POSIX) or HANDLE (Windows)
};

// A file being written in pieces; closed (without a sync) when destroyed unfinished.
class StreamFile {
 public:
  virtual ~StreamFile() = default;
  virtual Status append(std::string_view bytes) = 0;
  // Syncs the bytes to the disk and closes the file.
  virtual Status finish() = 0;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // `mode` is given to the temporary file at creation (0600 for credentials).
  virtual Status write_atomic(const fs::path& path, std::string_view content, unsigned mode = 0644) = 0;
  virtual Status rename_no_replace(const fs::path& from, const fs::path& to) = 0;
  // Plain rename that replaces the target (moving a whole directory into place, backups).
  virtual Status rename_replace(const fs::path& from, const fs::path& to) = 0;
  virtual Status create_exclusive(const fs::path& path, std::string_view content) = 0;
  virtual Status sync_dir(const fs::path& dir) = 0;
  virtual Status remove(const fs::path& path) = 0;
  virtual Result<FileLock> lock_file(const fs::path& lock_path) = 0;
  virtual Result<std::unique_ptr<StreamFile>> open_stream(const fs::path& path) = 0;
  // Entries of a directory without "." and "..", in no particular order; not_found when the
  // directory does not exist.
  virtual Result<std::vector<DirEntry>> list_dir(const fs::path& dir) = 0;
};

// The installed file system (the platform's own unless a test installed another).
FileSystem& file_system();

// The platform's own implementation.
FileSystem& platform_file_system();

// Installs `fs` for the lifetime of this object, then puts back what was there. Tests only.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// True for the names write_atomic and create_exclusive use for their temporaries
// (".<name>.tmp-<pid>-<n>", ".<name>.new-<pid>-<n>"): never user data, never listed.
bool is_temporary_name(std::string_view name);

}  // namespace kovra
