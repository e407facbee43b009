#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "native/system/system.hpp"
#include "native/system/trained_recognizer.hpp"
#include "native/system/wheel_notches.hpp"

namespace bm::native::system {

// The system on X11: XRandR monitors, root-window pixels (XShm where the server offers it),
// XTest input, and a text recogniser. Each thread uses an X connection of its own, opened on
// first use; X errors are recorded, never fatal.
//
// Points are GTK's logical units: pixels divided by the window scale that GDK uses on the
// screen (GDK_SCALE when set, else the settings manager's Gdk/WindowScalingFactor, else 1).
// Scroll lines are posted as whole wheel notches (see WheelNotches); a capture begins a new
// scroll step.
class X11System : public System {
 public:
  explicit X11System(std::shared_ptr<TextRecognizer> recognizer);

  bool preflight_screen_capture_access() override;
  bool request_screen_capture_access() override;
  bool is_process_trusted() override;
  bool is_process_trusted_with_prompt() override;

  std::int32_t get_active_display_list(std::uint32_t max_displays, std::uint32_t* ids,
                                       std::uint32_t* count) override;
  PointRect display_bounds(std::uint32_t display) override;
  std::uint64_t display_pixels_wide(std::uint32_t display) override;
  bool display_is_main(std::uint32_t display) override;

  std::unique_ptr<WindowImage> window_list_image(const PointRect& rect) override;

  std::unique_ptr<EventSource> create_event_source() override;
  std::unique_ptr<InputEvent> create_mouse_moved_event(EventSource& source, double x,
                                                       double y) override;
  std::unique_ptr<InputEvent> create_scroll_wheel_event(EventSource& source,
                                                        std::int32_t lines) override;
  void post_event(InputEvent& event) override;

  Recognition recognize_text(std::span<const std::uint8_t> encoded_image) override;

  // XGetImage instead of XShm (for measuring the difference).
  void set_use_shm(bool on) { use_shm_ = on; }

 private:
  bool screen_capture_works();

  std::shared_ptr<TextRecognizer> recognizer_;
  bool use_shm_ = true;
  std::mutex wheel_mutex_;
  WheelNotches wheel_;
};

// The integer setting `name` of an XSETTINGS property's bytes; none when it is missing, not an
// integer, or the bytes end early.
std::optional<std::int32_t> xsettings_integer(std::span<const std::uint8_t> data,
                                              std::string_view name);

}  // namespace bm::native::system
