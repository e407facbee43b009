#include "models/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "unicode/unicode.hpp"

namespace bm {

void append_json_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string repaired;
  std::string_view s = text;
  if (!unicode::is_valid_utf8(text)) {
    repaired = unicode::utf8_lossy(text);
    s = repaired;
  }
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string format_double(double v) {
  if (!std::isfinite(v))
    return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty())
    return;
  if (!stack_.back().empty)
    out_.push_back(',');
  stack_.back().empty = false;
  if (pretty_)
    newline();
}

void JsonWriter::open(char c) {
  before_value();
  out_.push_back(c);
  stack_.push_back(Level{});
}

void JsonWriter::close(char c) {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty)
    newline();
  out_.push_back(c);
}

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::value(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::value(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonWriter::value(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonWriter::value(double v) {
  before_value();
  out_ += format_double(v);
}

void JsonWriter::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void write_value(JsonWriter& w, const Region& v) {
  w.begin_object();
  w.member("x", v.x);
  w.member("y", v.y);
  w.member("width", v.width);
  w.member("height", v.height);
  w.member("displayId", v.display_id);
  w.end_object();
}

void write_value(JsonWriter& w, const BBox& v) {
  w.begin_object();
  w.member("x", v.x);
  w.member("y", v.y);
  w.member("w", v.w);
  w.member("h", v.h);
  w.end_object();
}

void write_value(JsonWriter& w, const OcrLine& v) {
  w.begin_object();
  w.member("text", v.text);
  w.key("bbox");
  write_value(w, v.bbox);
  w.member("confidence", v.confidence);
  w.end_object();
}

void write_value(JsonWriter& w, const DisplayInfo& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("scale", v.scale);
  w.key("bounds");
  write_value(w, v.bounds);
  w.member("primary", v.primary);
  w.end_object();
}

void write_value(JsonWriter& w, const PermissionStatus& v) {
  w.begin_object();
  w.member("screenRecording", v.screen_recording);
  w.member("accessibility", v.accessibility);
  w.end_object();
}

void write_value(JsonWriter& w, const NativeDiagnosticCheck& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("status", v.status);
  w.member("detail", v.detail);
  w.end_object();
}

void write_value(JsonWriter& w, const NativeDiagnostics& v) {
  w.begin_object();
  w.member("platform", v.platform);
  w.member("appDataDir", v.app_data_dir);
  w.member("displayCount", v.display_count);
  w.key("checks");
  write_value(w, v.checks);
  w.end_object();
}

void write_value(JsonWriter& w, const CaptureOptions& v) {
  w.begin_object();
  w.key("region");
  write_value(w, v.region);
  w.member("direction", v.direction);
  w.member("presetId", v.preset_id);
  w.member("appLabel", v.app_label);
  w.member("outputBasename", v.output_basename);
  w.member("maxFrames", v.max_frames);
  w.member("scrollUnits", v.scroll_units);
  w.end_object();
}

void write_value(JsonWriter& w, const CaptureProgress& v) {
  w.begin_object();
  w.member("taskId", v.task_id);
  w.member("frameCount", v.frame_count);
  w.member("lineCount", v.line_count);
  w.member("dedupCount", v.dedup_count);
  w.member("status", v.status);
  w.member("message", v.message);
  w.end_object();
}

void write_value(JsonWriter& w, const Preset& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("name", v.name);
  w.member("overlapPx", v.overlap_px);
  w.member("renderDelayMs", v.render_delay_ms);
  w.member("rowMergeThreshold", v.row_merge_threshold);
  w.member("confidenceThreshold", v.confidence_threshold);
  w.member("scrollChunk", v.scroll_chunk);
  w.member("maxEmptyFrames", v.max_empty_frames);
  w.member("isBuiltin", v.is_builtin);
  w.end_object();
}

void write_value(JsonWriter& w, const PresetInput& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("overlapPx", v.overlap_px);
  w.member("renderDelayMs", v.render_delay_ms);
  w.member("rowMergeThreshold", v.row_merge_threshold);
  w.member("confidenceThreshold", v.confidence_threshold);
  w.member("scrollChunk", v.scroll_chunk);
  w.member("maxEmptyFrames", v.max_empty_frames);
  w.end_object();
}

void write_value(JsonWriter& w, const TaskRecord& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("createdAt", v.created_at);
  w.member("completedAt", v.completed_at);
  w.member("status", v.status);
  w.member("appLabel", v.app_label);
  w.member("regionX", v.region_x);
  w.member("regionY", v.region_y);
  w.member("regionW", v.region_w);
  w.member("regionH", v.region_h);
  w.member("displayId", v.display_id);
  w.member("direction", v.direction);
  w.member("frameCount", v.frame_count);
  w.member("lineCount", v.line_count);
  w.member("elapsedMs", v.elapsed_ms);
  w.member("outputPath", v.output_path);
  w.member("presetId", v.preset_id);
  w.member("errorMessage", v.error_message);
  w.end_object();
}

void write_value(JsonWriter& w, const AppSettings& v) {
  w.begin_object();
  w.member("defaultDirection", v.default_direction);
  w.member("maxFrames", v.max_frames);
  w.member("scrollUnits", v.scroll_units);
  w.member("captureShortcut", v.capture_shortcut);
  w.member("onboardingCompleted", v.onboarding_completed);
  w.key("lastRegion");
  if (v.last_region) {
    write_value(w, *v.last_region);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace bm
