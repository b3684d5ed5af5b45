/*
 * Ties threads to owning objects: BackgroundThread runs one body in a jthread and logs what it
 * throws, while TaskPool keeps a bounded FIFO that its workers drain under mu_, running each task
 * outside the lock.
 */
#include "core/background.h"

#include "core/log.h"

#include <exception>

namespace kovra {

BackgroundThread::BackgroundThread(std::string name, std::function<void(std::stop_token)> body)
    : thread_([name = std::move(name), body = std::move(body)](std::stop_token token) {
        try {
          body(token);
        } catch (const std::exception& e) {
          log::get("background")->error("[background] {} 异常退出: {}", name, e.what());
        } catch (...) {
          log::get("background")->error("[background] {} 异常退出", name);
        }
      }) {}

BackgroundThread& BackgroundThread::operator=(BackgroundThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

BackgroundThread::~BackgroundThread() { join(); }

void BackgroundThread::join() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // A body that destroys or reassigns its own BackgroundThread would otherwise join itself,
    // which std::thread reports by throwing.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the body ended its own owner: it is returning anyway
    } else {
      thread_.join();
    }
  }
}

TaskPool::TaskPool(std::string name, size_t workers, size_t queue_limit)
    : name_(std::move(name)), queue_limit_(queue_limit) {
  workers_.reserve(workers);
  // Workers start in the constructor body, after mu_, cv_ and queue_ exist, since each worker uses
  // them at once.
  for (size_t i = 0; i < workers; ++i)
    workers_.emplace_back([this](std::stop_token token) { work(token); });
}

TaskPool::~TaskPool() {
  {
    MutexLock lock(mu_);
    // Setting stopping_ under the lock makes try_submit refuse tasks from here on; clearing the
    // queue means waiting tasks never run.
    stopping_ = true;
    queue_.clear();
  }
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

bool TaskPool::try_submit(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

size_t TaskPool::queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void TaskPool::work(std::stop_token token) {
  while (true) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      // The wait ends when work arrives or stop is requested; the check below lets stop win even
      // over a non-empty queue.
      cv_.wait(lock, token, [this]() REQUIRES(mu_) { return !queue_.empty(); });
      if (token.stop_requested() || queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs with mu_ released so others can submit and dequeue meanwhile; a throwing task
    // is logged and the worker takes the next one.
    try {
      task();
    } catch (const std::exception& e) {
      log::get("background")->error("[background] {} 任务异常: {}", name_, e.what());
    } catch (...) {
      log::get("background")->error("[background] {} 任务异常", name_);
    }
  }
}

}  // namespace kovra
