#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"
#include "storage/poisonable_mutex.hpp"

namespace bm::storage {

namespace sqlite {
class Connection;
}

// The database file and the export folder inside the data directory.
inline constexpr const char* kDatabaseFile = "brindlemoss.db";
inline constexpr const char* kExportsDir = "exports";

// Current UTC time in whole milliseconds since the Unix epoch.
std::int64_t now_ms();

// Settings as they are stored and returned: direction "up"/"down", counts 0 or positive, a
// trimmed, non-empty capture shortcut.
AppSettings normalize_settings(AppSettings settings);

// The SQLite store of tasks, presets and settings. One connection behind one poisonable mutex;
// every operation holds it for its own statements only, and may be called from any thread.
class Storage {
 public:
  // Creates data_dir/exports, opens (or creates) data_dir/brindlemoss.db, runs the schema and
  // inserts the built-in presets. ("new" is a C++ keyword, hence "open".)
  static Result<std::shared_ptr<Storage>> open(const std::filesystem::path& data_dir);

  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Tasks.
  Result<std::int64_t> create_task(const CaptureOptions& options,
                                   const std::filesystem::path& output_path,
                                   std::int64_t preset_id);
  // Sets the status of a task that is still "running" or "paused"; a finished task keeps its own.
  Status update_task_status(std::int64_t id, std::string_view status);
  Status update_task_progress(std::int64_t id, std::int64_t frame_count, std::int64_t line_count);
  Status finish_task(std::int64_t id, std::string_view status, std::int64_t elapsed_ms,
                     const std::optional<std::string>& error_message);
  Result<std::optional<TaskRecord>> get_task(std::int64_t id);
  Result<std::vector<TaskRecord>> list_tasks(std::int64_t limit);
  // The tasks left "running" or "paused", by ascending id.
  Result<std::vector<TaskRecord>> interrupted_tasks();
  // Finishes every "running" or "paused" task as "failed"; yields how many there were.
  Result<std::size_t> mark_interrupted_tasks();

  // Presets: built-in first, then the user's, each by ascending id.
  Result<Preset> get_preset(std::optional<std::int64_t> preset_id);
  Result<std::vector<Preset>> list_presets();
  Result<Preset> save_preset(const PresetInput& input);

  // Settings, normalised on every read and save.
  Result<AppSettings> get_settings();
  Result<AppSettings> save_settings(const AppSettings& settings);

  // Test seam: marks the store's lock poisoned, as an internal fault inside an operation would.
  void poison_for_testing() { mutex_.poison(); }

 private:
  Storage(std::filesystem::path data_dir, std::unique_ptr<sqlite::Connection> conn);

  std::filesystem::path data_dir_;
  PoisonableMutex mutex_;
  std::unique_ptr<sqlite::Connection> conn_;
};

}  // namespace bm::storage
