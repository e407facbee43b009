#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "models/result.hpp"

namespace bm::storage {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// A mutex that is marked poisoned when an exception escapes while it is held. The mark is never
// cleared: every later lock() fails with kPoisonedLock.
class PoisonableMutex {
 public:
  // Holds the mutex; poisons it when destroyed by stack unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poison();
      }
    }

    // The held lock, for std::condition_variable waits of one's own.
    std::unique_lock<std::mutex>& native() { return lock_; }

    // Waits on cv; fails with kPoisonedLock when the mutex was poisoned meanwhile.
    template <class Pred>
    Status wait(std::condition_variable& cv, Pred pred) {
      cv.wait(lock_, std::move(pred));
      return check();
    }

    // Waits on cv up to rel; yields pred's final value, or kPoisonedLock.
    template <class Rep, class Period, class Pred>
    Result<bool> wait_for(std::condition_variable& cv,
                          const std::chrono::duration<Rep, Period>& rel, Pred pred) {
      bool ok = cv.wait_for(lock_, rel, std::move(pred));
      if (owner_->poisoned()) {
        return make_error(kPoisonedLock);
      }
      return ok;
    }

    // Releases the mutex early; the guard then does nothing more.
    void unlock() {
      if (lock_.owns_lock()) {
        lock_.unlock();
      }
    }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    Status check() const {
      if (owner_->poisoned()) {
        return make_error(kPoisonedLock);
      }
      return {};
    }

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Takes the mutex; fails with kPoisonedLock (and holds nothing) when it is poisoned.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned()) {
      return make_error(kPoisonedLock);
    }
    return Guard(this, std::move(lock));
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

  // The underlying mutex, for callers that manage the lock themselves.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// Runs body under the mutex. An exception escaping body poisons the mutex and becomes an error
// text, so no exception leaves the caller's interface.
template <class F>
auto with_lock(PoisonableMutex& mutex, F&& body) -> decltype(body()) {
  try {
    auto guard = mutex.lock();
    if (!guard.ok()) {
      return make_error(guard.error());
    }
    return body();
  } catch (const std::exception& e) {
    return make_error(std::string("internal error: ") + e.what());
  } catch (...) {
    return make_error("internal error");
  }
}

}  // namespace bm::storage
