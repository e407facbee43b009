/*
 * Keeps a still image of the screen beneath a window so that the window looks transparent when
 * real compositing is unavailable. take grabs the root window's pixels, installs them in the page
 * as a PNG data URI inside a user style sheet, and stores the pixbuf for on_draw, which paints it
 * stretched to the window. drop removes both the sheet and the image, and the destructor also
 * releases the content manager reference. Because take calls drop before installing anything, at
 * most one sheet and one image are held at a time.
 */
#include "framework/backdrop.hpp"

#include <string>

namespace bm::framework::detail {

Backdrop::~Backdrop() {
  drop();
  if (content_)
    g_object_unref(content_);
}

void Backdrop::drop() {
  if (sheet_) {
    // Removing the sheet from the manager is what takes the background off the page; the unref
    // only releases this object's own reference.
    webkit_user_content_manager_remove_style_sheet(content_, sheet_);
    webkit_user_style_sheet_unref(sheet_);
    sheet_ = nullptr;
  }
  if (image_) {
    g_object_unref(image_);
    image_ = nullptr;
  }
}

bool Backdrop::needed(GtkWidget* window, GtkWidget* webview) {
  if (!gdk_screen_is_composited(gtk_widget_get_screen(window)))
    return true;
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(webview));
  return webkit_settings_get_hardware_acceleration_policy(settings) ==
         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

bool Backdrop::take(GtkWidget* window, GtkWidget* webview, int x, int y, int width, int height) {
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window));
  GdkPixbuf* image = gdk_pixbuf_get_from_window(root, x, y, width, height);
  if (!image)
    return false;
  gchar* png = nullptr;
  gsize size = 0;
  // A low compression level keeps the encoding quick, since these bytes only travel into the style
  // sheet.
  if (!gdk_pixbuf_save_to_buffer(image, &png, &size, "png", nullptr, "compression", "1", nullptr)) {
    g_object_unref(image);
    return false;
  }
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(png), size);
  g_free(png);
  std::string css = "html{background:url(\"data:image/png;base64,";
  css += base64;
  // The image is fixed to the viewport and stretched to fill it, and !important at user level puts
  // it above the page's own html background.
  css += "\") 0 0/100% 100% no-repeat fixed !important}";
  g_free(base64);

  drop();
  // The manager is referenced once and kept until destruction, so drop can still remove the sheet
  // on a later call.
  if (!content_)
    content_ = WEBKIT_USER_CONTENT_MANAGER(
        g_object_ref(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(webview))));
  sheet_ = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content_, sheet_);

  image_ = image;
  gtk_widget_queue_draw(window);
  return true;
}

gboolean Backdrop::on_draw(GtkWidget* window, cairo_t* cr, gpointer self) {
  const auto* b = static_cast<const Backdrop*>(self);
  cairo_save(cr);
  // SOURCE replaces the window's pixels instead of blending over them, so without an image the
  // area is cleared to fully transparent.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (b && b->image_) {
    // The scale maps image pixels onto the allocation; for example, a 1600-pixel-wide grab on an
    // 800-wide window gives sx 0.5.
    double sx = static_cast<double>(gtk_widget_get_allocated_width(window)) /
                gdk_pixbuf_get_width(b->image_);
    double sy = static_cast<double>(gtk_widget_get_allocated_height(window)) /
                gdk_pixbuf_get_height(b->image_);
    cairo_scale(cr, sx, sy);
    gdk_cairo_set_source_pixbuf(cr, b->image_, 0, 0);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  }
  cairo_paint(cr);
  cairo_restore(cr);
  // Returning FALSE lets the rest of the drawing, the web view included, go on over the backdrop.
  return FALSE;
}

}  // namespace bm::framework::detail
