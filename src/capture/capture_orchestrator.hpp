#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/clock.hpp"
#include "capture/event_sink.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "native/native_backend.hpp"
#include "storage/poisonable_mutex.hpp"
#include "storage/storage.hpp"

namespace bm::capture {

inline constexpr const char* kProgressEvent = "capture:progress";

// All shared state of the current or last run; guarded by the orchestrator's mutex.
struct CaptureState {
  std::optional<std::int64_t> task_id;
  std::int64_t frame_count = 0;
  std::int64_t line_count = 0;
  std::int64_t dedup_count = 0;
  bool cancel_requested = false;
  bool paused = false;
  bool running = false;
  bool operator==(const CaptureState&) const = default;
};

// The three result files of a run.
struct ExportPaths {
  std::filesystem::path txt;
  std::filesystem::path markdown;
  std::filesystem::path json;
};

// "exports" under base_dir, joined with the basename, with the extensions txt, md and json (an
// extension the basename has is replaced).
ExportPaths export_paths(const std::filesystem::path& base_dir, const std::string& basename);

// Sends "capture:progress" with the progress record's JSON form to every page window.
Status emit_progress(EventSink& app, const CaptureProgress& progress);

// Outcome of the scroll calibration: an error text when it failed, and the pixels per wheel unit
// to use (40.0 on a failure or when no shift was seen).
struct Calibration {
  std::optional<std::string> error;
  double pixels_per_unit = 40.0;
};

inline constexpr double kFallbackPixelsPerUnit = 40.0;

// The capture direction, read once from the options' text. Only "up" scrolls towards the top and
// gets its TXT reversed; only "down" keeps the JSON frames in capture order; any other text scrolls
// down, keeps the TXT in capture order and reverses the JSON frames.
enum class Direction { up, down, other };
Direction parse_direction(const std::string& text);

// Moves the pointer to the region's centre, captures, scrolls 10 units in the capture direction,
// captures, scrolls 10 more and captures again, and measures the first shift. A second scroll
// that moves nothing means the page ended within the first: the fallback. Then it takes each
// scroll that moved back by the units it was sent. Where one moved less than it was sent (the
// page ended within it), that leaves the view short of the first capture, against the capture
// direction; it is then brought forward by whole units towards it, each step checked against
// the first capture and taken back if it went past it.
// Never fails: errors come back in the result.
Calibration calibrate_scroll_with_fallback(native::NativeBackend& backend, const Region& region,
                                           Direction direction, Clock& clock);

// True when the frame has non-blank lines and every one is below the threshold.
bool is_low_confidence_frame(const std::vector<OcrLine>& lines, double threshold);

// Wheel units per frame from a calibration: floor((height - overlap) / pixels per unit), at
// least 1 and at most storage::kMaxScrollUnits.
std::int64_t scroll_units_for(double region_height, std::int64_t overlap_px,
                              double pixels_per_unit);

// What a finished run (completed or cancelled) gives back.
struct RunResult {
  std::int64_t task_id = 0;
  std::filesystem::path txt_path;
};

// Runs at most one capture at a time. run blocks its (worker) thread for the whole capture; the
// other operations may be called from any thread meanwhile.
class CaptureOrchestrator {
 public:
  explicit CaptureOrchestrator(std::shared_ptr<Clock> clock = system_clock());
  CaptureOrchestrator(const CaptureOrchestrator&) = delete;
  CaptureOrchestrator& operator=(const CaptureOrchestrator&) = delete;

  // One whole capture: start checks, preset, paths, task row, start event, scroll step, frame
  // loop and files. Gives the task id and the TXT path, or the error text.
  Result<RunResult> run(EventSink& app, storage::Storage& storage, native::NativeBackend& backend,
                        CaptureOptions options);

  // Pause or resume the running capture (no effect while idle): the flag, the task row and the
  // event, all under the state lock.
  Status pause(storage::Storage& storage, EventSink& app);
  Status resume(storage::Storage& storage, EventSink& app);

  // The cancel flag; true when the lock is poisoned.
  bool should_cancel();

  // Asks the run to stop and waits up to timeout for it to end; true when no capture runs any
  // more. Uses the real clock.
  bool stop_gracefully(std::chrono::milliseconds timeout);

  // The cancel request of the cancel command: cancel_requested on, paused off, in one step;
  // nothing with a poisoned lock. Never fails and never waits.
  void request_cancel();

  // CaptureState.running; false when the lock is poisoned.
  bool is_running();

  // A copy of the state, or the poisoned-lock text.
  Result<CaptureState> state();

  // Test seam: marks the state lock poisoned, as an internal fault while holding it would.
  void poison_for_testing() { mutex_.poison(); }

 private:
  struct Run;
  struct Reading;
  // `started` holds the run once its task row exists.
  Result<RunResult> run_inner(EventSink& app, storage::Storage& storage,
                              native::NativeBackend& backend, CaptureOptions options,
                              std::optional<Run>& started);
  // Finishes the row "failed" with the error (in the failure note when the store refuses it),
  // puts a partial "up" TXT in order and sends the "failed" event; every result is ignored.
  void fail(Run& r, const std::string& error);
  // The run's row is about to be finished: pause and resume leave it alone from now on.
  void end_of_row();
  Result<RunResult> frame_loop(Run& r);
  // The frame loop's steps. Each gives its error as it came from the call that failed.
  // Holds while paused; false when the loop is to finalise instead of taking a frame.
  bool wait_to_go_on();
  // Reads the region; after a scroll, once the view has come to rest.
  Result<Reading> read_region(Run& r, bool after_scroll);
  // The frame's reading, read once more after the loading wait when it shows a loading row.
  Result<Reading> read_frame(Run& r);
  // True when the frame is the third low-confidence one in a row: the run is paused and the
  // frame dropped.
  Result<bool> auto_pause(Run& r, bool low_confidence);
  // True when the frame is the one unchanged frame too many that ends the loop.
  bool unchanged_stop(Run& r, const std::string& hash);
  Status record_rows(Run& r, Reading& frame);
  Status scroll_and_wait(Run& r);
  Result<RunResult> finalise(Run& r);
  Status set_paused_and_notify(storage::Storage& storage, EventSink& app, bool paused);

  std::shared_ptr<Clock> clock_;
  storage::PoisonableMutex mutex_;
  CaptureState state_;
  std::condition_variable run_finished_;
};

}  // namespace bm::capture
