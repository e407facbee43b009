// Helpers the end-to-end tests run on the test display:
//   e2e_tool text-window X Y W H   a plain window with a long page of Chinese and English text;
//                                  prints "ready {json}" with the text area's screen rectangle
//                                  and its lines, then "scroll {value}" on every scroll
//   e2e_tool web-window X Y W H F  a plain WebKitGTK window showing the HTML file F; prints
//                                  "ready {json}" with the web view's screen rectangle and the
//                                  page's lines (its chatLines()), then "scroll {y}" on scrolls
//   e2e_tool clipboard             prints the clipboard's text
//   e2e_tool screenshot X Y W H F  writes that rectangle of the screen to the PNG file F
//   e2e_tool grab-key KEY          grabs Ctrl+Alt+KEY on the root window as another client
//                                  would, prints "grabbed" and holds it until killed
//   e2e_tool selection-owner NAME  prints the window that owns the selection NAME, 0 if none

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// The page: headings and short paragraph lines, each one visual line (no wrapping).
std::vector<std::pair<bool, std::string>> page_lines() {
  // The bool marks a heading, which text_window sets bold and larger. The strings also go, in this
  // order and unchanged, into the "lines" array of the ready report, so a test can compare what it
  // captured with them.
  return {
      {true, "第一章 长文采集测试"},
      {false, "这一页用来检查滚动采集是否完整。"},
      {false, "每一行都只出现一次，顺序从上到下。"},
      {false, "The capture reads this page from the top."},
      {false, "Every line here is written exactly once."},
      {false, "窗口里的文字使用常见的无衬线字体。"},
      {true, "Chapter Two: Mixed Text"},
      {false, "中文和 English 可以出现在同一行里。"},
      {false, "数字也要读准，比如 2048 和 365。"},
      {false, "A window that scrolls slowly is fine."},
      {false, "Rows cut at the edge must not be kept."},
      {false, "标点符号包括逗号、句号和问号吗？"},
      {true, "第三章 识别与去重"},
      {false, "相邻两帧会有重叠的内容。"},
      {false, "重叠部分的行只应写入一次。"},
      {false, "Short lines keep the recogniser honest."},
      {false, "Long pages need many frames to finish."},
      {false, "去重的依据是字母、数字和汉字。"},
      {true, "Chapter Four: Scrolling"},
      {false, "The wheel moves the view by whole steps."},
      {false, "每次滚动之后要等页面重新绘制。"},
      {false, "Calibration measures pixels per step."},
      {false, "滚动太快会漏掉中间的几行文字。"},
      {false, "Slow and steady wins this little race."},
      {true, "第五章 输出文件"},
      {false, "文本文件按阅读顺序逐行追加。"},
      {false, "Markdown keeps every line as a paragraph."},
      {false, "JSON records hold the boxes of each frame."},
      {false, "结束以后三个文件放在同一个目录。"},
      {false, "Copying puts the whole text on the clipboard."},
      {true, "Chapter Six: The Last Part"},
      {false, "滚动到底部以后画面不再变化。"},
      {false, "连续几帧不变时采集自动结束。"},
      {false, "The run then writes Markdown and JSON."},
      {false, "最后一段用来确认底部也被读到。"},
      {false, "This is the final line of the page."},
  };
}

