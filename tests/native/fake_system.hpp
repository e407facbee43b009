/*
 * Stands in for the platform system layer in backend tests. Each override appends a name to
 * `calls` and answers from a public field the test sets beforehand, so a test scripts permissions,
 * displays, capture size, event creation and recognition results, then checks what was called and
 * with what. The display list follows a two-call protocol: a call with null `ids` asks only for
 * the count, and a later call fills ids; each call can fail with its own code. Captures return an
 * Image whose pixels encode their own coordinates, and posted events are recorded by their
 * description string.
 */
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "native/system/system.hpp"

namespace bm::testing {

// A scripted system: answers from its fields and records what the backend called.
class FakeSystem : public native::system::System {
 public:
  struct Display {
    std::uint32_t id = 0;
    native::system::PointRect bounds;
    std::uint64_t pixels_wide = 0;
    bool main = false;
  };

  // A picture of a given size; draws a pattern of its coordinates unless it refuses.
  class Image : public native::system::WindowImage {
   public:
    Image(std::uint64_t w, std::uint64_t h, bool refuse) : w_(w), h_(h), refuse_(refuse) {}
    std::uint64_t width() const override { return w_; }
    std::uint64_t height() const override { return h_; }
    // Writes red = x and green = y, each truncated to 8 bits, blue 7 and opaque alpha, so a test
    // can tell which source pixel landed where; pixel (2, 1) reads 0x020107FF. Rows are stepped by
    // `bytes_per_row`, so row padding past w*4 bytes is left untouched.
    bool draw_rgba(std::uint8_t* buffer, std::uint64_t bytes_per_row) const override {
      if (refuse_)
        return false;
      for (std::uint64_t y = 0; y < h_; ++y) {
        for (std::uint64_t x = 0; x < w_; ++x) {
          std::uint8_t* p = buffer + y * bytes_per_row + x * 4;
          p[0] = static_cast<std::uint8_t>(x);
          p[1] = static_cast<std::uint8_t>(y);
          p[2] = 7;
          p[3] = 255;
        }
      }
      return true;
    }

   private:
    std::uint64_t w_, h_;
    bool refuse_;
  };

  // The only event type this fake creates; post_event casts every event it gets back to it to read
  // `what`.
  struct Event : native::system::InputEvent {
    std::string what;
  };

  // Scripted answers.
  bool screen_access = true;
  bool input_access = true;
  // Nonzero values are returned as the error of the count call and of the fill call respectively.
  std::int32_t list_error_first = 0;
  std::int32_t list_error_second = 0;
  std::vector<Display> displays;
  // Displays reported by the second list call (defaults to `displays`).
  std::optional<std::vector<Display>> displays_second;
  bool has_image = true;
  std::uint64_t image_width = 4;
  std::uint64_t image_height = 3;
  bool refuse_draw = false;
  bool has_source = true;
  bool has_event = true;
  native::system::Recognition recognition;
  // Runs at the start of every display list call (e.g. to hold it).
  std::function<void()> on_display_list;

  // What was called.
  std::vector<std::string> calls;
  std::vector<native::system::PointRect> captured;
  std::vector<std::size_t> recognized_sizes;
  std::vector<std::string> posted;

  bool preflight_screen_capture_access() override {
    calls.push_back("preflight_screen");
    return screen_access;
  }
  bool request_screen_capture_access() override {
    calls.push_back("request_screen");
    return screen_access;
  }
  bool is_process_trusted() override {
    calls.push_back("trusted");
    return input_access;
  }
  bool is_process_trusted_with_prompt() override {
    calls.push_back("trusted_prompt");
    return input_access;
  }
  std::int32_t get_active_display_list(std::uint32_t max, std::uint32_t* ids,
                                       std::uint32_t* count) override {
    if (on_display_list)
      on_display_list();
    calls.push_back("display_list");
    // A null `ids` marks the count call; any other call is treated as the fill call, even a
    // repeated one.
    bool first = ids == nullptr;
    if (first ? list_error_first : list_error_second)
      return first ? list_error_first : list_error_second;
    // The fill call reads `displays_second` when set, so a test can change the list between
    // counting and filling.
    const auto& list = !first && displays_second ? *displays_second : displays;
    if (first) {
      *count = static_cast<std::uint32_t>(list.size());
      return 0;
    }
    // Copies at most `max` ids: with 3 displays and max 2, ids gets the first two and count
    // becomes 2.
    std::uint32_t n = std::min<std::uint32_t>(max, list.size());
    for (std::uint32_t i = 0; i < n; ++i)
      ids[i] = list[i].id;
    *count = n;
    return 0;
  }
  // Searches the same list the fill call reports; unknown ids give nullptr, which the accessors
  // below turn into an empty rect, zero width or false.
  const Display* find(std::uint32_t id) const {
    for (const auto& d : displays_second ? *displays_second : displays) {
      if (d.id == id)
        return &d;
    }
    return nullptr;
  }
  native::system::PointRect display_bounds(std::uint32_t id) override {
    return find(id) ? find(id)->bounds : native::system::PointRect{};
  }
  std::uint64_t display_pixels_wide(std::uint32_t id) override {
    return find(id) ? find(id)->pixels_wide : 0;
  }
  bool display_is_main(std::uint32_t id) override { return find(id) && find(id)->main; }

  std::unique_ptr<native::system::WindowImage> window_list_image(
      const native::system::PointRect& rect) override {
    calls.push_back("window_image");
    // Recorded before the `has_image` check, so `captured` also holds requests that got no image.
    captured.push_back(rect);
    if (!has_image)
      return nullptr;
    return std::make_unique<Image>(image_width, image_height, refuse_draw);
  }

  std::unique_ptr<native::system::EventSource> create_event_source() override {
    calls.push_back("source");
    if (!has_source)
      return nullptr;
    return std::make_unique<native::system::EventSource>();
  }
  std::unique_ptr<native::system::InputEvent> create_mouse_moved_event(native::system::EventSource&,
                                                                       double x,
                                                                       double y) override {
    calls.push_back("move_event");
    if (!has_event)
      return nullptr;
    auto e = std::make_unique<Event>();
    e->what = "move " + std::to_string(x) + " " + std::to_string(y);
    return e;
  }
  std::unique_ptr<native::system::InputEvent> create_scroll_wheel_event(
      native::system::EventSource&, std::int32_t lines) override {
    calls.push_back("scroll_event");
    if (!has_event)
      return nullptr;
    auto e = std::make_unique<Event>();
    e->what = "scroll " + std::to_string(lines);
    return e;
  }
  // Unlike the factories, posting has no failure switch; it only records.
  void post_event(native::system::InputEvent& event) override {
    calls.push_back("post");
    posted.push_back(static_cast<Event&>(event).what);
  }

  native::system::Recognition recognize_text(std::span<const std::uint8_t> image) override {
    calls.push_back("recognize");
    recognized_sizes.push_back(image.size());
    return recognition;
  }
};

}  // namespace bm::testing
