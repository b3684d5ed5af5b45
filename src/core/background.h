// Background work owned by someone: every thread the server starts belongs to an object with a
// stop request and a joining destructor, so that nothing runs on after its owner is gone and a
// test can start and stop the whole application in one process.
//
//  - BackgroundThread: one thread running a body that receives a std::stop_token. Sleep through
//    sleep_for(token, d), which returns at once when stop is requested. The destructor requests
//    stop and joins. The body must catch what it throws; an escaping exception is logged and
//    ends the thread (it never terminates the process).
//  - TaskPool: a fixed number of workers over one bounded queue. try_submit() never blocks: a
//    full queue refuses the task (the caller logs and drops it). The destructor stops taking
//    tasks, lets running tasks finish, drops queued ones and joins.
// Both are used from the thread that owns them; try_submit may be called from any thread.
#pragma once

#include "core/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kovra {

// Sleeps for `d` or until stop is requested on `token`. Returns false when stop was requested.
template <class Rep, class Period>
bool sleep_for(std::stop_token token, std::chrono::duration<Rep, Period> d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

class BackgroundThread {
 public:
  BackgroundThread() = default;
  // `name` is for the log line when the body throws.
  BackgroundThread(std::string name, std::function<void(std::stop_token)> body);
  BackgroundThread(BackgroundThread&&) noexcept = default;
  BackgroundThread& operator=(BackgroundThread&& other) noexcept;
  ~BackgroundThread();  // request_stop(), then join

  void request_stop() { thread_.request_stop(); }
  bool running() const { return thread_.joinable(); }
  void join();

 private:
  std::jthread thread_;
};

class TaskPool {
 public:
  TaskPool(std::string name, size_t workers, size_t queue_limit);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; false when the queue is full or the pool is stopping.
  bool try_submit(std::function<void()> task);
  size_t queued() const;

 private:
  void work(std::stop_token token);

  std::string name_;
  size_t queue_limit_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> workers_;
};

}  // namespace kovra
