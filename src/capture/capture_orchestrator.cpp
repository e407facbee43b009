#include "capture/capture_orchestrator.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/failure_note.hpp"
#include "capture/txt_order.hpp"
#include "capture/visible_region.hpp"
#include "export/export.hpp"
#include "models/json_writer.hpp"
#include "text/text.hpp"
#include "unicode/unicode.hpp"

namespace bm::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage::kPoisonedLock;

namespace {

// A file-system failure on an output file, with the file and what the user can do about it;
// a text of the export module that names the file already is passed on as it is.
Error output_file_error(const char* doing, const fs::path& path, const std::string& error) {
  if (error.find(path.string()) != std::string::npos)
    return make_error(error);
  return make_error(std::string(doing) + " " + path.string() + "：" + error + "。请确认文件夹 " +
                    path.parent_path().string() + " 存在且可以写入，然后重新开始采集。");
}

constexpr auto kPausePoll = 150ms;
constexpr auto kLoadingRetryWait = 2000ms;
constexpr auto kChunkWait = 20ms;
constexpr auto kCalibrationSettle = 300ms;
constexpr auto kCalibrationWait = 1300ms;
// A view on a busy machine can take seconds to come to rest after a scroll: the region is
// captured every poll interval, up to this many times (about 3 s), until it shows what is waited
// for, so that no picture is read on its way and the rows it passed lost.
constexpr auto kStillPoll = 125ms;
constexpr int kStillPolls = 24;
constexpr std::int64_t kCalibrationUnits = 10;
constexpr std::int64_t kCalibrationChunk = 5;
// The calibration's two captures show the same content at the found shift when at least this
// many inked rows match (about two lines of text), and most of the overlap's inked rows do. On
// real pages scrolled 1 to 3 notches at least 46 rows matched (at least 88 % of those inked, a
// sticky header taking the rest); pairs scrolled past the region matched at most 20, in the
// thin strip the search's last shifts leave.
constexpr std::uint64_t kMinSharedRows = 32;
constexpr double kMinSharedShare = 0.75;

bool shares_content(const text::PixelOffset& m) {
  return m.matching_rows >= kMinSharedRows &&
         static_cast<double>(m.matching_rows) >=
             kMinSharedShare * static_cast<double>(m.inked_rows);
}
constexpr int kAutoPauseStreak = 3;

constexpr const char* kAlreadyRunning = "已有采集任务正在进行";
constexpr const char* kNeedScreenRecording =
    "开始采集前需要屏幕录制权限。请在系统设置中授权 BrindleMoss，然后回到应用重新检查。";
constexpr const char* kNeedAccessibility =
    "自动滚动需要辅助功能权限。请在系统设置中授权 BrindleMoss，然后回到应用重新检查。";
constexpr const char* kStarted = "采集已开始，请保持目标窗口在前台。";
constexpr const char* kAutoPaused =
    "连续多帧 OCR 置信度偏低。请确认目标窗口没有被遮挡，然后继续采集。";

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::int64_t utc_now_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

std::string name_of(const fs::path& path) {
  return path.filename().native();
}

// "export_" and the UTC time as %Y-%m-%dT%H-%M-%S-%3fZ.
std::string default_basename(std::int64_t utc_ms) {
  std::int64_t secs = utc_ms / 1000;
  std::int64_t ms = utc_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "export_%04d-%02d-%02dT%02d-%02d-%02d-%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// The length of the control character (C0, DEL or C1) that starts at byte i, or 0.
std::size_t control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f)
    return 1;
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
      static_cast<unsigned char>(s[i + 1]) >= 0x80)
    return 2;
  return 0;
}

// A basename that would leave the "exports" directory, or holds a control character (a NUL
// would cut the three names to one).
bool invalid_basename(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return true;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (control_at(name, i))
      return true;
  return false;
}

// The refusal of a basename, its control characters shown as U+FFFD.
Error invalid_basename_error(const std::string& name) {
  std::string shown;
  for (std::size_t i = 0; i < name.size();) {
    if (std::size_t n = control_at(name, i)) {
      shown += "\uFFFD";
      i += n;
    } else {
      shown += name[i++];
    }
  }
  return make_error("输出文件名无效：" + shown);
}