// Builds a read-only, non-wrapping text view inside a vertically scrolling window, fills it from
// page_lines and runs the GTK main loop until the window is destroyed. Stdout gets one "ready"
// line once the text area exists and one "scroll" line for each change of the vertical adjustment.
int text_window(int x, int y, int w, int h) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Long text");
  // Only a default size: the window manager may settle on other dimensions, which is why the
  // report measures the text area instead of echoing W and H.
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  gtk_window_move(GTK_WINDOW(window), x, y);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  // With NEVER no horizontal scrollbar is shown, so only vertical scrolling moves the text and no
  // bar covers the bottom row.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  // A classic scrollbar sits beside the text instead of being drawn over it, so it never hides the
  // right edge of the text in screenshots.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled), FALSE);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  // No wrapping keeps each page_lines entry on exactly one visual line, the promise made above
  // page_lines.
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_NONE);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 24);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 16);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), 16);
  // Ten pixels under every line, plus the margins, keep rows apart so a captured frame separates
  // them cleanly.
  gtk_text_view_set_pixels_below_lines(GTK_TEXT_VIEW(view), 10);

  GtkCssProvider* css = gtk_css_provider_new();
  // Length -1 means the CSS string is NUL-terminated; a fixed font, size and colours give the same
  // rendering on every test display.
  gtk_css_provider_load_from_data(
      css,
      "textview, textview text { font-family: 'Noto Sans CJK SC'; font-size: 16px; "
      "background: #ffffff; color: #1a1a1a; }",
      -1, nullptr);
  // Application priority lets this provider win over the theme's rules for the text view.
  gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  // Created once on the buffer and applied to each heading: bold, 1.4 times the size and 18 pixels
  // of extra space above.
  GtkTextTag* heading = gtk_text_buffer_create_tag(buffer, "heading", "weight", PANGO_WEIGHT_BOLD,
                                                   "scale", 1.4, "pixels-above-lines", 18, nullptr);
  nlohmann::json lines = nlohmann::json::array();
  GtkTextIter end;
  bool first = true;
  for (const auto& [is_heading, text] : page_lines()) {
    gtk_text_buffer_get_end_iter(buffer, &end);
    // The newline goes before every line but the first, so the buffer ends without a trailing
    // newline and no empty last line is drawn.
    if (!first)
      gtk_text_buffer_insert(buffer, &end, "\n", -1);
    first = false;
    gtk_text_buffer_get_end_iter(buffer, &end);
    if (is_heading)
      gtk_text_buffer_insert_with_tags(buffer, &end, text.c_str(), -1, heading, nullptr);
    else
      gtk_text_buffer_insert(buffer, &end, text.c_str(), -1);
    // The report carries the plain texts only, without the heading flag.
    lines.push_back(text);
  }

  gtk_container_add(GTK_CONTAINER(scrolled), view);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  gtk_widget_show_all(window);

  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  // The unary plus turns the capture-free lambda into the plain function pointer G_CALLBACK needs.
  // The value is the offset in pixels from the top, printed rounded by %.0f; the flush matters
  // because stdout is read through a pipe and would otherwise be block-buffered.
  g_signal_connect(adj, "value-changed", G_CALLBACK(+[](GtkAdjustment* a, gpointer) {
                     std::printf("scroll %.0f\n", gtk_adjustment_get_value(a));
                     std::fflush(stdout);
                   }),
                   nullptr);

  // Carries the view and the line list into the timeout; it lives on the heap and is freed in the
  // same call that prints the report.
  struct Ready {
    GtkWidget* view;
    nlohmann::json lines;
  };
  auto* ready = new Ready{view, lines};
  // Report once the window is mapped and placed.
  g_timeout_add(
      300,
      +[](gpointer p) -> gboolean {
        auto* r = static_cast<Ready*>(p);
        // The text area's GdkWindow is null until the view is realised; returning CONTINUE retries
        // every 300 ms until it exists.
        GdkWindow* win = gtk_text_view_get_window(GTK_TEXT_VIEW(r->view), GTK_TEXT_WINDOW_TEXT);
        if (!win)
          return G_SOURCE_CONTINUE;
        int ox = 0, oy = 0;
        // The origin is in root-window coordinates, so x and y are the text area's position on the
        // screen.
        gdk_window_get_origin(win, &ox, &oy);
        nlohmann::json info = {{"x", ox},
                               {"y", oy},
                               {"width", gdk_window_get_width(win)},
                               {"height", gdk_window_get_height(win)},
                               {"lines", r->lines}};
        std::printf("ready %s\n", info.dump().c_str());
        std::fflush(stdout);
        // Freed only on the path that removes the source, so the report is printed once and the
        // pointer is never used again.
        delete r;
        return G_SOURCE_REMOVE;
      },
      ready);
  gtk_main();
  return 0;
}

// Shared by the load-changed handler, the delayed timeout and the JavaScript callback; reported
// stops a second load from scheduling a second report.
struct WebWindow {
  GtkWidget* view;
  bool reported = false;
};

// Runs window.chatLines() inside the page asynchronously; the page must define that function.
// JSON.stringify makes the result one string, parsed back here into the "lines" array. A
// JavaScript error ends the whole process with status 1.
void report_web_window(WebWindow* w) {
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(w->view), "JSON.stringify(window.chatLines())", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer p) {
        auto* ww = static_cast<WebWindow*>(p);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          std::fprintf(stderr, "e2e_tool: %s\n", error->message);
          g_error_free(error);
          std::exit(1);
        }
        gchar* text = jsc_value_to_string(value);
        // Parsing with exceptions turned off keeps a malformed string from throwing inside a GLib
        // callback.
        nlohmann::json lines = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        g_object_unref(value);
        GdkWindow* win = gtk_widget_get_window(ww->view);
        int ox = 0, oy = 0;
        gdk_window_get_origin(win, &ox, &oy);
        GtkAllocation a;
        gtk_widget_get_allocation(ww->view, &a);
        // The allocation offset is added to the origin of the GdkWindow returned by
        // gtk_widget_get_window, e.g. origin (100, 80) and allocation at (0, 0) report x 100, y
        // 80.
        nlohmann::json info = {{"x", ox + a.x},
                               {"y", oy + a.y},
                               {"width", a.width},
                               {"height", a.height},
                               {"lines", lines}};
        std::printf("ready %s\n", info.dump().c_str());
        std::fflush(stdout);
      },
      w);
}

