// What the file system says about a file's identity and version, for caches of what was read
// from it: a cache entry is valid while the stamp is unchanged. The stamp holds the device and
// inode (a file replaced by a rename is another file), the size, and the modification and
// status-change times to the nanosecond (the status-change time moves on every write, even one
// that puts the old modification time back). Listings stat each entry relative to the open
// directory, which is far cheaper than a lookup of the whole path per file.
// Stateless; any thread may call. One implementation file per platform.
#pragma once

#include "core/status.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // since the epoch
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;

  // The modification time in seconds since the epoch, as std::filesystem reports it.
  double mtime_seconds() const;
  // True once the file's times lie far enough behind `now` that a later write must move them:
  // file systems keep times in coarse ticks, so a file written again within the tick of the
  // read could keep its stamp. A cache trusts only settled stamps.
  bool settled(std::chrono::system_clock::time_point now) const;
};

// The stamp of the file `path` names, links followed; nullopt when it cannot be stat'ed.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A directory held open to stat paths relative to it: a lookup of a few components instead of
// the whole path from the root, which is most of a stat's cost deep in the data tree. Move-only;
// one thread at a time.
class OpenDir {
 public:
  explicit OpenDir(const std::filesystem::path& dir);
  OpenDir(OpenDir&& other) noexcept;
  OpenDir& operator=(OpenDir&&) = delete;
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  ~OpenDir();
  bool is_open() const { return handle_ >= 0; }
  // The stamp of `relative` ("a/b.md", links followed), or nullopt when it cannot be stat'ed.
  std::optional<FileStamp> stamp(const std::string& relative) const;

 private:
  intptr_t handle_ = -1;  // a descriptor (POSIX); 0 once opened (Windows)
  std::filesystem::path dir_;  // Windows stats by the full path
};

struct StampedEntry {
  std::string name;
  bool is_symlink = false;  // the entry itself is a link (its type and stamp are the target's)
  bool is_dir = false;
  bool is_regular = false;
  FileStamp stamp;
};

// The entries of `dir` without "." and "..", in directory order, each with the type and stamp
// of what it names (links followed). A dangling link or an entry that vanished meanwhile is
// left out. not_found when `dir` is missing or not a directory, io_failure when it cannot be read.
Result<std::vector<StampedEntry>> list_dir_stamped(const std::filesystem::path& dir);

}  // namespace kovra