// Whether each of the three file names fits the file system's limit: one that does not would
// fail only when the run writes it at its end.
bool names_fit(const ExportPaths& paths) {
  long limit = ::pathconf(paths.txt.parent_path().c_str(), _PC_NAME_MAX);
  if (limit <= 0)
    limit = NAME_MAX;
  for (const fs::path* p : {&paths.txt, &paths.markdown, &paths.json}) {
    if (p->filename().native().size() > static_cast<std::size_t>(limit))
      return false;
  }
  return true;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

Status move_to_centre(native::NativeBackend& backend, const Region& region) {
  double x = std::round(region.x + region.width * 0.5);
  double y = std::round(region.y + region.height * 0.5);
  return backend.move_mouse(x, y);
}

// Posts units wheel units in chunks of at most chunk, with a pause between two chunks. Stops
// between two chunks when `stop` says so.
Status scroll_in_chunks(native::NativeBackend& backend, Clock& clock, std::int64_t units,
                        std::int64_t chunk, bool positive, const std::function<bool()>& stop = {}) {
  chunk = std::max<std::int64_t>(1, chunk);
  std::int64_t left = units;
  while (left > 0) {
    std::int64_t n = std::min(chunk, left);
    if (auto s = backend.scroll_mouse(positive ? n : -n); !s)
      return s;
    left -= n;
    if (left > 0) {
      clock.sleep_for(kChunkWait);
      if (stop && stop())
        return {};
    }
  }
  return {};
}

// Captures the region every still poll, at most kStillPolls times, until `done` accepts a
// capture or `stop` says so; gives the last capture.
Result<std::vector<std::uint8_t>> capture_until(
    native::NativeBackend& backend, Clock& clock, const Region& region,
    const std::function<bool(const std::vector<std::uint8_t>&)>& done,
    const std::function<bool()>& stop = {}) {
  for (int i = 1;; ++i) {
    auto now = backend.capture_region(region);
    if (!now || done(*now) || i >= kStillPolls || (stop && stop()))
      return now;
    clock.sleep_for(kStillPoll);
  }
}

// Sleeps `total` in slices of at most the pause poll, ending early when `stop` says so.
void wait_unless(Clock& clock, std::chrono::milliseconds total, const std::function<bool()>& stop) {
  while (total > std::chrono::milliseconds::zero()) {
    if (stop())
      return;
    const auto slice = std::min<std::chrono::milliseconds>(total, kPausePoll);
    clock.sleep_for(slice);
    total -= slice;
  }
}

CaptureProgress progress(std::int64_t task_id, std::int64_t frames, std::int64_t lines,
                         std::int64_t dups, const char* status,
                         std::optional<std::string> message = std::nullopt) {
  return CaptureProgress{task_id, frames, lines, dups, status, std::move(message)};
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ExportPaths export_paths(const fs::path& base_dir, const std::string& basename) {
  fs::path base = base_dir / storage::kExportsDir / basename;
  return ExportPaths{fs::path(base).replace_extension("txt"),
                     fs::path(base).replace_extension("md"),
                     fs::path(base).replace_extension("json")};
}

Status emit_progress(EventSink& app, const CaptureProgress& p) {
  return app.emit(kProgressEvent, to_json(p));
}

bool is_low_confidence_frame(const std::vector<OcrLine>& lines, double threshold) {
  bool any = false;
  for (const auto& line : lines) {
    if (unicode::trim_white_space(line.text).empty())
      continue;
    any = true;
    if (!(line.confidence < threshold))
      return false;
  }
  return any;
}

std::int64_t scroll_units_for(double region_height, std::int64_t overlap_px,
                              double pixels_per_unit) {
  double q = std::floor((region_height - static_cast<double>(overlap_px)) / pixels_per_unit);
  if (!(q >= 1))
    return 1;
  if (q >= static_cast<double>(storage::kMaxScrollUnits))
    return storage::kMaxScrollUnits;
  return static_cast<std::int64_t>(q);
}

Direction parse_direction(const std::string& text) {
  if (text == "up")
    return Direction::up;
  if (text == "down")
    return Direction::down;
  return Direction::other;
}

namespace {

// A shift of this many pixels or less between two scrolls of the same units is measuring noise.
constexpr double kShiftTolerance = 1.0;
// Corrections of the way back, each one verified against the first capture.
constexpr int kMaxCorrections = 2;

// The view's shift from one capture to the next along the calibration's scroll: positive in the
// capture direction, negative against it, 0 for identical captures; none when the two share too
// little content to tell.
Result<std::optional<double>> view_shift(const std::vector<std::uint8_t>& from,
                                         const std::vector<std::uint8_t>& to, bool up) {
  auto m = text::measure_pixel_offset(from, to);
  if (!m)
    return make_error(m.error());
  // Unshifted, the captures match at least as well as at the best shift: the view stayed.
  const text::PixelOffset unmoved{0, m->unmoved_matching_rows, m->unmoved_inked_rows};
  if (m->offset == 0 || (shares_content(unmoved) && m->unmoved_matching_rows >= m->matching_rows))
    return std::optional<double>(0.0);
  if (!shares_content(*m))
    return std::optional<double>();
  // Scrolling up brings earlier content in from the top: the content moves down.
  const bool forward = m->content_up != up;
  const auto d = static_cast<double>(m->offset);
  return std::optional<double>(forward ? d : -d);
}

bool moved_nothing(const std::optional<double>& shift) {
  return shift && *shift == 0;
}

// The region once the view is still: two captures in a row alike, identical or the view unshifted
// between them; after the bound, the last capture.
Result<std::vector<std::uint8_t>> capture_still(native::NativeBackend& backend, Clock& clock,
                                                const Region& region,
                                                const std::function<bool()>& stop) {
  std::optional<std::vector<std::uint8_t>> previous;
  auto still = [&](const std::vector<std::uint8_t>& now) {
    bool alike = false;
    if (previous) {
      auto shift = *previous == now ? Result<std::optional<double>>(std::optional<double>(0.0))
                                    : view_shift(*previous, now, false);
      alike = shift && moved_nothing(*shift);
    }
    previous = now;
    return alike;
  };
  return capture_until(backend, clock, region, still, stop);
}

// Brings the view from where `view` shows it to where `first` showed it, by a whole number of
// units at a time, never leaving it further on in the capture direction than `first`: a step
// forward that passes it is taken back. Gives the last capture of the view.
Result<std::vector<std::uint8_t>> correct_towards(native::NativeBackend& backend, Clock& clock,
                                                  const Region& region, bool up,
                                                  const std::vector<std::uint8_t>& first,
                                                  std::vector<std::uint8_t> view,
                                                  double pixels_per_unit) {
  auto scroll_and_capture = [&](std::int64_t units) -> Result<std::vector<std::uint8_t>> {
    if (auto s = scroll_in_chunks(backend, clock, std::llabs(units), kCalibrationChunk,
                                  (units > 0) == up);
        !s)
      return make_error(s.error());
    clock.sleep_for(kCalibrationWait);
    return backend.capture_region(region);
  };
  for (int round = 0; round < kMaxCorrections; ++round) {
    auto off = view_shift(first, view, up);
    if (!off)
      return make_error(off.error());
    if (!*off || **off == 0)
      break;
    const double px = std::abs(**off) / pixels_per_unit;
    if (**off > 0) {
      // Past the first view: back by at least as far, which loses nothing.
      auto v = scroll_and_capture(-static_cast<std::int64_t>(std::ceil(px - 1e-9)));
      if (!v)
        return v;
      view = std::move(*v);
      continue;
    }
    const auto units = static_cast<std::int64_t>(
        std::floor((std::abs(**off) + kShiftTolerance) / pixels_per_unit));
    if (units == 0)
      break;
    auto v = scroll_and_capture(units);
    if (!v)
      return v;
    auto now = view_shift(first, *v, up);
    if (!now)
      return make_error(now.error());
    if (!*now || **now > 0) {
      // The wheel moved further than asked: back to the view before.
      if (auto s = scroll_in_chunks(backend, clock, units, kCalibrationChunk, !up); !s)
        return make_error(s.error());
      clock.sleep_for(kCalibrationWait);
      break;
    }
    view = std::move(*v);
  }
  return view;
}

}  // namespace

Calibration calibrate_scroll_with_fallback(native::NativeBackend& backend, const Region& region,
                                           Direction direction, Clock& clock) {
  auto fail = [](const std::string& e) { return Calibration{e, kFallbackPixelsPerUnit}; };
  if (auto s = move_to_centre(backend, region); !s)
    return fail(s.error());
  clock.sleep_for(kCalibrationSettle);
  auto a = backend.capture_region(region);
  if (!a)
    return fail(a.error());
  const bool up = direction == Direction::up;
  if (auto s = scroll_in_chunks(backend, clock, kCalibrationUnits, kCalibrationChunk, up); !s)
    return fail(s.error());
  clock.sleep_for(kCalibrationWait);
  auto b = backend.capture_region(region);
  // As far again: a view that no longer moves shows that the page ended within the first
  // scroll, whose shift is then only the distance to the end, not the wheel's.
  auto further = scroll_in_chunks(backend, clock, kCalibrationUnits, kCalibrationChunk, up);
  clock.sleep_for(kCalibrationWait);
  auto c = backend.capture_region(region);

  // How far each scroll moved the view; none where the captures share too little to tell, or
  // cannot be read (the error is reported once the view is back).
  std::optional<std::string> unreadable;
  auto shift_of = [&](const std::vector<std::uint8_t>& from, const std::vector<std::uint8_t>& to) {
    auto m = view_shift(from, to, up);
    if (!m) {
      unreadable = unreadable.value_or(m.error());
      return std::optional<double>();
    }
    return *m;
  };
  std::optional<double> first, second;
  if (b)
    first = shift_of(*a, *b);
  if (b && further && c)
    second = shift_of(*b, *c);
  // A second scroll that moved shows that the first moved all its units.
  std::optional<double> step_rate;
  if (first && *first != 0 && second && *second != 0)
    step_rate = std::abs(*first) / static_cast<double>(kCalibrationUnits);

  // Each scroll is taken back by the units it was sent, unless it moved nothing. Where one
  // moved less than it was sent (the page ended within it), that leaves the view short of the
  // first capture against the capture direction, which the correction below takes up.
  std::int64_t back = 0;
  if (!moved_nothing(first))
    back += kCalibrationUnits;
  if (further && !moved_nothing(second))
    back += kCalibrationUnits;
  const bool first_short = first && *first != 0 && moved_nothing(second);
  const bool second_short =
      second && *second != 0 && (!first || std::abs(*second) < std::abs(*first) - kShiftTolerance);
  if (back > 0) {
    if (auto s = scroll_in_chunks(backend, clock, back, kCalibrationChunk, !up); !s)
      return fail(s.error());
    clock.sleep_for(kCalibrationWait);
  }
  if ((first_short || second_short) && back > 0 && c) {
    auto d = backend.capture_region(region);
    if (!d)
      return fail(d.error());
    std::optional<double> rate = step_rate;
    if (!rate) {
      // The way back moved all its units: it came towards content the view had shown.
      auto m = view_shift(*c, *d, up);
      if (!m)
        return fail(m.error());
      if (*m && **m < 0)
        rate = -**m / static_cast<double>(back);
    }
    if (rate) {
      auto v = correct_towards(backend, clock, region, up, *a, std::move(*d), *rate);
      if (!v)
        return fail(v.error());
    }
  }
  // Until the view shows the first picture again. One that cannot come back exactly (a page end,
  // changing content) costs the bound once.
  if (a)
    (void)capture_until(backend, clock, region,
                        [&](const std::vector<std::uint8_t>& now) { return now == *a; });

  if (!b)
    return fail(b.error());
  if (!further)
    return fail(further.error());
  if (!c)
    return fail(c.error());
  if (unreadable)
    return fail(*unreadable);
  // Too few shared rows: the scroll carried the content past the region, and the best shift
  // says nothing about the step.
  if (!step_rate)
    return Calibration{std::nullopt, kFallbackPixelsPerUnit};
  return Calibration{std::nullopt, *step_rate};
}

// Everything one run owns, and the frame loop's counters.
struct CaptureOrchestrator::Run {
  EventSink& app;
  storage::Storage& storage;
  native::NativeBackend& backend;
  CaptureOptions options;
  Direction direction = Direction::other;
  Preset preset;
  ExportPaths paths;
  std::int64_t task_id = 0;
  // The "exports" folder, opened once: a path swapped during the run cannot redirect a write.
  export_::Folder folder{};
  std::chrono::steady_clock::time_point start{};
  text::SeenKeys seen_keys{};
  std::vector<export_::ExportFrame> export_frames{};
  std::int64_t units = 1;

  std::int64_t frame_counter = 0;
  std::int64_t line_count = 0;
  std::int64_t dedup_count = 0;
  std::int32_t low_confidence_streak = 0;
  std::int64_t identical_frame_count = 0;
  std::optional<std::string> previous_frame_hash{};
  // The view was scrolled since the last read: the next one waits until it is still.
  bool scrolled = false;
  // The last image recognised and its lines: the same pixels read the same, so an image that
  // has not changed (the view at its end) is not read again.
  std::vector<std::uint8_t> last_png{};
  std::vector<OcrLine> last_lines{};

  bool up() const { return direction == Direction::up; }
  CaptureProgress counters(const char* status,
                           std::optional<std::string> message = std::nullopt) const {
    return progress(task_id, frame_counter, line_count, dedup_count, status, std::move(message));
  }
};

CaptureOrchestrator::CaptureOrchestrator(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Result<RunResult> CaptureOrchestrator::run(EventSink& app, storage::Storage& storage,
                                           native::NativeBackend& backend, CaptureOptions options) {
  {
    auto guard = mutex_.lock();
    if (!guard)
      return make_error(kPoisonedLock);
    if (state_.running)
      return make_error(kAlreadyRunning);
    state_ = CaptureState{};
    state_.running = true;
  }
  // Back to idle on every path from here, also when an internal fault escapes.
  struct Idle {
    CaptureOrchestrator& o;
    ~Idle() {
      auto guard = o.mutex_.lock();
      if (!guard)
        return;
      o.state_.paused = false;
      o.state_.running = false;
      o.state_.task_id.reset();
      o.run_finished_.notify_all();
    }
  } idle{*this};
  std::optional<Run> started;
  std::string fault;
  try {
    return run_inner(app, storage, backend, std::move(options), started);
  } catch (const std::exception& e) {
    fault = std::string("internal error: ") + e.what();
  } catch (...) {
    fault = "internal error";
  }
  // A fault once the task row exists finishes it like any failure of the run.
  if (started) {
    try {
      fail(*started, fault);
    } catch (...) {
      // The row stays as it is; the next start recovers it.
    }
  }
  return make_error(fault);
}

void CaptureOrchestrator::fail(Run& r, const std::string& error) {
  end_of_row();
  std::int64_t elapsed = elapsed_ms(r.start, clock_->now());
  auto finished = r.storage.finish_task(r.task_id, status::kFailed, elapsed, error);
  if (finished)
    remove_failure_note(r.storage.data_dir(), r.task_id);
  else
    (void)write_failure_note(r.storage.data_dir(), r.task_id, error);
  // The partial TXT that is kept reads top to bottom like a finished one.
  if (r.up())
    (void)order_txt(r.storage, r.task_id, r.paths.txt, &r.folder);
  (void)emit_progress(r.app, progress(r.task_id, 0, 0, 0, status::kFailed, error));
}

void CaptureOrchestrator::end_of_row() {
  auto guard = mutex_.lock();
  if (guard)
    state_.task_id.reset();
}

Result<RunResult> CaptureOrchestrator::run_inner(EventSink& app, storage::Storage& storage,
                                                 native::NativeBackend& backend,
                                                 CaptureOptions options,
                                                 std::optional<Run>& started) {
  auto perms = backend.check_permissions();
  if (!perms)
    return perms.status();
  if (perms->screen_recording != native::kGranted)
    return make_error(kNeedScreenRecording);
  if (perms->accessibility != native::kGranted)
    return make_error(kNeedAccessibility);

  // Only what a display shows is captured, and the wheel goes to a point on a display.
  auto displays = backend.list_displays();
  if (!displays)
    return displays.status();
  auto visible = visible_region(options.region, *displays);
  if (!visible)
    return visible.status();
  options.region = *visible;

  auto preset = storage.get_preset(options.preset_id);
  if (!preset)
    return preset.status();

  std::string basename;
  if (options.output_basename) {
    if (invalid_basename(*options.output_basename))
      return invalid_basename_error(*options.output_basename);
    basename = *options.output_basename;
  } else {
    basename = default_basename(clock_->utc_now_ms());
  }
  if (options.scroll_units && *options.scroll_units > storage::kMaxScrollUnits)
    return make_error("滚动单位超出范围（最多 " + std::to_string(storage::kMaxScrollUnits) +
                      "）：" + std::to_string(*options.scroll_units));
  ExportPaths paths = export_paths(storage.data_dir(), basename);
  if (options.output_basename && !names_fit(paths))
    return invalid_basename_error(*options.output_basename);
  CaptureOptions copy = options;
  copy.preset_id = preset->id;
  const Direction direction = parse_direction(copy.direction);
  // Not while an earlier task's TXT of this name is being put in order.
  export_::Folder folder;
  auto task_id = [&]() -> Result<std::int64_t> {
    TxtGuard guard(paths.txt);
    std::error_code ec;
    fs::create_directories(paths.txt.parent_path(), ec);
    if (ec)
      return output_file_error("无法创建输出文件", paths.txt, ec.message());
    auto opened = export_::Folder::open(paths.txt.parent_path());
    if (!opened)
      return output_file_error("无法创建输出文件", paths.txt, opened.error());
    folder = std::move(*opened);
    if (auto s = export_::ensure_output_path(folder, name_of(paths.txt)); !s)
      return output_file_error("无法创建输出文件", paths.txt, s.error());
    auto id = storage.create_task(copy, paths.txt, preset->id);
    if (!id || direction != Direction::up)
      return id;
    if (auto s = storage.set_txt_order(*id, {storage::txt_order::kBottomUp, std::nullopt}); !s)
      return s;
    return id;
  }();
  if (!task_id)
    return task_id.status();
  (void)reserve_failure_note(storage.data_dir(), *task_id);
  started.emplace(Run{app, storage, backend, std::move(copy), direction, *preset, std::move(paths),
                      *task_id, std::move(folder)});
  Run& r = *started;
  r.start = clock_->now();

  {
    auto guard = mutex_.lock();
    if (!guard)
      return make_error(kPoisonedLock);
    state_.task_id = *task_id;
  }
  if (auto s = emit_progress(app, progress(*task_id, 0, 0, 0, status::kRunning, kStarted)); !s)
    return s;

  r.start = clock_->now();

  if (r.options.scroll_units && *r.options.scroll_units >= 1) {
    r.units = *r.options.scroll_units;
  } else {
    Calibration cal =
        calibrate_scroll_with_fallback(backend, r.options.region, r.direction, *clock_);
    if (cal.error) {
      std::string notice = "滚动校准失败，已使用默认值 " + format_double(kFallbackPixelsPerUnit) +
                           " 像素/单位。" + *cal.error;
      if (auto s = emit_progress(app, progress(r.task_id, 0, 0, 0, status::kRunning, notice)); !s)
        return s;
    }
    r.units = scroll_units_for(r.options.region.height, r.preset.overlap_px, cal.pixels_per_unit);
  }

  auto result = frame_loop(r);
  if (!result)
    fail(r, result.error());
  return result;
}

// One read of the region: the image, its lines and the rows they merge into.
struct CaptureOrchestrator::Reading {
  std::vector<std::uint8_t> png;
  std::vector<OcrLine> lines;
  std::vector<std::string> rows;
  bool low_confidence = false;
};

Result<RunResult> CaptureOrchestrator::frame_loop(Run& r) {
  if (auto s = move_to_centre(r.backend, r.options.region); !s)
    return s;
  for (;;) {
    if (!wait_to_go_on())
      return finalise(r);
    ++r.frame_counter;
    if (r.options.max_frames && *r.options.max_frames > 0 &&
        r.frame_counter > *r.options.max_frames)
      return finalise(r);

    auto frame = read_frame(r);
    if (!frame)
      return frame.status();
    auto paused = auto_pause(r, frame->low_confidence);
    if (!paused)
      return paused.status();
    if (*paused)
      continue;

    auto hash = text::frame_hash(frame->png);
    if (!hash)
      return hash.status();
    if (unchanged_stop(r, *hash))
      return finalise(r);
    if (auto s = record_rows(r, *frame); !s)
      return s;
    if (auto s = scroll_and_wait(r); !s)
      return s;
    r.previous_frame_hash = std::move(*hash);
  }
}

bool CaptureOrchestrator::wait_to_go_on() {
  // A poisoned lock reads as a stop request.
  if (should_cancel())
    return false;
  for (;;) {
    auto guard = mutex_.lock();
    if (!guard || !state_.paused || state_.cancel_requested)
      break;
    guard->unlock();
    clock_->sleep_for(kPausePoll);
  }
  return !should_cancel();
}

Result<CaptureOrchestrator::Reading> CaptureOrchestrator::read_region(Run& r, bool after_scroll) {
  // A cancel ends the wait for a still view within a poll.
  auto png = after_scroll ? capture_still(r.backend, *clock_, r.options.region,
                                          [this] { return should_cancel(); })
                          : r.backend.capture_region(r.options.region);
  if (!png)
    return png.status();
  if (r.last_png.empty() || *png != r.last_png) {
    auto lines = r.backend.recognize_text(*png);
    if (!lines)
      return lines.status();
    r.last_png = *png;
    r.last_lines = std::move(*lines);
  }
  Reading reading{std::move(*png), r.last_lines, {}, false};
  reading.low_confidence = is_low_confidence_frame(reading.lines, r.preset.confidence_threshold);
  reading.rows =
      text::merge_lines_by_bbox(reading.lines, static_cast<double>(r.preset.row_merge_threshold),
                                r.preset.confidence_threshold);
  return reading;
}

Result<CaptureOrchestrator::Reading> CaptureOrchestrator::read_frame(Run& r) {
  auto first = read_region(r, std::exchange(r.scrolled, false));
  if (!first || !text::detect_loading(first->rows))
    return first;
  // One retry, used as it comes; the fingerprint stays the first image's.
  clock_->sleep_for(kLoadingRetryWait);
  auto retry = read_region(r, false);
  if (!retry)
    return retry;
  retry->png = std::move(first->png);
  r.low_confidence_streak = 0;
  return retry;
}

Result<bool> CaptureOrchestrator::auto_pause(Run& r, bool low_confidence) {
  r.low_confidence_streak = low_confidence ? r.low_confidence_streak + 1 : 0;
  if (r.low_confidence_streak < kAutoPauseStreak)
    return false;
  {
    auto guard = mutex_.lock();
    if (!guard)
      return make_error(kPoisonedLock);
    state_.paused = true;
  }
  if (auto s = r.storage.update_task_progress(r.task_id, r.frame_counter, r.line_count); !s)
    return s;
  if (auto s = r.storage.update_task_status(r.task_id, status::kPaused); !s)
    return s;
  if (auto s = emit_progress(r.app, r.counters(status::kPaused, kAutoPaused)); !s)
    return s;
  return true;
}

bool CaptureOrchestrator::unchanged_stop(Run& r, const std::string& hash) {
  if (!r.previous_frame_hash || *r.previous_frame_hash != hash) {
    r.identical_frame_count = 0;
    return false;
  }
  std::int64_t candidate = r.identical_frame_count + 1;
  if (candidate >= r.preset.max_empty_frames)
    return true;
  r.identical_frame_count = candidate;
  return false;
}

Status CaptureOrchestrator::record_rows(Run& r, Reading& frame) {
  auto [new_rows, duplicates] = text::unique_lines(frame.rows, r.seen_keys);
  auto frame_lines = text::filter_ocr_lines_by_text(frame.lines, new_rows);
  // An "up" run is reversed whole at the end: record each frame bottom-up so that its rows
  // come out top to bottom again.
  if (r.up()) {
    std::reverse(new_rows.begin(), new_rows.end());
    std::reverse(frame_lines.begin(), frame_lines.end());
  }
  if (auto s = export_::append_txt(r.folder, name_of(r.paths.txt), new_rows); !s)
    return output_file_error("无法写入输出文件", r.paths.txt, s.error());

  r.line_count += static_cast<std::int64_t>(new_rows.size());
  r.dedup_count += static_cast<std::int64_t>(duplicates);
  {
    auto guard = mutex_.lock();
    if (!guard)
      return make_error(kPoisonedLock);
    state_.frame_count = r.frame_counter;
    state_.line_count = r.line_count;
    state_.dedup_count = r.dedup_count;
  }

  r.export_frames.push_back(
      export_::ExportFrame{r.frame_counter, clock_->utc_now_ms(), std::move(frame_lines)});
  if (auto s = r.storage.update_task_progress(r.task_id, r.frame_counter, r.line_count); !s)
    return s;
  return emit_progress(r.app, r.counters(status::kRunning));
}

Status CaptureOrchestrator::scroll_and_wait(Run& r) {
  // A cancel ends the scroll between two chunks and the render delay within a poll.
  const std::function<bool()> cancelled = [this] { return should_cancel(); };
  if (auto s =
          scroll_in_chunks(r.backend, *clock_, r.units, r.preset.scroll_chunk, r.up(), cancelled);
      !s)
    return s;
  r.scrolled = true;
  wait_unless(*clock_,
              std::chrono::milliseconds(std::max<std::int64_t>(0, r.preset.render_delay_ms)),
              cancelled);
  return {};
}

Result<RunResult> CaptureOrchestrator::finalise(Run& r) {
  if (r.up()) {
    if (auto s = order_txt(r.storage, r.task_id, r.paths.txt, &r.folder); !s)
      return s;
  }
  auto lines = export_::lines_from_txt(r.folder, name_of(r.paths.txt));
  if (!lines)
    return lines.status();
  if (auto s = export_::write_markdown(r.folder, name_of(r.paths.markdown), *lines); !s)
    return s;
  if (r.direction != Direction::down) {
    std::reverse(r.export_frames.begin(), r.export_frames.end());
    for (auto& f : r.export_frames)
      std::reverse(f.lines.begin(), f.lines.end());
  }
  if (auto s = export_::write_json(r.folder, name_of(r.paths.json), r.export_frames); !s)
    return s;

  const char* final_status = should_cancel() ? status::kCancelled : status::kCompleted;
  // From here a pause or resume has no run to act on: it must not turn the row back.
  end_of_row();
  if (auto s = r.storage.finish_task(r.task_id, final_status, elapsed_ms(r.start, clock_->now()),
                                     std::nullopt);
      !s)
    return s;
  remove_failure_note(r.storage.data_dir(), r.task_id);
  if (auto s = emit_progress(r.app, r.counters(final_status)); !s)
    return s;
  return RunResult{r.task_id, r.paths.txt};
}

Status CaptureOrchestrator::set_paused_and_notify(storage::Storage& storage, EventSink& app,
                                                  bool paused) {
  // with_lock turns an escaping fault into an error text and leaves the lock poisoned.
  return storage::with_lock(mutex_, [&]() -> Status {
    if (!state_.running || !state_.task_id)
      return {};
    state_.paused = paused;
    const char* word = paused ? status::kPaused : status::kRunning;
    if (auto s = storage.update_task_status(*state_.task_id, word); !s)
      return s;
    return emit_progress(app, progress(*state_.task_id, state_.frame_count, state_.line_count,
                                       state_.dedup_count, word));
  });
}

Status CaptureOrchestrator::pause(storage::Storage& storage, EventSink& app) {
  return set_paused_and_notify(storage, app, true);
}

Status CaptureOrchestrator::resume(storage::Storage& storage, EventSink& app) {
  return set_paused_and_notify(storage, app, false);
}

bool CaptureOrchestrator::should_cancel() {
  auto guard = mutex_.lock();
  return !guard || state_.cancel_requested;
}

void CaptureOrchestrator::request_cancel() {
  auto guard = mutex_.lock();
  if (!guard)
    return;
  state_.cancel_requested = true;
  state_.paused = false;
}

bool CaptureOrchestrator::is_running() {
  auto guard = mutex_.lock();
  return guard && state_.running;
}

Result<CaptureState> CaptureOrchestrator::state() {
  auto guard = mutex_.lock();
  if (!guard)
    return make_error(kPoisonedLock);
  return state_;
}

bool CaptureOrchestrator::stop_gracefully(std::chrono::milliseconds timeout) {
  {
    auto guard = mutex_.lock();
    if (guard) {
      state_.cancel_requested = true;
      state_.paused = false;
    }
  }
  const auto since = std::chrono::steady_clock::now();
  auto guard = mutex_.lock();
  if (!guard)
    return false;
  while (state_.running) {
    auto left = timeout - (std::chrono::steady_clock::now() - since);
    if (left <= std::chrono::steady_clock::duration::zero())
      return false;
    auto woke = guard->wait_for(run_finished_, left, [this] { return !state_.running; });
    if (!woke)
      return false;
    if (!*woke && state_.running)
      return false;
  }
  return true;
}

}  // namespace bm::capture
