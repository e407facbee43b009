#pragma once

// Helpers for the tests of the command layer and the shell: a host that records events, a
// backend that tells the fresh permission check apart, a clock without real waits, and a gate
// that holds a capture worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/clock.hpp"
#include "commands/app_state.hpp"
#include "support/scripted_backend.hpp"

namespace bm::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every event; can be told to refuse them.
class RecordingHost : public commands::Host {
 public:
  explicit RecordingHost(fs::path dir) : dir_(std::move(dir)) {}

  Result<fs::path> app_data_dir() const override {
    if (dir_error_)
      return make_error(*dir_error_);
    return dir_;
  }
  Status emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
    cv_.notify_all();
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until an event's payload holds the given text.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e.second.find(needle) != std::string::npos)
          return true;
      return false;
    });
  }

  std::optional<std::string> dir_error_;

 private:
  fs::path dir_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Tells the fresh permission check apart from the plain one.
class Backend : public ScriptedBackend {
 public:
  Result<PermissionStatus> check_permissions_fresh() override {
    ++fresh_checks;
    return ScriptedBackend::check_permissions();
  }
  std::atomic<int> fresh_checks{0};
};

// Virtual time: waits return at once (after a real millisecond, so polls stay cheap).
class FastClock : public capture::Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  std::int64_t utc_now_ms() override {
    std::lock_guard lock(mu_);
    return 1700000000000 +
           std::chrono::duration_cast<std::chrono::milliseconds>(t_.time_since_epoch()).count();
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point t_{};
};

// A gate that holds the capture worker inside capture_region until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool held() {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }
  bool wait_until_held(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace bm::testing
