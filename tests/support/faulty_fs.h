// A file system that fails on request, for fault-injection tests of the stores (core/fs.h).
//
// It counts the steps that change the disk (write_atomic, rename_no_replace, rename_replace,
// create_exclusive, sync_dir, remove, lock_file) and fails the Nth one, or every one from the Nth
// on, with an io_failure. A failed step changes nothing the reader sees, as when the disk
// refuses it; a failed write_atomic also leaves a half-written temporary beside the target, as
// a crash in the middle of the write would, so tests see that readers and listings skip it.
// Everything else goes to the platform's file system.
//
// sweep_failures() runs an operation once per step with that step failing, until a run meets
// no injected failure: the test checks after each failing run that the previous content is
// intact. Used by one test thread at a time (install it with ScopedFileSystem).
#pragma once

#include "core/fs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

namespace kovra::test {

// The platform's file system, every call passed through: a test double derives from it and
// overrides only the calls it changes.
class ForwardingFileSystem : public FileSystem {
 public:
  Status write_atomic(const fs::path& p, std::string_view c, unsigned m) override { return real().write_atomic(p, c, m); }
  Status rename_no_replace(const fs::path& a, const fs::path& b) override { return real().rename_no_replace(a, b); }
  Status rename_replace(const fs::path& a, const fs::path& b) override { return real().rename_replace(a, b); }
  Status create_exclusive(const fs::path& p, std::string_view c) override { return real().create_exclusive(p, c); }
  Status sync_dir(const fs::path& d) override { return real().sync_dir(d); }
  Status remove(const fs::path& p) override { return real().remove(p); }
  Result<FileLock> lock_file(const fs::path& p) override { return real().lock_file(p); }
  Result<std::vector<DirEntry>> list_dir(const fs::path& d) override { return real().list_dir(d); }
  Result<std::unique_ptr<StreamFile>> open_stream(const fs::path& p) override { return real().open_stream(p); }

 protected:
  static FileSystem& real() { return platform_file_system(); }
};

class FaultyFileSystem final : public FileSystem {
 public:
  enum class Mode { nth_only, from_nth };

  // Fails step `n` (1-based) of what follows, or every step from `n` on; 0 disarms.
  void fail_at(int n, Mode mode = Mode::nth_only) {
    fail_at_ = n;
    mode_ = mode;
    steps_ = 0;
    injected_ = 0;
  }
  int steps() const { return steps_; }        // counted since fail_at
  int injected() const { return injected_; }  // failures injected since fail_at

  Status write_atomic(const fs::path& path, std::string_view content, unsigned mode) override {
    if (should_fail()) {
      // what a crash mid-write leaves: a temporary holding half the bytes
      std::ofstream(path.parent_path() / ("." + path.filename().string() + ".tmp-1-999"), std::ios::binary)
          << content.substr(0, content.size() / 2);
      return injected_error("write");
    }
    return real().write_atomic(path, content, mode);
  }
  Status rename_no_replace(const fs::path& from, const fs::path& to) override {
    if (should_fail()) return injected_error("rename");
    return real().rename_no_replace(from, to);
  }
  Status rename_replace(const fs::path& from, const fs::path& to) override {
    if (should_fail()) return injected_error("rename");
    return real().rename_replace(from, to);
  }
  Status create_exclusive(const fs::path& path, std::string_view content) override {
    if (should_fail()) return injected_error("create");
    return real().create_exclusive(path, content);
  }
  Status sync_dir(const fs::path& dir) override {
    if (should_fail()) return injected_error("sync directory");
    return real().sync_dir(dir);
  }
  Status remove(const fs::path& path) override {
    if (should_fail()) return injected_error("remove");
    return real().remove(path);
  }
  Result<FileLock> lock_file(const fs::path& lock_path) override {
    if (should_fail()) return injected_error("lock");
    return real().lock_file(lock_path);
  }
  Result<std::unique_ptr<StreamFile>> open_stream(const fs::path& path) override {
    if (should_fail()) return injected_error("open");
    return real().open_stream(path);
  }
  Result<std::vector<DirEntry>> list_dir(const fs::path& dir) override { return real().list_dir(dir); }

 private:
  static FileSystem& real() { return platform_file_system(); }
  bool should_fail() {
    ++steps_;
    bool fail = fail_at_ > 0 && (steps_ == fail_at_ || (mode_ == Mode::from_nth && steps_ > fail_at_));
    if (fail) ++injected_;
    return fail;
  }
  static Error injected_error(const char* step) { return Error::io(step, "injected failure"); }

  int fail_at_ = 0;
  Mode mode_ = Mode::nth_only;
  int steps_ = 0;
  int injected_ = 0;
};

// Runs `operation` with step 1, 2, ... failing (installed in place of the platform's file system)
// and calls `check(n)` after each run in which a failure was injected; stops at the first run
// that meets none (the operation has fewer steps) and returns how many steps failed in turn.
// `reset` restores the starting state before each run. `mode` from_nth makes every step from
// the Nth on fail too (a disk that stays full).
inline int sweep_failures(const std::function<void()>& reset, const std::function<void()>& operation,
                          const std::function<void(int)>& check,
                          FaultyFileSystem::Mode mode = FaultyFileSystem::Mode::nth_only) {
  FaultyFileSystem faulty;
  for (int n = 1; n < 100; ++n) {
    reset();
    {
      ScopedFileSystem installed(faulty);
      faulty.fail_at(n, mode);
      operation();
    }
    if (faulty.injected() == 0) return n - 1;
    check(n);
  }
  ADD_FAILURE() << "the operation did not finish within 100 steps";
  return 100;
}

}  // namespace kovra::test
