// Values built from small files that are read on every request (the UI's index page,
// settings.json), kept while each file's stamp is unchanged: a hit costs one stat instead of an
// open, reads, a parse and a rebuild. A file that is missing is remembered as missing until it
// appears. Only settled stamps are trusted (see FileStamp::settled), so a file written twice
// within one tick of the file system's clock is never answered from its older version.
// Any thread may call; builds run outside the lock (two threads may build the same value once).
#pragma once

#include "core/file_stamp.h"
#include "core/thread_annotations.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

namespace kovra {

template <class T>
class StampedCache {
 public:
  explicit StampedCache(size_t max_entries = 64) : max_entries_(max_entries) {}

  // The value for `path`: the kept one while the file's stamp is unchanged, otherwise what
  // `build()` returns. `build` returns {value, keep}: keep false for a value that must not be
  // reused (one built from a damaged file, say).
  template <class Build>
  T get(const std::filesystem::path& path, Build&& build) EXCLUDES(mutex_) {
    const std::optional<FileStamp> stamp = file_stamp(path);
    {
      MutexLock lock(mutex_);
      if (auto it = entries_.find(path); it != entries_.end() && it->second.stamp == stamp)
        return it->second.value;
    }
    // The stamp is read before the file, so a write meanwhile leaves a stamp that no longer
    // matches and the next call builds again.
    std::pair<T, bool> built = build();
    if (built.second && (!stamp || stamp->settled(std::chrono::system_clock::now()))) {
      MutexLock lock(mutex_);
      if (entries_.size() >= max_entries_ && !entries_.count(path)) entries_.clear();
      entries_.insert_or_assign(path, Entry{stamp, built.first});
    }
    return std::move(built.first);
  }

  void clear() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::optional<FileStamp> stamp;  // nullopt: the file was missing
    T value;
  };
  const size_t max_entries_;
  Mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace kovra
