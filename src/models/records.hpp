/*
 * Plain value records passed between the core, the native backend and the JSON reader and writer,
 * each compared field by field through a defaulted ==. Region is in points of the display space,
 * while BBox and DisplayInfo::bounds are in pixels. Optional fields may be absent, and the JSON
 * writer writes them as null.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bm {

// A rectangle in points of the global display space, origin top-left.
struct Region {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // The macOS backend sets this to the display's numeric id written as text when it fills
  // DisplayInfo::bounds.
  std::optional<std::string> display_id;
  bool operator==(const Region&) const = default;
};

// A recognised line's box in pixels of the captured image, origin top-left.
struct BBox {
  // The top-left corner and the size. recognize_text fills these by scaling the recognizer's
  // normalized box by the image's width and height.
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const BBox&) const = default;
};

struct OcrLine {
  std::string text;
  BBox bbox;
  // Taken from the recognizer's first candidate for the line.
  double confidence = 0;
  bool operator==(const OcrLine&) const = default;
};

struct DisplayInfo {
  std::string id;
  // Pixels per point, computed as pixels wide divided by the width in points: 2880 / 1440 gives
  // 2.0. It is 1 when the width in points is 0.
  double scale = 1;
  // Each of the four fields is the point value times scale.
  Region bounds;  // in pixels, not points
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

struct PermissionStatus {
  // Both fields hold the kGranted or kDenied words in the macOS backend.
  std::string screen_recording;
  std::string accessibility;
  bool operator==(const PermissionStatus&) const = default;
};

struct NativeDiagnosticCheck {
  std::string name;
  std::string status;  // "ok", "warning" or "error"
  std::string detail;
  bool operator==(const NativeDiagnosticCheck&) const = default;
};

struct NativeDiagnostics {
  std::string platform;
  std::string app_data_dir;
  // Diagnostics sets this to the number of displays listed, and leaves it 0 when that check failed
  // or did not finish.
  std::uint64_t display_count = 0;
  // The macOS backend always gives three checks: permissions, displays and the app data directory,
  // in that order.
  std::vector<NativeDiagnosticCheck> checks;
  bool operator==(const NativeDiagnostics&) const = default;
};

struct CaptureOptions {
  Region region;
  std::string direction;
  std::optional<std::int64_t> preset_id;
  std::optional<std::string> app_label;
  std::optional<std::string> output_basename;
  std::optional<std::int64_t> max_frames;
  std::optional<std::int64_t> scroll_units;
  bool operator==(const CaptureOptions&) const = default;
};

struct CaptureProgress {
  std::int64_t task_id = 0;
  std::int64_t frame_count = 0;
  std::int64_t line_count = 0;
  std::int64_t dedup_count = 0;
  std::string status;
  std::optional<std::string> message;
  bool operator==(const CaptureProgress&) const = default;
};

// PresetInput below holds the same tuning fields, without id and is_builtin.
struct Preset {
  std::int64_t id = 0;
  std::string name;
  std::int64_t overlap_px = 0;
  std::int64_t render_delay_ms = 0;
  std::int64_t row_merge_threshold = 0;
  double confidence_threshold = 0;
  std::int64_t scroll_chunk = 0;
  std::int64_t max_empty_frames = 0;
  bool is_builtin = false;
  bool operator==(const Preset&) const = default;
};

struct PresetInput {
  std::string name;
  std::int64_t overlap_px = 0;
  std::int64_t render_delay_ms = 0;
  std::int64_t row_merge_threshold = 0;
  double confidence_threshold = 0;
  std::int64_t scroll_chunk = 0;
  std::int64_t max_empty_frames = 0;
  bool operator==(const PresetInput&) const = default;
};

struct TaskRecord {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::string status;
  std::optional<std::string> app_label;
  // The capture region stored as whole numbers, where Region holds doubles.
  std::int64_t region_x = 0;
  std::int64_t region_y = 0;
  std::int64_t region_w = 0;
  std::int64_t region_h = 0;
  std::optional<std::string> display_id;
  std::string direction;
  std::int64_t frame_count = 0;
  std::int64_t line_count = 0;
  std::optional<std::int64_t> elapsed_ms;
  std::string output_path;
  std::optional<std::int64_t> preset_id;
  std::optional<std::string> error_message;
  bool operator==(const TaskRecord&) const = default;
};

struct AppSettings {
  // defaults() returns a default-constructed value, so these member initialisers are the defaults:
  // direction "up", zero frame and scroll counts, onboarding not completed and no last region.
  std::string default_direction = "up";
  std::int64_t max_frames = 0;
  std::int64_t scroll_units = 0;
  std::string capture_shortcut = "CommandOrControl+Shift+A";
  bool onboarding_completed = false;
  std::optional<Region> last_region;
  bool operator==(const AppSettings&) const = default;

  static AppSettings defaults() { return AppSettings{}; }
};

// Task status words.
namespace status {
// The words a task's status field takes.
inline constexpr const char* kRunning = "running";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kFailed = "failed";
}  // namespace status

}  // namespace bm
