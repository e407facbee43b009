#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bm::commands {

// A small pool of worker threads for jobs that block for long (a capture run). A worker is
// started when a job arrives and none is idle, up to max_threads; beyond that jobs wait in order.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 8);
  // Runs the jobs still queued, then joins the workers.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void spawn(std::function<void()> job);

 private:
  void work();

  std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace bm::commands
