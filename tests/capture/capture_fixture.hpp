/*
 * Supports the capture tests: a fake clock whose sleeps only advance virtual time and are logged,
 * a sink that records and parses every progress event and can refuse chosen ones, and a synthetic
 * chat that yields a scrollable long picture and its expected OCR lines. `CaptureFixture` wires a
 * store in a temporary directory, the scripted backend, one shared `FakeClock`, the sink and an
 * orchestrator. Because the sink stamps each event with that same clock's elapsed time, event
 * times are virtual milliseconds since the run's first sleep.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture_orchestrator.hpp"
#include "export/export.hpp"
#include "storage/storage.hpp"
#include "support/scripted_backend.hpp"
#include "support/temp_dir.hpp"

namespace bm::testing {

using std::chrono::milliseconds;

// A clock whose sleeps only advance virtual time. Optionally each sleep also yields a little real
// time, so that other threads get their turn.
class FakeClock : public capture::Clock {
 public:
  static constexpr std::int64_t kWallStart = 1700000000123;  // 2023-11-14T22:13:20.123Z

  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu_);
    // The origin is one hour past the `steady_clock` epoch plus the virtual elapsed time; only
    // differences between readings are meaningful.
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + elapsed_;
  }
  std::int64_t utc_now_ms() override {
    std::lock_guard lock(mu_);
    return kWallStart + elapsed_.count();
  }
  // The sleep is recorded, and the hook and real delay are copied, under the lock. Both then run
  // outside it because `mu_` is not recursive: a hook may call `elapsed()` or `on_sleep`. A hook
  // sees the time already advanced by `d`.
  void sleep_for(milliseconds d) override {
    std::function<void(milliseconds)> hook;
    std::chrono::microseconds real{};
    {
      std::lock_guard lock(mu_);
      elapsed_ += d;
      sleeps_.push_back(d.count());
      hook = hook_;
      real = real_;
    }
    if (hook)
      hook(d);
    if (real.count() > 0)
      std::this_thread::sleep_for(real);
  }

  void on_sleep(std::function<void(milliseconds)> fn) {
    std::lock_guard lock(mu_);
    hook_ = std::move(fn);
  }
  void set_real_sleep(std::chrono::microseconds real) {
    std::lock_guard lock(mu_);
    real_ = real;
  }
  milliseconds elapsed() const {
    std::lock_guard lock(mu_);
    return elapsed_;
  }
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Counts the sleeps of exactly `ms`, e.g. the number of render delays of 100 ms.
  int count_sleeps(std::int64_t ms) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto s : sleeps_)
      n += s == ms;
    return n;
  }

 private:
  mutable std::mutex mu_;
  milliseconds elapsed_{0};
  std::vector<std::int64_t> sleeps_;
  std::function<void(milliseconds)> hook_;
  std::chrono::microseconds real_{0};
};

// One event as the sink received it, with the virtual time it was sent at.
struct SentEvent {
  std::string name;
  std::string payload;
  CaptureProgress progress;
  std::int64_t at_ms = 0;
};

inline CaptureProgress parse_progress(const std::string& payload) {
  // `json::at` throws on a missing key, so a payload lacking any field fails the test at once.
  auto j = nlohmann::json::parse(payload);
  CaptureProgress p;
  p.task_id = j.at("taskId").get<std::int64_t>();
  p.frame_count = j.at("frameCount").get<std::int64_t>();
  p.line_count = j.at("lineCount").get<std::int64_t>();
  p.dedup_count = j.at("dedupCount").get<std::int64_t>();
  p.status = j.at("status").get<std::string>();
  if (!j.at("message").is_null())
    p.message = j.at("message").get<std::string>();
  return p;
}

// Records every event; refuses the ones `refuse` picks with its error text.
class RecordingSink : public capture::EventSink {
 public:
  explicit RecordingSink(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

  // The payload is parsed before locking. The callbacks are copied under the lock and called
  // outside it, so they may call back into the sink or the orchestrator. An event is recorded even
  // when it is refused.
  Status emit(const std::string& event, const std::string& payload) override {
    std::function<std::optional<std::string>(const CaptureProgress&)> refuse;
    std::function<void(const CaptureProgress&)> hook;
    auto p = parse_progress(payload);
    {
      std::lock_guard lock(mu_);
      // `at_ms` is the shared clock's virtual elapsed time, not the payload's.
      events_.push_back(SentEvent{event, payload, p, clock_->elapsed().count()});
      refuse = refuse_;
      hook = hook_;
    }
    if (hook)
      hook(p);
    if (refuse)
      if (auto err = refuse(p))
        return make_error(*err);
    return {};
  }

  void refuse(std::function<std::optional<std::string>(const CaptureProgress&)> fn) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(fn);
  }
  void on_emit(std::function<void(const CaptureProgress&)> fn) {
    std::lock_guard lock(mu_);
    hook_ = std::move(fn);
  }
  std::vector<SentEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<CaptureProgress> progress() const {
    std::lock_guard lock(mu_);
    std::vector<CaptureProgress> out;
    for (const auto& e : events_)
      out.push_back(e.progress);
    return out;
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mu_;
  std::vector<SentEvent> events_;
  std::function<std::optional<std::string>(const CaptureProgress&)> refuse_;
  std::function<void(const CaptureProgress&)> hook_;
};

// Builds an expected progress record in field order, for comparison with `progress()`.
inline CaptureProgress ev(std::int64_t task, std::int64_t frames, std::int64_t lines,
                          std::int64_t dups, const char* status,
                          std::optional<std::string> message = std::nullopt) {
  return CaptureProgress{task, frames, lines, dups, status, std::move(message)};
}

// Greys are deterministic per seed and fall in 150..249: the top byte (0..255) modulo 100, plus
// 150.
inline std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t seed) {
  std::vector<std::uint8_t> g(static_cast<size_t>(width) * height);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : g) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(150 + (x >> 24) % 100);
  }
  return g;
}

// A synthetic chat: rows of 20 px on a noisy paper, one line per row except a row of two
// fragments (sender left, time right), which the row merge joins.
struct Chat {
  static constexpr std::uint32_t kWidth = 160;
  static constexpr std::uint32_t kPitch = 20;
  static constexpr std::uint32_t kView = 100;  // five rows per frame
  std::vector<std::vector<std::pair<std::string, double>>> rows;

  // Twelve rows, 240 px in all. With a 100 px view, positions run 0..140.
  static Chat standard() {
    Chat c;
    c.rows = {
        {{"昨天 18:42", 10}},   {{"Alice", 10}},
        {{"早上好", 10}},       {{"10:01", 100}, {"Bob", 10}},  // recognised right fragment first
        {{"今天有空吗", 10}},   {{"10:05", 10}},
        {{"Alice", 10}},        {{"有空", 10}},
        {{"下午 3:00 见", 10}}, {{"Bob", 10}},
        {{"好", 10}},           {{"再见", 10}}};
    return c;
  }

  std::uint32_t height() const { return static_cast<std::uint32_t>(rows.size()) * kPitch; }

  // The whole chat as one picture. Each fragment gets a box 50 wide and 14 high at y = row × 20 +
  // 3; e.g. row 3's first fragment sits at (100, 63).
  ScriptedBackend::LongPicture picture(std::int64_t position, double pixels_per_unit) const {
    ScriptedBackend::LongPicture p;
    p.width = kWidth;
    p.height = height();
    p.grey = noise(kWidth, height(), 7);
    p.view_height = kView;
    p.pixels_per_unit = pixels_per_unit;
    p.position = position;
    for (size_t i = 0; i < rows.size(); ++i)
      for (const auto& [text, x] : rows[i])
        p.lines.push_back(OcrLine{text, BBox{x, static_cast<double>(i * kPitch + 3), 50, 14}, 0.9});
    return p;
  }

  // The recognised lines of row i as seen from a view whose top is at `position`.
  std::vector<OcrLine> lines_of(size_t i, std::int64_t position) const {
    std::vector<OcrLine> out;
    for (const auto& [text, x] : rows[i])
      out.push_back(
          OcrLine{text,
                  BBox{x, static_cast<double>(static_cast<std::int64_t>(i * kPitch + 3) - position),
                       50, 14},
                  0.9});
    return out;
  }
};

// A store in a temporary directory, the scripted backend, the fake clock and an orchestrator.
class CaptureFixture : public ::testing::Test {
 protected:
  // A fixture constructor cannot use `ASSERT`, so a store that fails to open throws instead.
  CaptureFixture() {
    auto s = storage::Storage::open(dir_.path());
    if (!s.ok())
      throw std::runtime_error(s.error());
    storage_ = *s;
  }

  // A user preset with the given values; yields its id.
  std::int64_t preset(std::int64_t overlap, std::int64_t render_delay, std::int64_t scroll_chunk,
                      std::int64_t max_empty, double confidence = 0.5,
                      std::int64_t row_merge = 10) {
    // The counter gives each preset a distinct name.
    PresetInput in{"测试 " + std::to_string(++presets_),
                   overlap,
                   render_delay,
                   row_merge,
                   confidence,
                   scroll_chunk,
                   max_empty};
    auto p = storage_->save_preset(in);
    if (!p.ok())
      throw std::runtime_error(p.error());
    return p->id;
  }

  CaptureOptions options(std::int64_t preset_id, const std::string& direction,
                         std::optional<std::int64_t> scroll_units = 3) const {
    CaptureOptions o;
    // The region's size equals the chat's width and view, so one capture shows five rows.
    o.region = Region{100, 200, Chat::kWidth, Chat::kView, std::nullopt};
    o.direction = direction;
    o.preset_id = preset_id;
    o.output_basename = "chat";
    o.scroll_units = scroll_units;
    return o;
  }

  Result<capture::RunResult> run(CaptureOptions o) {
    return orch_.run(sink_, *storage_, backend_, std::move(o));
  }

  TaskRecord task(std::int64_t id) {
    auto t = storage_->get_task(id);
    if (!t.ok() || !t->has_value())
      throw std::runtime_error("no task " + std::to_string(id));
    // The result holds an optional: the first dereference is the result, the second is the task.
    return **t;
  }
  std::vector<TaskRecord> tasks() {
    auto t = storage_->list_tasks(100);
    if (!t.ok())
      throw std::runtime_error(t.error());
    return *t;
  }
  std::filesystem::path exports(const std::string& name) const {
    return dir_.path() / "exports" / name;
  }

  TempDir dir_;
  std::shared_ptr<storage::Storage> storage_;
  ScriptedBackend backend_;
  // Members are initialised in declaration order, so `clock_` exists before `sink_` and `orch_`
  // share it.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  RecordingSink sink_{clock_};
  capture::CaptureOrchestrator orch_{clock_};
  int presets_ = 0;
};

}  // namespace bm::testing
