// Thread-safety annotations: name the mutex that guards each field next to it, and let Clang's
// -Wthread-safety check every access (the CI build runs it; scripts/check-thread-safety). Under
// g++ the macros expand to nothing.
//
//   kovra::Mutex mu_;
//   std::deque<Task> queue_ GUARDED_BY(mu_);
//   void push_locked(Task t) REQUIRES(mu_);     // "lock, then call the _locked function"
//   { MutexLock lock(mu_); push_locked(std::move(t)); }
//
// std::mutex carries no annotations in libstdc++, so guarded state uses kovra::Mutex (a
// std::mutex with them) and MutexLock (a scoped lock that condition_variable_any can wait on).
// Lambdas are checked on their own and do not know what their caller holds: a predicate that
// reads guarded fields under a wait says so with REQUIRES or is marked NO_THREAD_SAFETY_ANALYSIS.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KOVRA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KOVRA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KOVRA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KOVRA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KOVRA_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KOVRA_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KOVRA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KOVRA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KOVRA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KOVRA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KOVRA_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KOVRA_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kovra {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds the mutex for its scope. lock()/unlock() exist for condition_variable_any, which
// releases the lock while it waits and takes it back before returning.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

}  // namespace kovra
