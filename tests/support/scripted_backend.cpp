/*
 * Implements a test backend that stands in for screen capture, text recognition and pointer input.
 * Each member operation takes mu_ while it touches shared state and appends its name to calls_;
 * hooks are copied out under the lock and called after it is released. capture_region chooses its
 * image in a fixed order: a capture hook if set, else a cut of the long picture at its scroll
 * position, else the queue of pushed frames. recognize_text looks the exact image bytes up in
 * lines_, which push_frame, set_lines and cut_picture fill. scroll_mouse moves the long picture's
 * position, so scrolling and capturing together simulate a scrolling page.
 */
#include "support/scripted_backend.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "image/png.hpp"

namespace bm::testing {

void ScriptedBackend::push_frame(Frame frame) {
  std::lock_guard lock(mu_);
  // Lines are keyed by the exact PNG bytes, so frames with identical bytes share whichever lines
  // were stored last.
  lines_[frame.png] = frame.lines;
  frames_.push_back(std::move(frame));
}

void ScriptedBackend::set_long_picture(LongPicture picture) {
  std::lock_guard lock(mu_);
  picture_ = std::move(picture);
}

std::int64_t ScriptedBackend::picture_position() const {
  std::lock_guard lock(mu_);
  // 0 when no long picture is set.
  return picture_ ? picture_->position : 0;
}

void ScriptedBackend::before_capture(std::function<void(int)> fn) {
  std::lock_guard lock(mu_);
  before_capture_fn_ = std::move(fn);
}

// Called with mu_ held.
std::vector<std::uint8_t> ScriptedBackend::cut_picture() {
  // The caller has checked that picture_ is set. The view is rows position up to position +
  // view_height of the grey buffer: width 50, position 10 and view_height 40 copy bytes 500
  // through 2499.
  const LongPicture& p = *picture_;
  auto top = static_cast<size_t>(p.position);
  auto first = p.grey.begin() + static_cast<std::ptrdiff_t>(top * p.width);
  std::vector<std::uint8_t> view(first,
                                 first + static_cast<std::ptrdiff_t>(p.view_height * p.width));
  auto png = grey_png(p.width, p.view_height, view);
  std::vector<OcrLine> lines;
  const double lo = static_cast<double>(p.position);
  const double hi = lo + p.view_height;
  for (const auto& line : p.lines) {
    // Only lines wholly inside the view are kept: with position 10 and view_height 40, a box at y
    // 45 with h 6 ends at 51 and is dropped, while y 12 with h 6 becomes y 2.
    if (line.bbox.y >= lo && line.bbox.y + line.bbox.h <= hi) {
      OcrLine moved = line;
      moved.bbox.y -= lo;
      lines.push_back(std::move(moved));
    }
  }
  // Registering the cut's bytes lets a later recognize_text on this exact image return these
  // lines.
  lines_[png] = std::move(lines);
  return png;
}

void ScriptedBackend::set_lines(const std::vector<std::uint8_t>& png, std::vector<OcrLine> lines) {
  std::lock_guard lock(mu_);
  lines_[png] = std::move(lines);
}

void ScriptedBackend::set_permissions(PermissionStatus status) {
  std::lock_guard lock(mu_);
  permissions_ = std::move(status);
}

void ScriptedBackend::set_displays(std::vector<DisplayInfo> displays) {
  std::lock_guard lock(mu_);
  displays_ = std::move(displays);
}

void ScriptedBackend::on_capture(
    std::function<Result<std::vector<std::uint8_t>>(const Region&)> fn) {
  std::lock_guard lock(mu_);
  capture_fn_ = std::move(fn);
}

void ScriptedBackend::on_recognize(
    std::function<Result<std::vector<OcrLine>>(const std::vector<std::uint8_t>&)> fn) {
  std::lock_guard lock(mu_);
  recognize_fn_ = std::move(fn);
}

void ScriptedBackend::on_scroll(std::function<Status(std::int64_t)> fn) {
  std::lock_guard lock(mu_);
  scroll_fn_ = std::move(fn);
}

void ScriptedBackend::on_move(std::function<Status(double, double)> fn) {
  std::lock_guard lock(mu_);
  move_fn_ = std::move(fn);
}

std::vector<std::string> ScriptedBackend::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::pair<double, double>> ScriptedBackend::moves() const {
  std::lock_guard lock(mu_);
  return moves_;
}

std::vector<std::int64_t> ScriptedBackend::scrolls() const {
  std::lock_guard lock(mu_);
  return scrolls_;
}

int ScriptedBackend::count(const std::string& operation) const {
  std::lock_guard lock(mu_);
  // Counts exact name matches in the recorded calls.
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), operation));
}

// Called only with mu_ held by the caller; it takes no lock itself.
void ScriptedBackend::record(const std::string& op) {
  calls_.push_back(op);
}

nlohmann::json ScriptedBackend::ping() {
  std::lock_guard lock(mu_);
  record("ping");
  return nlohmann::json{{"platform", "scripted"}, {"version", "test"}};
}

Result<PermissionStatus> ScriptedBackend::check_permissions() {
  std::lock_guard lock(mu_);
  record("check_permissions");
  return permissions_;
}

