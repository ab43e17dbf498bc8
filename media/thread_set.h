// Background threads that their owner waits for: the window's workers and
// the preview service's preview threads each keep one set.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pixelfund {

class ThreadSet {
 public:
  ThreadSet() = default;
  // Waits for every thread of the set.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `fn` on a new thread of the set; what it throws is dropped there (a
  // worker reports through the queue). Threads that have ended are collected
  // first. Throws std::system_error when no thread can be started.
  void start(std::function<void()> fn);
  // True while a thread of the set has not ended.
  bool running();
  // Waits for every thread started so far.
  void join();

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace pixelfund
