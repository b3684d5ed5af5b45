// The platform-neutral part of the file-system seam: which instance is installed, and the names
// of temporaries.
#include "core/fs.h"

#include <atomic>

namespace kovra {

namespace {
std::atomic<FileSystem*> g_installed{nullptr};
}

FileSystem& file_system() {
  FileSystem* fs = g_installed.load(std::memory_order_acquire);
  return fs ? *fs : platform_file_system();
}

ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(g_installed.exchange(&fs)) {}
ScopedFileSystem::~ScopedFileSystem() { g_installed.store(previous_); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  for (std::string_view tag : {".tmp-", ".new-"}) {
    size_t pos = name.rfind(tag);
    if (pos == std::string_view::npos || pos == 0) continue;
    // the tail is "<pid>-<n>": digits and one dash
    std::string_view tail = name.substr(pos + tag.size());
    bool digits = !tail.empty();
    int dashes = 0;
    for (char c : tail) {
      if (c == '-') ++dashes;
      else if (c < '0' || c > '9') digits = false;
    }
    if (digits && dashes == 1 && tail.front() != '-' && tail.back() != '-') return true;
  }
  return false;
}

}  // namespace kovra