Result<nlohmann::json> ScriptedBackend::request_permission(const std::string& kind) {
  std::lock_guard lock(mu_);
  record("request_permission");
  // True only for the two known kinds, and only when that permission is granted; any other kind
  // gives false.
  bool granted =
      (kind == native::kScreenRecording && permissions_.screen_recording == native::kGranted) ||
      (kind == native::kAccessibility && permissions_.accessibility == native::kGranted);
  return nlohmann::json{{"granted", granted}};
}

NativeDiagnostics ScriptedBackend::diagnostics(const std::filesystem::path& app_data_dir) {
  std::lock_guard lock(mu_);
  record("diagnostics");
  NativeDiagnostics d;
  d.platform = "scripted";
  d.app_data_dir = app_data_dir.string();
  d.display_count = displays_.size();
  return d;
}

Result<std::vector<DisplayInfo>> ScriptedBackend::list_displays() {
  std::lock_guard lock(mu_);
  record("list_displays");
  return displays_;
}

Result<std::vector<std::uint8_t>> ScriptedBackend::capture_region(const Region& region) {
  // The hook and the call number are read under the lock, but the hook runs after the lock is
  // released, so it can call back into the backend without blocking on the non-recursive
  // std::mutex. call_no is 1 on the first capture.
  std::function<void(int)> before;
  int call_no = 0;
  {
    std::lock_guard lock(mu_);
    before = before_capture_fn_;
    call_no = ++capture_calls_;
  }
  if (before)
    before(call_no);
  std::function<Result<std::vector<std::uint8_t>>(const Region&)> fn;
  {
    std::lock_guard lock(mu_);
    // Recorded only after the hook has run, so calls() lists capture_region after anything the
    // hook itself called.
    record("capture_region");
    fn = capture_fn_;
    // A capture hook wins over the long picture, and the long picture wins over queued frames.
    if (!fn && picture_)
      return cut_picture();
    if (!fn) {
      // Each capture takes the next queued frame; once the queue is empty, last_png_ still holds
      // the last one served, so it repeats.
      if (!frames_.empty()) {
        last_png_ = frames_.front().png;
        frames_.pop_front();
      }
      // Until a frame has been queued and served, a capture fails with a fixed error text.
      if (last_png_.empty())
        return make_error("没有可用的测试画面");
      return last_png_;
    }
  }
  // Only the hook sees the region; the picture and frame paths ignore it.
  return fn(region);
}

Result<std::vector<OcrLine>> ScriptedBackend::recognize_text(
    const std::vector<std::uint8_t>& image) {
  std::function<Result<std::vector<OcrLine>>(const std::vector<std::uint8_t>&)> fn;
  {
    std::lock_guard lock(mu_);
    record("recognize_text");
    fn = recognize_fn_;
    if (!fn) {
      auto it = lines_.find(image);
      // Unknown bytes give an empty line list, not an error.
      if (it == lines_.end())
        return std::vector<OcrLine>{};
      return it->second;
    }
  }
  return fn(image);
}

Status ScriptedBackend::move_mouse(double x, double y) {
  std::function<Status(double, double)> fn;
  {
    std::lock_guard lock(mu_);
    record("move_mouse");
    // The move is recorded before the hook runs, whatever the hook returns.
    moves_.emplace_back(x, y);
    fn = move_fn_;
  }
  return fn ? fn(x, y) : Status{};
}

Status ScriptedBackend::scroll_mouse(std::int64_t delta) {
  std::function<Status(std::int64_t)> fn;
  {
    std::lock_guard lock(mu_);
    record("scroll_mouse");
    // A zero delta is recorded in calls_ but not in scrolls_.
    if (delta != 0)
      scrolls_.push_back(delta);
    fn = scroll_fn_;
    if (picture_) {
      // A positive delta moves the view towards the top: position 100, delta 3 and 10 pixels per
      // unit give 70. The result is held between 0 and height - view_height, or at 0 when the
      // picture is shorter than the view.
      auto moved = picture_->position -
                   static_cast<std::int64_t>(
                       std::llround(static_cast<double>(delta) * picture_->pixels_per_unit));
      auto last = static_cast<std::int64_t>(picture_->height) - picture_->view_height;
      picture_->position = std::clamp<std::int64_t>(moved, 0, std::max<std::int64_t>(0, last));
    }
  }
  // The hook runs after the position has already moved.
  return fn ? fn(delta) : Status{};
}

Status ScriptedBackend::stop() {
  std::lock_guard lock(mu_);
  record("stop");
  return {};
}

std::vector<std::uint8_t> grey_png(std::uint32_t width, std::uint32_t height,
                                   const std::vector<std::uint8_t>& grey) {
  // Each grey byte becomes an opaque RGBA pixel with equal channels. grey.at throws if the buffer
  // holds fewer than width * height bytes, and bytes beyond that are ignored.
  image::RgbaImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    std::uint8_t g = grey.at(i);
    img.pixels[i * 4 + 0] = g;
    img.pixels[i * 4 + 1] = g;
    img.pixels[i * 4 + 2] = g;
    img.pixels[i * 4 + 3] = 255;
  }
  auto png = image::encode_png(img);
  // An encoding failure is thrown, so fixture helpers can return plain bytes.
  if (!png)
    throw std::runtime_error(png.error());
  return *png;
}

std::vector<std::uint8_t> solid_png(std::uint32_t width, std::uint32_t height, std::uint8_t grey) {
  return grey_png(width, height,
                  std::vector<std::uint8_t>(static_cast<size_t>(width) * height, grey));
}

}  // namespace bm::testing
