#pragma once

// A transparent window where the screen cannot show through it: without a compositing manager,
// or where WebKit draws without its compositing mode (its software backing store lays each
// translucent repaint over the last one). Such a window shows a still image of the screen under
// it, taken when it is shown, both beneath the web view and as the page's own background, so
// that every pixel the page paints is opaque.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace bm::framework::detail {

class Backdrop {
 public:
  Backdrop() = default;
  Backdrop(const Backdrop&) = delete;
  Backdrop& operator=(const Backdrop&) = delete;
  ~Backdrop();

  // Whether the window and its web view need a backdrop to look transparent.
  static bool needed(GtkWidget* window, GtkWidget* webview);

  // Takes the screen under the window's area (logical x, y, width, height) and hands it to the
  // window and its page. Returns false when the screen could not be read; the window then stays
  // as it was.
  bool take(GtkWidget* window, GtkWidget* webview, int x, int y, int width, int height);

  // Back to a plain transparent window.
  void drop();

  // The window's draw handler: the image, or nothing, in place of what was there.
  static gboolean on_draw(GtkWidget* window, cairo_t* cr, gpointer self);

 private:
  GdkPixbuf* image_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitUserStyleSheet* sheet_ = nullptr;
};

}  // namespace bm::framework::detail
