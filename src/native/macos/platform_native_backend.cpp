/*
 * Implements NativeBackend for macOS by forwarding each operation to a shared system::System
 * object. A capture draws the window-list image into a zeroed RGBA buffer and encodes it as PNG.
 * Recognition reads the PNG's size from its header and turns the recognizer's normalized,
 * bottom-origin boxes into top-origin pixel boxes. Diagnostics runs its three checks on a detached
 * thread that shares a DiagnosticsProbe with the caller, and waits for them at most
 * kDiagnosticsDeadline. Failures come back as Result error texts rather than exceptions.
 */
#include "native/macos/platform_native_backend.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "image/png.hpp"
#include "unicode/unicode.hpp"

namespace bm::native::macos {

namespace {

std::string recognition_error_text(const system::RecognitionError& e) {
  // The text reads as the code, the description and the domain in parentheses, followed by the
  // user info when there is any.
  std::string text = std::to_string(e.code) + " " + e.localized_description;
  text += " (" + e.domain + ")";
  if (!e.user_info.empty())
    text += " " + e.user_info;
  return text;
}

// Steps 4 to 10 of a capture: the picture drawn into a zeroed RGBA buffer, encoded as PNG.
Result<std::vector<std::uint8_t>> cg_image_to_png(const system::WindowImage& image) {
  const std::uint64_t w = image.width();
  const std::uint64_t h = image.height();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The guards check w*4 first and then row*h before multiplying, so neither product overflows. A
  // 1920x1080 image gives a row of 7680 bytes and 8,294,400 bytes in all.
  if (w > kMax / 4)
    return make_error("截图宽度过大");
  const std::uint64_t row = w * 4;
  if (h != 0 && row > kMax / h)
    return make_error("截图尺寸过大");
  const std::uint64_t length = row * h;
  // PNG holds at most 2^31 - 1 pixels a side; larger buffers could not be encoded anyway.
  constexpr std::uint64_t kPngMaxSide = 0x7fffffffu;
  // Refusing a length beyond size_t keeps the cast below exact.
  if (w > kPngMaxSide || h > kPngMaxSide || length > std::numeric_limits<std::size_t>::max())
    return make_error("截图尺寸过大");

  image::RgbaImage rgba;
  try {
    // assign zero-fills the buffer, so whatever draw_rgba leaves undrawn stays transparent black.
    // An allocation failure becomes an error text, because backend operations do not throw.
    rgba.pixels.assign(static_cast<std::size_t>(length), 0);
  } catch (const std::bad_alloc&) {
    return make_error("截图尺寸过大");
  }
  rgba.width = static_cast<std::uint32_t>(w);
  rgba.height = static_cast<std::uint32_t>(h);
  // The row stride passed is w*4 bytes, matching the buffer layout.
  if (!image.draw_rgba(rgba.pixels.data(), row))
    return make_error("无法创建截图位图");
  auto png = image::encode_png(rgba);
  if (!png)
    return make_error("PNG 编码失败：" + png.error());
  return std::move(png).value();
}

// The recognition step: runs the request and builds the lines in pixels of a W x H image.
Result<std::vector<OcrLine>> recognize_text_with_vision(system::System& sys,
                                                        const std::vector<std::uint8_t>& bytes,
                                                        double width, double height) {
  system::Recognition result = sys.recognize_text(bytes);
  if (result.error)
    return make_error("OCR 失败：" + recognition_error_text(*result.error));
  std::vector<OcrLine> lines;
  // A recognition with no error and no observations yields an empty list, not an error.
  if (!result.observations)
    return lines;
  for (const system::TextObservation& obs : *result.observations) {
    // Observations without candidates are skipped; the first candidate is taken as the line's
    // text.
    if (obs.candidates.empty())
      continue;
    const system::TextCandidate& best = obs.candidates.front();
    const system::NormalizedRect& b = obs.bounding_box;
    OcrLine line;
    line.text = best.string;
    // The normalized origin is at the bottom-left, so the top is 1 - y - height. With y 0.1,
    // height 0.2 and an image 1000 pixels high, the box has y 700 and h 200.
    line.bbox =
        BBox{b.x * width, (1.0 - b.y - b.height) * height, b.width * width, b.height * height};
    line.confidence = static_cast<double>(best.confidence);
    lines.push_back(std::move(line));
  }
  return lines;
}

Result<PermissionStatus> permissions_of(system::System& sys) {
  PermissionStatus status;
  status.screen_recording = sys.preflight_screen_capture_access() ? kGranted : kDenied;
  status.accessibility = sys.is_process_trusted() ? kGranted : kDenied;
  return status;
}

Result<std::vector<DisplayInfo>> displays_of(system::System& sys) {
  auto failure = [](std::int32_t code) {
    return make_error("显示器枚举失败：" + std::to_string(code));
  };
  // The first call only counts the displays. The second fills a buffer of that size and may report
  // fewer displays, so only min(n, m) entries are kept.
  std::uint32_t n = 0;
  if (std::int32_t err = sys.get_active_display_list(0, nullptr, &n))
    return failure(err);
  std::vector<std::uint32_t> ids(n, 0);
  std::uint32_t m = 0;
  if (std::int32_t err = sys.get_active_display_list(n, ids.data(), &m))
    return failure(err);
  ids.resize(std::min(n, m));

  std::vector<DisplayInfo> displays;
  displays.reserve(ids.size());
  for (std::uint32_t id : ids) {
    system::PointRect b = sys.display_bounds(id);
    auto pixels_wide = static_cast<double>(sys.display_pixels_wide(id));
    double scale = b.width > 0 ? pixels_wide / b.width : 1.0;
    DisplayInfo info;
    info.id = std::to_string(id);
    info.scale = scale;
    info.bounds = Region{b.x * scale, b.y * scale, b.width * scale, b.height * scale, info.id};
    info.primary = sys.display_is_main(id);
    displays.push_back(std::move(info));
  }
  return displays;
}

constexpr const char* kPermissionCheck = "macOS 权限";
constexpr const char* kDisplayCheck = "显示器枚举";
constexpr const char* kDirectoryCheck = "应用数据目录";
// The report is made within a second whatever the load: a check still running after this is
// reported as unfinished.
constexpr std::chrono::milliseconds kDiagnosticsDeadline{800};
constexpr const char* kUnfinished = "检查未在 1 秒内完成";

// What the diagnostics' checks have found so far, shared with the thread that runs them.
struct DiagnosticsProbe {
  // mu guards the three optionals. The thread sets them in the order permissions, displays,
  // dir_readable, so once dir_readable is set the other two are set as well.
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<PermissionStatus>> permissions;
  std::optional<Result<std::vector<DisplayInfo>>> displays;
  std::optional<bool> dir_readable;

