#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/result.hpp"

namespace bm::lib {

// One process per data folder: an flock on a lock file in it, held for the process's life, and
// an owner-only socket beside it on which that process hears a later start's request to show
// its main window.
inline constexpr const char* kLockFile = "brindlemoss.lock";
inline constexpr const char* kSocketFile = "brindlemoss.sock";

class InstanceLock {
 public:
  // The lock, or nothing when another process holds it.
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& data_dir);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Asks the process that holds the folder to show its main window; true when it said it did.
bool ask_running_instance_to_show(const std::filesystem::path& data_dir,
                                  std::chrono::milliseconds timeout);

// The listening socket of the process that holds the lock; calls on_show on the UI thread (the
// default main context) for every request from a process of the same user.
class ShowRequests {
 public:
  static Result<std::unique_ptr<ShowRequests>> listen(const std::filesystem::path& data_dir,
                                                      std::function<void()> on_show);
  ~ShowRequests();
  ShowRequests(const ShowRequests&) = delete;
  ShowRequests& operator=(const ShowRequests&) = delete;

  struct Impl;

 private:
  explicit ShowRequests(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a second start prints before it ends.
std::string already_running_message(const std::filesystem::path& data_dir, bool shown);

}  // namespace bm::lib