// Shows the HTML file in a web view and prints "ready" once, about 400 ms after the first load
// finishes, then prints whatever the page posts to the "scroll" message handler.
int web_window(int x, int y, int w, int h, const char* file) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Team chat");
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  gtk_window_move(GTK_WINDOW(window), x, y);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registering "scroll" lets the page call window.webkit.messageHandlers.scroll.postMessage(y);
  // each message arrives in the handler below and is printed as JavaScript converts it to a
  // string.
  webkit_user_content_manager_register_script_message_handler(content, "scroll");
  g_signal_connect(
      content, "script-message-received::scroll",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        std::printf("scroll %s\n", text);
        std::fflush(stdout);
        g_free(text);
      }),
      nullptr);
  // The view must be built on this content manager, or the handler registered above would never
  // receive the page's messages.
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  auto* ww = new WebWindow{view};
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                     auto* wp = static_cast<WebWindow*>(p);
                     // load-changed fires for several stages of each load; only the first FINISHED
                     // event schedules a report, and the flag keeps later loads from adding
                     // another.
                     if (event != WEBKIT_LOAD_FINISHED || wp->reported)
                       return;
                     wp->reported = true;
                     // Let the first paint land before the test reads the screen.
                     g_timeout_add(
                         400,
                         +[](gpointer q) -> gboolean {
                           report_web_window(static_cast<WebWindow*>(q));
                           return G_SOURCE_REMOVE;
                         },
                         wp);
                   }),
                   ww);
  // g_filename_to_uri only accepts an absolute path, so a relative F fails here with exit status
  // 2.
  gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
  if (!uri) {
    std::fprintf(stderr, "e2e_tool: bad file %s\n", file);
    return 2;
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// gtk_clipboard_wait_for_text runs a nested main loop until the clipboard owner answers; it
// returns null when there is no owner or no text, giving exit status 1. The text is written
// without an added newline, so stdout holds exactly the clipboard's content.
int clipboard() {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* text = gtk_clipboard_wait_for_text(cb);
  if (!text)
    return 1;
  std::fputs(text, stdout);
  g_free(text);
  return 0;
}

int screenshot(int x, int y, int w, int h, const char* file) {
  GdkWindow* root = gdk_get_default_root_window();
  // The root window covers the whole screen, so X and Y are screen coordinates; a null pixbuf
  // means no pixels came back and exits with 1.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, x, y, w, h);
  if (!pixbuf)
    return 1;
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save(pixbuf, file, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}

// XStringToKeysym takes a keysym name such as "a" or "F5"; an unknown name yields keycode 0 and
// exit status 1. The grab covers exactly Control plus Mod1 (Alt), so the same key with extra
// modifiers such as Num Lock is a different combination.
int grab_key(const char* key) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(key));
  if (code == 0)
    return 1;
  XGrabKey(dpy, code, ControlMask | Mod1Mask, DefaultRootWindow(dpy), False, GrabModeAsync,
           GrabModeAsync);
  // Grab errors come back asynchronously; syncing makes the server handle the request before
  // "grabbed" is printed.
  XSync(dpy, False);
  std::printf("grabbed\n");
  std::fflush(stdout);
  // The main loop only keeps the display connection open; the grab lasts until the process is
  // killed.
  gtk_main();
  return 0;
}

int selection_owner(const char* name) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  // With False as its last argument XInternAtom creates the atom if it does not exist yet; an
  // unowned selection gives None, printed as 0.
  Window owner = XGetSelectionOwner(dpy, XInternAtom(dpy, name, False));
  std::printf("%lu\n", static_cast<unsigned long>(owner));
  return 0;
}

}  // namespace

// Without a display gtk_init_check fails and the tool exits with 2. Each command needs its exact
// argument count; atoi turns a non-number into 0, and clipboard ignores any extra arguments.
int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "e2e_tool: no display\n");
    return 2;
  }
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "text-window" && argc == 6)
    return text_window(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                       std::atoi(argv[5]));
  if (cmd == "web-window" && argc == 7)
    return web_window(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                      std::atoi(argv[5]), argv[6]);
  if (cmd == "clipboard")
    return clipboard();
  if (cmd == "screenshot" && argc == 7)
    return screenshot(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                      std::atoi(argv[5]), argv[6]);
  if (cmd == "grab-key" && argc == 3)
    return grab_key(argv[2]);
  if (cmd == "selection-owner" && argc == 3)
    return selection_owner(argv[2]);
  std::fprintf(
      stderr,
      "usage: e2e_tool text-window|web-window|clipboard|screenshot|grab-key|selection-owner ...\n");
  return 2;
}
