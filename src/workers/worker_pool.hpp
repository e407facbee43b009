#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bm::workers {

// Worker threads for the process: jobs that block for long (a capture run) and batches of short
// jobs that a caller waits for (the lines of a frame). A worker is started when work arrives and
// none is idle, up to max_threads; beyond that jobs wait in order and a batch is left to its
// caller. No exception leaves a worker.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads);
  // Runs the jobs still queued, then joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on a worker. A job reports its own failures: what it throws is dropped.
  void spawn(std::function<void()> job);

  // Runs job(0) .. job(n - 1) on the calling thread and on up to `helpers` workers, and returns
  // once every job taken has ended, so that no worker touches the caller's data afterwards.
  // When a job throws, the jobs not yet taken are skipped and the first error's text returned.
  std::optional<std::string> run_all(int n, int helpers, const std::function<void(int)>& job);

 private:
  struct Batch;

  void start_workers(std::size_t wanted);     // under the mutex
  std::shared_ptr<Batch> open_batch() const;  // under the mutex
  void work_on(Batch& batch);
  void serve();

  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::shared_ptr<Batch>> batches_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's pool, made on first use.
WorkerPool& process_pool();

// Jobs spawned on a pool that are waited for when the group ends.
class JobGroup {
 public:
  explicit JobGroup(WorkerPool& pool);
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  void spawn(std::function<void()> job);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
  };
  WorkerPool& pool_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace bm::workers
