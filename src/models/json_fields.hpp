/*
 * Describes each record's JSON shape as a compile-time tuple of key and member-pointer pairs, with
 * one JsonFields specialisation per record. JsonRecord accepts any type with such a table, and
 * for_each_field visits its entries in tuple order. The reader turns each entry into a required or
 * optional field by whether the member is a std::optional, as is_optional_v tells. Preset and
 * PresetInput share preset_tuning_fields, so their seven common keys cannot drift apart.
 */
#pragma once

#include <optional>
#include <tuple>

#include "models/records.hpp"

namespace bm {

// One field of a record as JSON sees it: its key and where it lives.
template <class R, class T>
struct JsonField {
  // The key as written in JSON, in camelCase where the member name uses underscores.
  const char* key;
  // T is the member's declared type, so a std::optional<X> member stays visibly optional to
  // is_optional_v.
  T R::*member;
};

// Deduces R and T from the member pointer, so the tables need not spell out types.
template <class R, class T>
constexpr JsonField<R, T> json_field(const char* key, T R::*member) {
  return {key, member};
}

// True only for std::optional specialisations. Such fields may be absent from an object, and a
// null value clears them.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// The fields of each record, in declaration order: the writer writes them in this order, the
// reader looks their keys up in an object and takes them in this order from an array.
template <class R>
struct JsonFields;

// Satisfied by any R whose JsonFields specialisation has a member named all.
template <class R>
concept JsonRecord = requires {
  JsonFields<R>::all;
};

// Calls fn(field) for every field of R, in order.
template <JsonRecord R, class Fn>
constexpr void for_each_field(Fn&& fn) {
  // The comma fold calls fn left to right, so fields are visited in tuple order.
  std::apply([&fn](const auto&... f) { (fn(f), ...); }, JsonFields<R>::all);
}

// Five fields. Array input must therefore be exactly [x, y, width, height, displayId] in that
// order.
template <>
struct JsonFields<Region> {
  static constexpr auto all = std::tuple{
      json_field("x", &Region::x),
      json_field("y", &Region::y),
      json_field("width", &Region::width),
      json_field("height", &Region::height),
      json_field("displayId", &Region::display_id),
  };
};

// Uses the short keys w and h, unlike Region's width and height.
template <>
struct JsonFields<BBox> {
  static constexpr auto all = std::tuple{
      json_field("x", &BBox::x),
      json_field("y", &BBox::y),
      json_field("w", &BBox::w),
      json_field("h", &BBox::h),
  };
};

// bbox is itself a record, nested as an object or array.
template <>
struct JsonFields<OcrLine> {
  static constexpr auto all = std::tuple{
      json_field("text", &OcrLine::text),
      json_field("bbox", &OcrLine::bbox),
      json_field("confidence", &OcrLine::confidence),
  };
};

// bounds is a nested record rather than flattened keys.
template <>
struct JsonFields<DisplayInfo> {
  static constexpr auto all = std::tuple{
      json_field("id", &DisplayInfo::id),
      json_field("scale", &DisplayInfo::scale),
      json_field("bounds", &DisplayInfo::bounds),
      json_field("primary", &DisplayInfo::primary),
  };
};

template <>
struct JsonFields<PermissionStatus> {
  static constexpr auto all = std::tuple{
      json_field("screenRecording", &PermissionStatus::screen_recording),
      json_field("accessibility", &PermissionStatus::accessibility),
  };
};

template <>
struct JsonFields<NativeDiagnosticCheck> {
  static constexpr auto all = std::tuple{
      json_field("name", &NativeDiagnosticCheck::name),
      json_field("status", &NativeDiagnosticCheck::status),
      json_field("detail", &NativeDiagnosticCheck::detail),
  };
};

// checks holds a sequence of NativeDiagnosticCheck records.
template <>
struct JsonFields<NativeDiagnostics> {
  static constexpr auto all = std::tuple{
      json_field("platform", &NativeDiagnostics::platform),
      json_field("appDataDir", &NativeDiagnostics::app_data_dir),
      json_field("displayCount", &NativeDiagnostics::display_count),
      json_field("checks", &NativeDiagnostics::checks),
  };
};

// region is a nested Region. The reader accepts it as either an object or a five-element array.
template <>
struct JsonFields<CaptureOptions> {
  static constexpr auto all = std::tuple{
      json_field("region", &CaptureOptions::region),
      json_field("direction", &CaptureOptions::direction),
      json_field("presetId", &CaptureOptions::preset_id),
      json_field("appLabel", &CaptureOptions::app_label),
      json_field("outputBasename", &CaptureOptions::output_basename),
      json_field("maxFrames", &CaptureOptions::max_frames),
      json_field("scrollUnits", &CaptureOptions::scroll_units),
  };
};

// Seven keys in this order; it has no reader in this code.
template <>
struct JsonFields<CaptureProgress> {
  static constexpr auto all = std::tuple{
      json_field("taskId", &CaptureProgress::task_id),
      json_field("frameCount", &CaptureProgress::frame_count),
      json_field("lineCount", &CaptureProgress::line_count),
      json_field("dedupCount", &CaptureProgress::dedup_count),
      json_field("status", &CaptureProgress::status),
      json_field("message", &CaptureProgress::message),
  };
};

// The tuning a preset and the input that creates one share.
template <class R>
constexpr auto preset_tuning_fields() {
  // A function template rather than a table, so the member pointers belong to whichever R is
  // passed. R must have all seven members.
  return std::tuple{
      json_field("name", &R::name),
      json_field("overlapPx", &R::overlap_px),
      json_field("renderDelayMs", &R::render_delay_ms),
      json_field("rowMergeThreshold", &R::row_merge_threshold),
      json_field("confidenceThreshold", &R::confidence_threshold),
      json_field("scrollChunk", &R::scroll_chunk),
      json_field("maxEmptyFrames", &R::max_empty_frames),
  };
}

// tuple_cat builds nine fields: id at index 0, the seven tuning fields, then isBuiltin at index 8.
// That is also the required array layout.
template <>
struct JsonFields<Preset> {
  static constexpr auto all =
      std::tuple_cat(std::tuple{json_field("id", &Preset::id)}, preset_tuning_fields<Preset>(),
                     std::tuple{json_field("isBuiltin", &Preset::is_builtin)});
};

template <>
struct JsonFields<PresetInput> {
  // Only the seven tuning fields, with no id or isBuiltin.
  static constexpr auto all = preset_tuning_fields<PresetInput>();
};

// The region is flattened into regionX, regionY, regionW and regionH instead of being nested,
// unlike CaptureOptions.
template <>
struct JsonFields<TaskRecord> {
  static constexpr auto all = std::tuple{
      json_field("id", &TaskRecord::id),
      json_field("createdAt", &TaskRecord::created_at),
      json_field("completedAt", &TaskRecord::completed_at),
      json_field("status", &TaskRecord::status),
      json_field("appLabel", &TaskRecord::app_label),
      json_field("regionX", &TaskRecord::region_x),
      json_field("regionY", &TaskRecord::region_y),
      json_field("regionW", &TaskRecord::region_w),
      json_field("regionH", &TaskRecord::region_h),
      json_field("displayId", &TaskRecord::display_id),
      json_field("direction", &TaskRecord::direction),
      json_field("frameCount", &TaskRecord::frame_count),
      json_field("lineCount", &TaskRecord::line_count),
      json_field("elapsedMs", &TaskRecord::elapsed_ms),
      json_field("outputPath", &TaskRecord::output_path),
      json_field("presetId", &TaskRecord::preset_id),
      json_field("errorMessage", &TaskRecord::error_message),
  };
};

// lastRegion is a nested Region. If its member is optional, it may be null or absent.
template <>
struct JsonFields<AppSettings> {
  static constexpr auto all = std::tuple{
      json_field("defaultDirection", &AppSettings::default_direction),
      json_field("maxFrames", &AppSettings::max_frames),
      json_field("scrollUnits", &AppSettings::scroll_units),
      json_field("captureShortcut", &AppSettings::capture_shortcut),
      json_field("onboardingCompleted", &AppSettings::onboarding_completed),
      json_field("lastRegion", &AppSettings::last_region),
  };
};

}  // namespace bm
