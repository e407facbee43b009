/*
 * Sets up X11 fixtures for native tests: an Xvfb server whose display number is put in DISPLAY,
 * one-shot queries of the pointer and screen size, a window that shows a picture, a window that
 * scrolls grey content on wheel clicks, and an XSETTINGS owner that publishes a scaling factor.
 * Every fixture opens its own connection through open_display with XOpenDisplay(nullptr), so
 * fixtures built after a PrivateXServer has started talk to that server. ScrollWindow shares its
 * offset, press count and fence counters between its event thread and the caller's thread through
 * atomics.
 */
#include "native/test_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native/system/system.hpp"
#include "native/xsettings_bytes.hpp"

namespace bm::testing {

namespace {

Display* open_display() {
  // Before this process's first display: the backend under test uses Xlib from other threads.
  native::system::prepare_for_threads();
  // A null name makes Xlib use the DISPLAY variable, which PrivateXServer sets while it lives.
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr)
    throw std::runtime_error("no X display");
  return d;
}

Window make_window(Display* d, int x, int y, int w, int h, long events) {
  // override_redirect keeps a window manager from moving or decorating the window, so it stays
  // exactly at x, y with size w by h; only `events` are selected for the creating connection.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = events;
  attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
  Window win =
      XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                    static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWEventMask | CWBackPixel, &attrs);
  return win;
}

// A pixmap of the root's depth holding 32-bit B, G, R, X pixels.
Pixmap make_pixmap(Display* d, int w, int h, const std::vector<std::uint32_t>& bgrx) {
  int screen = DefaultScreen(d);
  Pixmap pm =
      XCreatePixmap(d, DefaultRootWindow(d), static_cast<unsigned>(w), static_cast<unsigned>(h),
                    static_cast<unsigned>(DefaultDepth(d, screen)));
  // XCreateImage keeps the data pointer instead of copying it, so it is given this writable local
  // buffer, which outlives the XPutImage call.
  std::vector<std::uint32_t> copy = bgrx;
  XImage* img =
      XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                   ZPixmap, 0, reinterpret_cast<char*>(copy.data()), static_cast<unsigned>(w),
                   static_cast<unsigned>(h), 32, w * 4);
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(d, gc);
  // Detached first so XDestroyImage frees only the image struct and not the vector's buffer.
  img->data = nullptr;
  XDestroyImage(img);
  return pm;
}

}  // namespace

PrivateXServer::PrivateXServer(const char* screen) {
  int fds[2];
  // If the pipe cannot be made, pid_ stays -1 and started_ stays false.
  if (pipe(fds) != 0)
    return;
  pid_ = fork();
  if (pid_ == 0) {
    // Xvfb's -displayfd 3 makes the server write its display number to descriptor 3, so the pipe's
    // write end is placed there.
    dup2(fds[1], 3);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));  // kept as it is when its last client leaves
    // Only reached if exec fails; the exit closes the write end, the parent's read returns 0 and
    // nothing is reported.
    _exit(127);
  }
  // The parent closes its write end so that a child that dies makes read return 0 instead of
  // blocking.
  close(fds[1]);
  // The server writes the number and its newline apart, and fails if the pipe is closed
  // between them: read up to the newline.
  std::string number;
  char c = 0;
  while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  const bool reported = c == '\n' && !number.empty();
  close(fds[0]);
  // A server that started but reported nothing is still killed by the destructor through stop,
  // since pid_ is positive.
  if (!reported)
    return;
  const char* previous = std::getenv("DISPLAY");
  had_display_ = previous != nullptr;
  previous_display_ = had_display_ ? previous : "";
  // The digits read become a display name, for example "7" gives ":7".
  setenv("DISPLAY", (":" + std::to_string(std::atoi(number.c_str()))).c_str(), 1);
  started_ = true;
}

