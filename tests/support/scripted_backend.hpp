#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/native_backend.hpp"

namespace bm::testing {

// A backend that serves prepared images and recognised lines instead of the screen and records
// every call. Safe to call from several threads at once.
class ScriptedBackend : public native::NativeBackend {
 public:
  struct Frame {
    std::vector<std::uint8_t> png;
    std::vector<OcrLine> lines;
  };

  // A tall picture that capture_region cuts at the current scroll position: the rows
  // [position, position + view_height), with the lines that lie wholly inside them (boxes moved
  // to the cut). scroll_mouse moves the position by delta * pixels_per_unit (positive: towards
  // the top), held within the picture, so that a run at either end sees unchanged frames.
  struct LongPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> grey;  // width * height bytes, rows from the top
    std::uint32_t view_height = 0;
    double pixels_per_unit = 1;
    std::int64_t position = 0;   // top row of the view
    std::vector<OcrLine> lines;  // in picture coordinates
  };

  // capture_region serves the queued frames in order; the last one repeats once they run out.
  void push_frame(Frame frame);
  // Serves the picture instead of the queued frames.
  void set_long_picture(LongPicture picture);
  std::int64_t picture_position() const;
  // Lines that recognize_text returns for exactly these image bytes.
  void set_lines(const std::vector<std::uint8_t>& png, std::vector<OcrLine> lines);
  void set_permissions(PermissionStatus status);
  void set_displays(std::vector<DisplayInfo> displays);

  // Hooks replace the default behaviour of one operation when set.
  void on_capture(std::function<Result<std::vector<std::uint8_t>>(const Region&)> fn);
  void on_recognize(
      std::function<Result<std::vector<OcrLine>>(const std::vector<std::uint8_t>&)> fn);
  void on_scroll(std::function<Status(std::int64_t)> fn);
  void on_move(std::function<Status(double, double)> fn);
  // Runs before every capture_region (with its 1-based call number) and before it serves
  // anything; the capture then goes on as usual. Called without the backend's lock held.
  void before_capture(std::function<void(int)> fn);

  // What was called, in order: the operation names, pointer moves and scroll deltas.
  std::vector<std::string> calls() const;
  std::vector<std::pair<double, double>> moves() const;
  std::vector<std::int64_t> scrolls() const;
  int count(const std::string& operation) const;

  nlohmann::json ping() override;
  Result<PermissionStatus> check_permissions() override;
  Result<nlohmann::json> request_permission(const std::string& kind) override;
  NativeDiagnostics diagnostics(const std::filesystem::path& app_data_dir) override;
  Result<std::vector<DisplayInfo>> list_displays() override;
  Result<std::vector<std::uint8_t>> capture_region(const Region& region) override;
  Result<std::vector<OcrLine>> recognize_text(const std::vector<std::uint8_t>& image) override;
  Status move_mouse(double x, double y) override;
  Status scroll_mouse(std::int64_t delta) override;
  Status stop() override;

 private:
  void record(const std::string& op);
  std::vector<std::uint8_t> cut_picture();

  mutable std::mutex mu_;
  std::deque<Frame> frames_;
  std::vector<std::uint8_t> last_png_;
  std::map<std::vector<std::uint8_t>, std::vector<OcrLine>> lines_;
  PermissionStatus permissions_{native::kGranted, native::kGranted};
  // One screen of 1920 × 1080 at the origin until a test sets others.
  std::vector<DisplayInfo> displays_{DisplayInfo{"1", 1, Region{0, 0, 1920, 1080, "1"}, true}};
  std::function<Result<std::vector<std::uint8_t>>(const Region&)> capture_fn_;
  std::function<Result<std::vector<OcrLine>>(const std::vector<std::uint8_t>&)> recognize_fn_;
  std::function<Status(std::int64_t)> scroll_fn_;
  std::function<Status(double, double)> move_fn_;
  std::function<void(int)> before_capture_fn_;
  std::optional<LongPicture> picture_;
  int capture_calls_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::pair<double, double>> moves_;
  std::vector<std::int64_t> scrolls_;
};

// A PNG of a solid colour, or of the given grey rows (one byte per pixel), for fixtures.
std::vector<std::uint8_t> solid_png(std::uint32_t width, std::uint32_t height, std::uint8_t grey);
std::vector<std::uint8_t> grey_png(std::uint32_t width, std::uint32_t height,
                                   const std::vector<std::uint8_t>& grey);

}  // namespace bm::testing
