/*
 * Runs work for the process on threads that are started on demand: queued jobs run one at a time
 * on a worker, and batches of indexed jobs are run by the caller together with helper workers.
 * Everything shared sits under `mutex_`, and `wake_` wakes idle workers. `serve` prefers a queued
 * job to a batch and picks a batch only while not stopping. A batch lives in a `shared_ptr` held
 * by `batches_`, by its caller and by every helper that joined it, so it stays valid for as long
 * as any of them still uses it.
 */
#include "workers/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace bm::workers {

namespace {

// A capture run or two, and the helpers of the frames they read.
constexpr std::size_t kProcessThreads = 16;

// Rethrows the stored exception to read its message; anything that is not a `std::exception` gives
// fixed text.
std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Indices are handed out through the atomic `next` without the mutex, so each index is taken once.
// `done` counts the indices that ended or were skipped, and it reaches `n` exactly once.
struct WorkerPool::Batch {
  const std::function<void(int)>* job = nullptr;
  int n = 0;
  int helpers = 0;
  std::atomic<int> next{0};
  // Guarded by the pool's mutex.
  int joined = 0;
  int done = 0;
  std::exception_ptr error;
  std::condition_variable finished;
};

WorkerPool::WorkerPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    t.join();
}

void WorkerPool::start_workers(std::size_t wanted) {
  // Example: with a cap of 16, 2 idle workers and `wanted` 5, three threads are started. A failed
  // thread start ends the loop early.
  while (idle_ < wanted && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      return;  // no more threads now: the work waits for those there are
    }
    // `serve` decrements this when the worker takes work, so a new thread counts as idle until
    // then.
    ++idle_;  // counted idle until it takes work
  }
}

void WorkerPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Each queued job needs an idle worker of its own.
    start_workers(jobs_.size());
  }
  wake_.notify_one();
}

std::optional<std::string> WorkerPool::run_all(int n, int helpers,
                                               const std::function<void(int)>& job) {
  if (n <= 0)
    return std::nullopt;
  auto batch = std::make_shared<Batch>();
  batch->job = &job;
  batch->n = n;
  // The caller always takes at least one index itself. With `n` = 1, `helpers` becomes 0, so no
  // lock is taken and no worker is woken.
  batch->helpers = std::clamp(helpers, 0, n - 1);
  if (batch->helpers > 0) {
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(batch);
      // Queued jobs are added so that the workers they already need are not counted as this
      // batch's helpers.
      start_workers(static_cast<std::size_t>(batch->helpers) + jobs_.size());
    }
    wake_.notify_all();
  }
  // The caller works on its own batch, so the batch completes even if no worker could be started.
  work_on(*batch);
  std::unique_lock lock(mutex_);
  // The batch is removed before the wait so that no further helper joins it; helpers already in it
  // keep their own `shared_ptr`.
  std::erase(batches_, batch);
  batch->finished.wait(lock, [&] { return batch->done == batch->n; });
  if (batch->error)
    return error_text(batch->error);
  return std::nullopt;
}

void WorkerPool::work_on(Batch& batch) {
  for (int i = batch.next++; i < batch.n; i = batch.next++) {
    std::exception_ptr error;
    try {
      (*batch.job)(i);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    int ended = 1;
    if (error) {
      if (!batch.error)
        batch.error = error;
      // The jobs nobody has taken yet are skipped.
      const int untaken = batch.n - std::min(batch.n, batch.next.exchange(batch.n));
      ended += untaken;
    }
    batch.done += ended;
    if (batch.done == batch.n)
      batch.finished.notify_all();
  }
}

std::shared_ptr<WorkerPool::Batch> WorkerPool::open_batch() const {
  for (const auto& b : batches_) {
    if (b->next < b->n && b->joined < b->helpers)
      return b;
  }
  return nullptr;
}

void WorkerPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Batch> batch;
    // The predicate assigns `batch` as a side effect. Short-circuiting means a batch is looked for
    // only while not stopping and with no jobs queued.
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty() || (batch = open_batch()); });
    --idle_;
    if (batch) {
      ++batch->joined;
      lock.unlock();
      work_on(*batch);
      batch.reset();
    } else if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its own failures; one that escapes must not take the worker down.
      }
      // The callable and its captures are destroyed outside the mutex, before the worker counts as
      // idle again.
      job = nullptr;
    } else {
      return;  // stopping, nothing left
    }
    lock.lock();
    ++idle_;
  }
}

WorkerPool& process_pool() {
  // A function-local static, built on the first call; its destructor joins the workers at exit.
  static WorkerPool pool(kProcessThreads);
  return pool;
}

JobGroup::JobGroup(WorkerPool& pool) : pool_(pool) {}

JobGroup::~JobGroup() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->running == 0; });
}

void JobGroup::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    // The job is counted before the pool can run it, so the destructor's wait cannot miss it.
    ++state_->running;
  }
  // The lambda's copy of `state` keeps the mutex alive while it unlocks, even if the group's
  // destructor returns as soon as `running` reaches zero.
  pool_.spawn([state = state_, job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      // As the pool: a job reports its own failures.
    }
    // The job's captures are released before the count drops, so they are gone by the time the
    // group's destructor returns.
    job = nullptr;
    std::lock_guard lock(state->mutex);
    if (--state->running == 0)
      state->done.notify_all();
  });
}

}  // namespace bm::workers
