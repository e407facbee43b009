#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The operating-system services the platform backend relies on, named after what it relies on.
// The backend's algorithms are written against this interface only; the real implementation
// (X11 and the trained recogniser) is made by default_system(), tests supply fakes.
namespace bm::native::system {

// A rectangle in points of the global display space, origin top-left.
struct PointRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A rectangle normalised to an image, 0..1, origin at the image's lower left.
struct NormalizedRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A captured picture of the screen. Its pixels are only read by draw_rgba.
class WindowImage {
 public:
  virtual ~WindowImage() = default;
  virtual std::uint64_t width() const = 0;
  virtual std::uint64_t height() const = 0;
  // Draws the picture pixel for pixel into an RGBA8 buffer (R, G, B, A in memory order,
  // premultiplied alpha) of width() x height() pixels whose rows are bytes_per_row apart.
  // False when the buffer's parameters are refused.
  virtual bool draw_rgba(std::uint8_t* buffer, std::uint64_t bytes_per_row) const = 0;
};

// Where synthetic input comes from; an event keeps what it needs of its source.
class EventSource {
 public:
  virtual ~EventSource() = default;
};

class InputEvent {
 public:
  virtual ~InputEvent() = default;
};

struct TextCandidate {
  std::string string;
  float confidence = 0;  // 0..1
};

struct TextObservation {
  // Best first; the recogniser may give none.
  std::vector<TextCandidate> candidates;
  NormalizedRect bounding_box;
};

// A failure reported by the recogniser, in the parts the backend puts into its error text.
struct RecognitionError {
  std::int64_t code = 0;
  std::string localized_description;
  std::string domain;
  std::string user_info;
};

// The outcome of one recognition request.
struct Recognition {
  std::optional<RecognitionError> error;  // set when the request failed
  // The observations in the recogniser's order, or none at all (no result list).
  std::optional<std::vector<TextObservation>> observations;
};

class System {
 public:
  virtual ~System() = default;

  // Access checks: the plain forms show nothing, the prompting forms may ask the user first.
  virtual bool preflight_screen_capture_access() = 0;
  virtual bool request_screen_capture_access() = 0;
  virtual bool is_process_trusted() = 0;
  virtual bool is_process_trusted_with_prompt() = 0;

  // Writes up to max_displays display numbers into ids (may be null when max_displays is 0)
  // and the number of active displays (or of numbers written) into count. 0 on success, else
  // an error code.
  virtual std::int32_t get_active_display_list(std::uint32_t max_displays, std::uint32_t* ids,
                                               std::uint32_t* count) = 0;
  virtual PointRect display_bounds(std::uint32_t display) = 0;
  virtual std::uint64_t display_pixels_wide(std::uint32_t display) = 0;
  virtual bool display_is_main(std::uint32_t display) = 0;

  // What the screen shows inside the rectangle, at the best resolution; null when no image can
  // be made.
  virtual std::unique_ptr<WindowImage> window_list_image(const PointRect& rect) = 0;

  // Synthetic input; each factory yields null on failure. The events reach the window under
  // the pointer once posted.
  virtual std::unique_ptr<EventSource> create_event_source() = 0;
  virtual std::unique_ptr<InputEvent> create_mouse_moved_event(EventSource& source, double x,
                                                               double y) = 0;
  // A scroll-wheel event of the given lines: positive towards the top of the content.
  virtual std::unique_ptr<InputEvent> create_scroll_wheel_event(EventSource& source,
                                                                std::int32_t lines) = 0;
  virtual void post_event(InputEvent& event) = 0;

  // Recognises the text lines of an encoded image, languages Simplified Chinese and English.
  virtual Recognition recognize_text(std::span<const std::uint8_t> encoded_image) = 0;
};

// The process's real system: X11 (XRandR, XShm, XTest) and the trained recogniser. Every operation
// is safe to call from several threads at once.
std::shared_ptr<System> default_system();

// Makes the display library safe for several threads (Xlib's XInitThreads). It must come before
// any other call into that library, by this process's toolkit or its tests too, and before any
// thread that may make one starts; later calls do nothing.
void prepare_for_threads();

}  // namespace bm::native::system
