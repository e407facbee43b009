#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "image/png.hpp"

struct _XDisplay;
struct _XGC;

namespace bm::testing {

// An Xvfb of the test's own on a free display number; DISPLAY names it while it lives.
class PrivateXServer {
 public:
  explicit PrivateXServer(const char* screen = "640x480x24");
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool started() const { return started_; }
  // Ends the server (DISPLAY still names it until the destructor).
  void stop();

 private:
  int pid_ = -1;
  bool started_ = false;
  bool had_display_ = false;
  std::string previous_display_;
};

// Where the pointer is on the screen, and the screen's size, in pixels.
std::pair<int, int> pointer_position();
std::pair<int, int> screen_size();

// A borderless window at a fixed place on the screen showing an RGBA image (alpha ignored).
// The X server paints it from its background, so no event loop is needed.
class PictureWindow {
 public:
  PictureWindow(int x, int y, const image::RgbaImage& picture);
  ~PictureWindow();
  PictureWindow(const PictureWindow&) = delete;
  PictureWindow& operator=(const PictureWindow&) = delete;

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long pixmap_ = 0;
};

// A window that scrolls tall content by `step` pixels per wheel click (button 4 up, 5 down),
// handled on a thread of its own. The view starts in the middle of the content.
class ScrollWindow {
 public:
  ScrollWindow(int x, int y, int width, int height, int step);
  ~ScrollWindow();
  ScrollWindow(const ScrollWindow&) = delete;
  ScrollWindow& operator=(const ScrollWindow&) = delete;

  int offset() const { return offset_; }
  int presses() const { return presses_; }
  // True once every event the server had for the window when called has been handled (a
  // message sent after them has come through); false if that takes more than 30 s.
  bool settle();
  // The content row shown at the top of the view for a given offset has this grey pattern.
  static std::uint8_t content(int row, int column);

 private:
  void loop();
  void draw();

  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long content_ = 0;
  _XGC* gc_ = nullptr;
  int width_, height_, step_, content_height_;
  std::atomic<int> offset_{0};
  std::atomic<int> presses_{0};
  std::atomic<long> fences_sent_{0};
  std::atomic<long> fences_seen_{0};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// An XSETTINGS manager of the default screen that publishes Gdk/WindowScalingFactor.
class SettingsManager {
 public:
  explicit SettingsManager(int scale);
  ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  void set_scale(int scale);

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long property_ = 0;
  std::uint32_t serial_ = 0;
};

}  // namespace bm::testing