  // The lock is released before notifying, so the woken waiter can take it at once.
  template <typename F>
  void finish(F&& set) {
    {
      std::lock_guard lock(mu);
      set(*this);
    }
    done.notify_all();
  }
};

}  // namespace

PlatformNativeBackend::PlatformNativeBackend() : system_(system::default_system()) {}

PlatformNativeBackend::PlatformNativeBackend(std::shared_ptr<system::System> system)
    : system_(std::move(system)) {}

nlohmann::json PlatformNativeBackend::ping() {
  return nlohmann::json{{"platform", "macos"}, {"version", "0.1.0-native"}};
}

Result<PermissionStatus> PlatformNativeBackend::check_permissions() {
  return permissions_of(*system_);
}

// An unknown kind is not an error; it reports granted as false.
Result<nlohmann::json> PlatformNativeBackend::request_permission(const std::string& kind) {
  bool granted = false;
  if (kind == kAccessibility)
    granted = system_->is_process_trusted_with_prompt();
  else if (kind == kScreenRecording)
    granted = system_->request_screen_capture_access();
  return nlohmann::json{{"granted", granted}};
}

NativeDiagnostics PlatformNativeBackend::diagnostics(const std::filesystem::path& app_data_dir) {
  NativeDiagnostics report;
  report.platform = "macos";
  // A lossy conversion keeps a non-UTF-8 path valid text in the report.
  report.app_data_dir = unicode::utf8_lossy(app_data_dir.string());

  // The checks run in order on a thread of their own; the report waits for them until the
  // deadline, and a check still running then is reported as unfinished.
  auto probe = std::make_shared<DiagnosticsProbe>();
  try {
    // The thread holds its own copies of the probe pointer, the system pointer and the path, so
    // all three outlive this call when the deadline passes first. The thread is detached because
    // the report never waits beyond the deadline.
    std::thread([probe, system = system_, dir = app_data_dir] {
      auto permissions = permissions_of(*system);
      probe->finish([&](DiagnosticsProbe& p) { p.permissions = std::move(permissions); });
      auto displays = displays_of(*system);
      probe->finish([&](DiagnosticsProbe& p) { p.displays = std::move(displays); });
      struct stat st {};
      bool readable = ::stat(dir.c_str(), &st) == 0;
      probe->finish([&](DiagnosticsProbe& p) { p.dir_readable = readable; });
    }).detach();
  } catch (const std::system_error& e) {
    // If the thread cannot start, all three checks report this same error.
    const std::string why = std::string("无法启动检查：") + e.what();
    report.checks = {{kPermissionCheck, "error", why},
                     {kDisplayCheck, "error", why},
                     {kDirectoryCheck, "error", why}};
    return report;
  }

  std::unique_lock lock(probe->mu);
  // The predicate waits for the last result, which covers spurious wakeups. The lock stays held
  // while the results are read below, so the thread cannot write to them meanwhile.
  probe->done.wait_for(lock, kDiagnosticsDeadline, [&] { return probe->dir_readable.has_value(); });

  // Each check starts as a warning saying it did not finish, and is replaced only if its result
  // arrived.
  NativeDiagnosticCheck perm{kPermissionCheck, "warning", kUnfinished};
  if (probe->permissions && !*probe->permissions) {
    perm.status = "error";
    perm.detail = probe->permissions->error();
  } else if (probe->permissions) {
    const PermissionStatus& p = **probe->permissions;
    // The status is ok only when both permissions are granted; otherwise it is a warning.
    bool ok = p.screen_recording == kGranted && p.accessibility == kGranted;
    perm.status = ok ? "ok" : "warning";
    perm.detail = "屏幕录制：" + p.screen_recording + "，辅助功能：" + p.accessibility;
  }

  NativeDiagnosticCheck disp{kDisplayCheck, "warning", kUnfinished};
  report.display_count = 0;
  if (probe->displays && !*probe->displays) {
    disp.status = "error";
    disp.detail = probe->displays->error();
  } else if (probe->displays) {
    std::size_t n = (*probe->displays)->size();
    // An empty display list is a warning, not an error.
    disp.status = n > 0 ? "ok" : "warning";
    disp.detail = n > 0 ? std::to_string(n) + " 个显示器" : "未返回显示器";
    report.display_count = n;
  }

  NativeDiagnosticCheck dir{kDirectoryCheck, "warning", kUnfinished};
  if (probe->dir_readable) {
    // A failed stat gives a warning whose detail is the path.
    dir.status = *probe->dir_readable ? "ok" : "warning";
    dir.detail = report.app_data_dir;
  }

  report.checks = {std::move(perm), std::move(disp), std::move(dir)};
  return report;
}

Result<std::vector<DisplayInfo>> PlatformNativeBackend::list_displays() {
  return displays_of(*system_);
}

Result<std::vector<std::uint8_t>> PlatformNativeBackend::capture_region(const Region& region) {
  system::PointRect rect{region.x, region.y, region.width, region.height};
  std::unique_ptr<system::WindowImage> image = system_->window_list_image(rect);
  if (!image)
    return make_error("系统截图接口未返回图像");
  return cg_image_to_png(*image);
}

Result<std::vector<OcrLine>> PlatformNativeBackend::recognize_text(
    const std::vector<std::uint8_t>& image) {
  // The header gives the size; the recogniser decodes the pixels, once.
  auto size = image::png_size(image);
  if (!size)
    return make_error("图片数据无效：" + size.error());
  return recognize_text_with_vision(*system_, image, size->width, size->height);
}

Status PlatformNativeBackend::move_mouse(double x, double y) {
  std::unique_ptr<system::InputEvent> event;
  {
    // The event source is released as soon as the event exists; the event alone is posted.
    std::unique_ptr<system::EventSource> source = system_->create_event_source();
    if (!source)
      return make_error("无法创建鼠标事件源");
    event = system_->create_mouse_moved_event(*source, x, y);
  }
  if (!event)
    return make_error("无法创建鼠标移动事件");
  system_->post_event(*event);
  return {};
}

Status PlatformNativeBackend::scroll_mouse(std::int64_t delta) {
  // A zero delta posts no event and succeeds.
  if (delta == 0)
    return {};
  std::unique_ptr<system::InputEvent> event;
  {
    std::unique_ptr<system::EventSource> source = system_->create_event_source();
    if (!source)
      return make_error("无法创建滚动事件源");
    event = system_->create_scroll_wheel_event(*source, static_cast<std::int32_t>(delta));
  }
  if (!event)
    return make_error("无法创建滚动事件");
  system_->post_event(*event);
  return {};
}

Status PlatformNativeBackend::stop() {
  // There is nothing to stop, so this always succeeds.
  return {};
}

}  // namespace bm::native::macos
