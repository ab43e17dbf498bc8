/*
 * Pairs each thread with a done flag that both sides share, so start can join ended threads and
 * running can answer without waiting.
 */
#include "media/thread_set.h"

#include <utility>

namespace pixelfund {

ThreadSet::~ThreadSet() { join(); }

void ThreadSet::start(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if ((*it)->done->load()) {
      (*it)->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto t = std::make_unique<Thread>();
  t->thread = std::thread([fn = std::move(fn), done = t->done] {
    try {
      fn();
    } catch (...) {
    }
    done->store(true);
  });
  threads_.push_back(std::move(t));
}

bool ThreadSet::running() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& t : threads_) {
    if (!t->done->load()) return true;
  }
  return false;
}

void ThreadSet::join() {
  std::vector<std::unique_ptr<Thread>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Joining happens outside the lock, so workers can still call start or running; a thread added
    // after the swap is left to a later join.
    all.swap(threads_);
  }
  for (auto& t : all) t->thread.join();
}

}  // namespace pixelfund
