// Values built from small files that are read on every request (the UI's index page,
// settings.json), kept while each file's stamp is unchanged: a hit costs one stat instead of an
// open, reads, a parse and a rebuild. A file that is missing is remembered as missing until it
// appears. Only settled stamps are trusted (see FileStamp::settled), so a file written twice
// within one tick of the file system's clock is never answered from its older version.
// A cache made with a recheck interval trusts a kept value whose file was there and settled for
// that long without a stat (as a web server's open-file cache does); whoever writes the file in
// this process calls clear(), so only edits from outside wait for the next check.
// Any thread may call; builds run outside the lock (two threads may build the same value once).
#pragma once

#include "core/file_stamp.h"
#include "core/thread_annotations.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

namespace kovra {

template <class T>
class StampedCache {
 public:
  using Clock = std::chrono::system_clock;
  using Now = Clock::time_point (*)();  // tests pass their own clock

  explicit StampedCache(size_t max_entries = 64, std::chrono::milliseconds recheck_after = {},
                        Now now = &Clock::now)
      : max_entries_(max_entries), recheck_after_(recheck_after), now_(now) {}

  // The value for `path`: the kept one while the file's stamp is unchanged, otherwise what
  // `build()` returns. `build` returns {value, keep}: keep false for a value that must not be
  // reused (one built from a damaged file, say).
  template <class Build>
  T get(const std::filesystem::path& path, Build&& build) EXCLUDES(mutex_) {
    const Clock::time_point now = now_();
    uint64_t generation = 0;
    {
      MutexLock lock(mutex_);
      generation = generation_;
      if (auto it = entries_.find(path); it != entries_.end() && it->second.stamp) {
        const auto since_check = now - it->second.checked_at;  // negative after a clock change
        if (since_check >= Clock::duration::zero() && since_check < recheck_after_) return it->second.value;
      }
    }
    const std::optional<FileStamp> stamp = file_stamp(path);
    {
      MutexLock lock(mutex_);
      if (auto it = entries_.find(path); it != entries_.end() && it->second.stamp == stamp) {
        it->second.checked_at = now;
        return it->second.value;
      }
    }
    // The stamp is read before the file, so a write meanwhile leaves a stamp that no longer
    // matches and the next call builds again.
    std::pair<T, bool> built = build();
    if (built.second && (!stamp || stamp->settled(now_()))) {
      MutexLock lock(mutex_);
      // a clear() meanwhile may stand for a write after this value was built: not kept then
      if (generation == generation_) {
        if (entries_.size() >= max_entries_ && !entries_.count(path)) entries_.clear();
        entries_.insert_or_assign(path, Entry{stamp, now, built.first});
      }
    }
    return std::move(built.first);
  }

  // Forgets every kept value: for a writer in this process, after its write.
  void clear() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    entries_.clear();
    ++generation_;
  }

 private:
  struct Entry {
    std::optional<FileStamp> stamp;  // nullopt: the file was missing (checked on every call)
    Clock::time_point checked_at;
    T value;
  };
  const size_t max_entries_;
  const std::chrono::milliseconds recheck_after_;
  const Now now_;
  Mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_ GUARDED_BY(mutex_);
  uint64_t generation_ GUARDED_BY(mutex_) = 0;  // counts clear() calls
};

}  // namespace kovra
