#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// The most wheel units a frame scrolls, as the settings' field allows.
inline constexpr std::int64_t kMaxScrollUnits = 1000;

// Settings as they are stored and returned: direction "up"/"down", counts 0 or positive (scroll
// units at most kMaxScrollUnits), a trimmed, non-empty capture shortcut.
AppSettings normalize_settings(AppSettings settings);

// How far an "up" run's TXT is from top-to-bottom order, kept beside its task row (the file's
// own format has no room for it). A task without one has its TXT in order.
namespace txt_order {
inline constexpr const char* kBottomUp = "bottom-up";   // rows appended as the run went
inline constexpr const char* kReversing = "reversing";  // being rewritten to `digest`
inline constexpr const char* kInOrder = "in-order";
}  // namespace txt_order

struct TxtOrder {
  std::string state;
  // While reversing: MD5 of the ordered text, so a stop before or after the rename can be told.
  std::optional<std::string> digest;
};

// A finished task whose TXT still waits to be put in order.
struct UnorderedTxt {
  std::int64_t task_id = 0;
  std::string output_path;
};

// A row that could not be read, left out of its list: its id and the read's error text.
struct UnreadableRow {
  std::int64_t id = 0;
  std::string error;
};

// The rows of a list that could be read, and those that could not.
template <class T>
struct Listing {
  std::vector<T> rows;
  std::vector<UnreadableRow> unreadable;
};

// The stored settings, and why the stored row could not be read when it could not (the
// settings are then the defaults).
struct SettingsReading {
  AppSettings settings;
  std::optional<std::string> unreadable;
};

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
  // Sets the status only; any row, any text (the callers keep the transitions).
  Status update_task_status(std::int64_t id, std::string_view status);
  Status update_task_progress(std::int64_t id, std::int64_t frame_count, std::int64_t line_count);
  Status finish_task(std::int64_t id, std::string_view status, std::int64_t elapsed_ms,
                     const std::optional<std::string>& error_message);
  Result<std::optional<TaskRecord>> get_task(std::int64_t id);
  // The newest rows, newest first; a row that cannot be read is left out and named.
  Result<Listing<TaskRecord>> list_tasks_checked(std::int64_t limit);
  Result<std::vector<TaskRecord>> list_tasks(std::int64_t limit);
  // The ids of the tasks left "running" or "paused", ascending.
  Result<std::vector<std::int64_t>> interrupted_task_ids();
  // Finishes every "running" or "paused" task as "failed" with the interruption text, or with
  // what `cause` gives for its id; yields how many there were.
  Result<std::size_t> mark_interrupted_tasks(
      const std::function<std::optional<std::string>(std::int64_t id)>& cause = {});

  // The order of an "up" task's TXT.
  Status set_txt_order(std::int64_t task_id, const TxtOrder& order);
  Result<std::optional<TxtOrder>> get_txt_order(std::int64_t task_id);
  // The newest task whose output path is this text: the one whose rows the file holds.
  Result<std::optional<std::int64_t>> newest_task_writing(std::string_view output_path);
  // Finished tasks whose TXT is not in order yet, each the newest writing its file, by id.
  Result<std::vector<UnorderedTxt>> unordered_txts();

  // Presets: built-in first, then the user's, each by ascending id. Without an id, the first
  // preset that can be read.
  Result<Preset> get_preset(std::optional<std::int64_t> preset_id);
  Result<Listing<Preset>> list_presets_checked();
  Result<std::vector<Preset>> list_presets();
  Result<Preset> save_preset(const PresetInput& input);

  // Settings, normalised on every read and save. A row that is not text reads as the defaults,
  // like one that does not parse; read_settings says why.
  Result<SettingsReading> read_settings();
  Result<AppSettings> get_settings();
  Result<AppSettings> save_settings(const AppSettings& settings);

  // Test seam: marks the store's lock poisoned, as an internal fault inside an operation would.
  void poison_for_testing() { mutex_.poison(); }

 private:
  Storage(std::filesystem::path data_dir, std::unique_ptr<sqlite::Connection> conn);
  // The presets that read and those that do not, in preset order; an empty table gets the
  // built-in presets back first. Under the lock.
  Result<Listing<Preset>> readable_presets();

  std::filesystem::path data_dir_;
  PoisonableMutex mutex_;
  std::unique_ptr<sqlite::Connection> conn_;
};

}  // namespace bm::storage