PrivateXServer::~PrivateXServer() {
  // DISPLAY is restored only when the constructor changed it, which happens only when started_ is
  // set.
  stop();
  if (!started_)
    return;
  if (had_display_)
    setenv("DISPLAY", previous_display_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

void PrivateXServer::stop() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  // The child is reaped after SIGTERM; pid_ -1 then turns later calls, including the destructor's,
  // into no-ops.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::pair<int, int> pointer_position() {
  Display* d = open_display();
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // rx and ry are relative to the root window and so are screen pixels; each call opens and closes
  // a connection of its own.
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  return {rx, ry};
}

std::pair<int, int> screen_size() {
  Display* d = open_display();
  const int screen = DefaultScreen(d);
  std::pair<int, int> size{DisplayWidth(d, screen), DisplayHeight(d, screen)};
  XCloseDisplay(d);
  return size;
}

PictureWindow::PictureWindow(int x, int y, const image::RgbaImage& picture) {
  display_ = open_display();
  const int w = static_cast<int>(picture.width);
  const int h = static_cast<int>(picture.height);
  std::vector<std::uint32_t> bgrx(static_cast<std::size_t>(w) * h);
  // Each RGBA pixel becomes a 0x00RRGGBB word, dropping alpha: bytes 0x12, 0x34, 0x56, 0xFF give
  // 0x00123456.
  for (std::size_t i = 0; i < bgrx.size(); ++i) {
    const std::uint8_t* p = &picture.pixels[i * 4];
    bgrx[i] =
        (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
  }
  window_ = make_window(display_, x, y, w, h, 0);
  pixmap_ = make_pixmap(display_, w, h, bgrx);
  XSetWindowBackgroundPixmap(display_, window_, pixmap_);
  XMapRaised(display_, window_);
  // Clearing paints the background pixmap at once, and the XSync makes the picture visible before
  // the constructor returns.
  XClearWindow(display_, window_);
  XSync(display_, False);
}

PictureWindow::~PictureWindow() {
  XDestroyWindow(display_, window_);
  XFreePixmap(display_, pixmap_);
  XCloseDisplay(display_);
}

std::uint8_t ScrollWindow::content(int row, int column) {
  // Every row differs from its neighbours, and columns vary so rows are not flat.
  std::uint32_t v = static_cast<std::uint32_t>(row) * 2654435761u;
  v ^= v >> 13;
  return static_cast<std::uint8_t>((v + static_cast<std::uint32_t>(column / 8) * 37u) & 0xff);
}

ScrollWindow::ScrollWindow(int x, int y, int width, int height, int step)
    : width_(width), height_(height), step_(step), content_height_(height * 4) {
  display_ = open_display();
  std::vector<std::uint32_t> bgrx(static_cast<std::size_t>(width) * content_height_);
  for (int r = 0; r < content_height_; ++r) {
    for (int c = 0; c < width; ++c) {
      std::uint32_t g = content(r, c);
      bgrx[static_cast<std::size_t>(r) * width + c] = (g << 16) | (g << 8) | g;
    }
  }
  content_ = make_pixmap(display_, width, content_height_, bgrx);
  window_ = make_window(display_, x, y, width, height, ButtonPressMask | ExposureMask);
  gc_ = XCreateGC(display_, window_, 0, nullptr);
  // The view starts at the middle: (400 - 100) / 2 = 150, within the range 0 to 300.
  offset_ = (content_height_ - height) / 2;
  XMapRaised(display_, window_);
  draw();
  XSync(display_, False);
  // The thread starts last, after the first draw, so from then on only the loop draws and reads
  // events.
  thread_ = std::thread([this] { loop(); });
}

ScrollWindow::~ScrollWindow() {
  // The loop rechecks quit_ after at most a 20 ms poll, so join returns soon; X resources are
  // freed only after that, since the loop still uses them.
  quit_ = true;
  thread_.join();
  XFreeGC(display_, gc_);
  XDestroyWindow(display_, window_);
  XFreePixmap(display_, content_);
  XCloseDisplay(display_);
}

void ScrollWindow::draw() {
  // Copies content rows offset_ to offset_ + height_ - 1 into the window's top-left corner.
  XCopyArea(display_, content_, window_, gc_, 0, offset_, static_cast<unsigned>(width_),
            static_cast<unsigned>(height_), 0, 0);
  XSync(display_, False);
}

void ScrollWindow::loop() {
  const int fd = ConnectionNumber(display_);
  while (!quit_) {
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == ButtonPress) {
        int off = offset_;
        if (ev.xbutton.button == 4)
          off -= step_;  // towards the top of the content
        else if (ev.xbutton.button == 5)
          off += step_;
        else
          continue;
        // Clamped to 0 through content_height_ - height_; a click at either end leaves the offset
        // unchanged yet still counts in presses_.
        offset_ = std::clamp(off, 0, content_height_ - height_);
        draw();
        ++presses_;
      } else if (ev.type == Expose) {
        draw();
      } else if (ev.type == ClientMessage) {
        // Fences are handled in order with other events, so a value seen here means all events
        // queued before it are done.
        fences_seen_ = ev.xclient.data.l[0];
      }
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 20);
  }
}

bool ScrollWindow::settle() {
  const long fence = ++fences_sent_;
  // The fence is sent on a connection of its own instead of display_, which the loop thread is
  // reading.
  Display* d = open_display();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window_;
  ev.xclient.message_type = XInternAtom(d, "BM_TEST_FENCE", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = fence;
  XSendEvent(d, window_, False, NoEventMask, &ev);
  // After this sync the server has queued the fence behind every event it already had for the
  // window.
  XSync(d, False);
  XCloseDisplay(d);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fences_seen_ < fence) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

SettingsManager::SettingsManager(int scale) {
  display_ = open_display();
  // A 1 by 1 window just off screen that only owns the selection and holds the settings property.
  window_ = make_window(display_, -10, -10, 1, 1, 0);
  property_ = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
  // The property is written before the selection is claimed, so a client that sees the owner can
  // already read the settings.
  set_scale(scale);
  // For screen 0 the selection is "_XSETTINGS_S0".
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display_));
  XSetSelectionOwner(display_, XInternAtom(display_, selection.c_str(), False), window_,
                     CurrentTime);
  XSync(display_, False);
}

SettingsManager::~SettingsManager() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void SettingsManager::set_scale(int scale) {
  // The serial rises with each call, starting at 1, so that clients can tell the settings have
  // changed.
  const std::vector<std::uint8_t> bytes = XSettingsBytes(false, ++serial_)
                                              .string("Net/ThemeName", "Adwaita")
                                              .integer("Gdk/WindowScalingFactor", scale)
                                              .bytes();
  // The whole property is replaced, with the settings atom as its type and 8-bit format.
  XChangeProperty(display_, window_, property_, property_, 8, PropModeReplace, bytes.data(),
                  static_cast<int>(bytes.size()));
  XSync(display_, False);
}

}  // namespace bm::testing
