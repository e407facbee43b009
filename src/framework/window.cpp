// Windows with their web views: creation from a configuration, geometry in physical pixels,
// click-through, monitors.

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "framework/core.hpp"
#include "framework/ipc.hpp"
#include "framework/names.hpp"
#include "framework/pages.hpp"

#include <gdk/gdkx.h>
#undef Status

namespace bm::framework {

namespace detail {

namespace {

// Anything not positive is read as 1, so the physical-pixel conversions below never multiply or
// divide by zero.
int scale_of(const WindowRecord* rec) {
  int s = gtk_widget_get_scale_factor(rec->window);
  return s > 0 ? s : 1;
}

// Only when both hold do the live geometry queries below apply; otherwise the record's stored
// position and size are used.
bool mapped(const WindowRecord* rec) {
  return gtk_widget_get_mapped(rec->window) && gtk_widget_get_window(rec->window) != nullptr;
}

// What a signal handler knows of its window: the core (which may have gone) and the label.
struct Signals {
  // Weak, so a handler that fires after the core has gone does nothing instead of keeping the core
  // alive.
  std::weak_ptr<Core> core;
  // The record is looked up by this label on each signal, so a window already removed from the
  // core yields no binding.
  std::string label;
};

// The core and the record of a window, while both exist.
struct Bound {
  std::shared_ptr<Core> core;
  WindowRecord* rec = nullptr;
  explicit operator bool() const { return rec != nullptr; }
};

// A null Signals, a core that has gone, or a label the core no longer knows each give a Bound with
// a null rec, which tests false.
Bound bind(const Signals* s) {
  Bound b;
  if (!s)
    return b;
  b.core = s->core.lock();
  if (b.core)
    b.rec = b.core->find(s->label);
  return b;
}

Bound bind(GtkWidget* window) {
  // Reads the Signals that connect_signals attached to the window under "bm-signals", for handlers
  // connected with no data of their own.
  return bind(static_cast<Signals*>(g_object_get_data(G_OBJECT(window), "bm-signals")));
}

// Connects a handler whose data is a Signals of its own, freed with the connection.
void connect(gpointer instance, const char* signal, GCallback callback, const Signals& s) {
  // Each connection owns a fresh copy of `s`. The destroy notify deletes it when the handler is
  // disconnected or the instance is finalised.
  g_signal_connect_data(
      instance, signal, callback, new Signals(s),
      [](gpointer p, GClosure*) { delete static_cast<Signals*>(p); }, GConnectFlags(0));
}

void apply_css(GtkWidget* widget, const char* css) {
  // The style context keeps its own reference to the provider, so dropping the local one at the
  // end leaves the style in force.
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The overlay title bar: the page's content runs under a transparent header bar that keeps the
// window buttons and moves the window when dragged. It draws no title over the page; the window
// keeps its title for the window manager.
GtkWidget* overlay_title_bar(GtkWidget* window, GtkWidget* webview) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), webview);
  GtkWidget* header = gtk_header_bar_new();
  // An empty box as the custom title keeps the header bar from drawing any title text over the
  // page.
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header),
                                  gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  // The window buttons stand at the left, where a page under an overlaid title bar keeps room.
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header), "close,minimize,maximize:");
  // Aligned to the top, so the header bar covers a strip over the page rather than the whole
  // overlay.
  gtk_widget_set_valign(header, GTK_ALIGN_START);
  apply_css(header,
            "headerbar { background: transparent; border: none; box-shadow: none;"
            " min-height: 40px; padding: 0 6px; }");
  // The header sits in an invisible event box, which receives the button presses that start a
  // window drag.
  GtkWidget* events = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(events), FALSE);
  gtk_container_add(GTK_CONTAINER(events), header);
  gtk_widget_set_valign(events, GTK_ALIGN_START);
  g_signal_connect(events, "button-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer) -> gboolean {
                     // Only a single press of the primary button starts a move. Double clicks and
                     // other buttons pass on to other handlers.
                     if (e->button != 1 || e->type != GDK_BUTTON_PRESS)
                       return FALSE;
                     gtk_window_begin_move_drag(GTK_WINDOW(gtk_widget_get_toplevel(w)), 1,
                                                static_cast<int>(e->x_root),
                                                static_cast<int>(e->y_root), e->time);
                     // TRUE stops the press here once the window manager's move has begun.
                     return TRUE;
                   }),
                   nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), events);
  // An empty title bar widget keeps the system's own title bar away.
  GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(empty, -1, 0);
  gtk_window_set_titlebar(GTK_WINDOW(window), empty);
  return overlay;
}

// Pop-up windows are always refused. A navigation goes ahead only while the core is alive and the
// URI is its own, about:blank or about:srcdoc. Every other decision type is left to WebKit's
// default by returning FALSE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto core = static_cast<Signals*>(data)->core.lock();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string u = uri ? uri : "";
    // A missing URI becomes the empty text, which is refused unless the core counts it as its own.
    if (!core || (!core->is_own_uri(u) && u != "about:blank" && u != "about:srcdoc")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Application windows show no browser menu (back, forward, stop, reload, inspector): only the
// editing items of a text field or a selection stay, and nothing opens when none is left.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  // With neither an editable field nor a selection under the pointer, TRUE suppresses the menu
  // entirely.
  if (!webkit_hit_test_result_context_is_editable(hit) &&
      !webkit_hit_test_result_context_is_selection(hit))
    return TRUE;
  auto editing = [](WebKitContextMenuItem* item) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return true;
      default:
        return false;
    }
  };
  // Kept: the editing items, and a separator only between two of them.
  std::vector<WebKitContextMenuItem*> drop;
  WebKitContextMenuItem* last = nullptr;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    // A separator is kept only right after a kept item that is not a separator, so leading and
    // repeated separators go. For example, [Back, sep, Copy, sep, sep, Paste] keeps Copy, sep,
    // Paste.
    bool keep = webkit_context_menu_item_is_separator(item)
                    ? last && !webkit_context_menu_item_is_separator(last)
                    : editing(item);
    if (keep)
      last = item;
    else
      drop.push_back(item);
  }
  // A separator left at the end has nothing after it, so it is dropped too.
  if (last && webkit_context_menu_item_is_separator(last))
    drop.push_back(last);
  // Items are removed only after the walk, so the item list is not changed while it is being
  // traversed.
  for (WebKitContextMenuItem* item : drop)
    webkit_context_menu_remove(menu, item);
  // FALSE shows the trimmed menu. TRUE opens nothing when no item was kept.
  return last ? FALSE : TRUE;
}

// ---- A new window, step by step ----

// The toplevel with the configuration's title, decorations and window-manager hints.
GtkWidget* new_window(const WindowConfig& config) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
  // The one skip_taskbar option also hides the window from the pager.
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar);
  if (config.visible_on_all_workspaces)
    gtk_window_stick(GTK_WINDOW(window));
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
  // With an RGBA visual, when the screen offers one, the window can carry alpha. Being
  // app-paintable with a transparent CSS background keeps GTK from painting an opaque background
  // over it.
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual)
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    apply_css(window, "window { background-color: transparent; }");
  }
  // The shadow is removed only from an undecorated window with shadow turned off.
  if (!config.shadow && !config.decorations)
    apply_css(window, "window { box-shadow: none; }");
  return window;
}

// The page's side of IPC: the two message handlers, and a script that runs first in every
// document. The page learns its window's label; labels hold no character that needs escaping.
// `window.__ipc.postMessage(text)` sends a call and answers a promise of its answer's text; the
// core settles it through `window.__ipcAnswer` by the call's id, which names the document too, so
// an answer meant for a document before a reload settles nothing. Events that come before the
// page's event module has loaded wait in a queue it takes over; the core learns that the
// document can receive them.
void install_page_bridge(WebKitUserContentManager* content, const std::string& label) {
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  webkit_user_content_manager_register_script_message_handler(content, "ipcReady");
  // The label goes between single quotes as it stands. Each document draws a random load id from
  // two 32-bit words, and call ids are "load.counter", so an answer keyed to an earlier document
  // finds no pending call and is ignored. A non-text message is rejected without being posted. The
  // queue of unheard events keeps at most 1024 entries, dropping the oldest first.
  std::string metadata =
      "Object.defineProperty(window,'__ipcMetadata',{value:Object.freeze({"
      "windowLabel:'" +
      label +
      "'})});"
      "(()=>{const handler=window.webkit.messageHandlers.ipc;const calls=new Map();"
      "const words=crypto.getRandomValues(new Uint32Array(2));"
      "const load=words[0].toString(36)+'-'+words[1].toString(36);let next=0;"
      "Object.defineProperty(window,'__ipcAnswer',{value:(id,ok,text)=>{"
      "const call=calls.get(id);if(!call)return;calls.delete(id);"
      "if(ok)call.resolve(text);else call.reject(text);}});"
      "Object.defineProperty(window,'__ipc',{value:Object.freeze({postMessage:(message)=>"
      "new Promise((resolve,reject)=>{"
      "if(typeof message!=='string'){reject('invalid IPC message: expected a JSON text');return;}"
      "const id=load+'.'+(next++);calls.set(id,{resolve,reject});"
      "try{handler.postMessage(id+':'+message);}catch(e){calls.delete(id);reject(String(e));}"
      "})})});})();"
      "window.__ipcUnheardQueue=[];"
      "window.__ipcUnheard=(m)=>{const q=window.__ipcUnheardQueue;"
      "q.push(m);if(q.length>1024)q.shift();};"
      "window.webkit.messageHandlers.ipcReady.postMessage('');";
  // The script runs in the top frame only, at document start, so the bridge exists before any page
  // script runs.
  WebKitUserScript* script =
      webkit_user_script_new(metadata.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds the script, so the local reference is released.
  webkit_user_script_unref(script);
}

// The web view of a window, with the page bridge, no pop-ups or developer tools, and the
// configured background behind the page.
GtkWidget* new_web_view(WebKitWebContext* web_context, bool automation,
                        const WindowConfig& config) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_page_bridge(content, config.label);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // An opaque window draws without WebKit's compositing mode: with it, on software GL, the
  // first picture of a new or re-shown window comes seconds after its page is ready, and a
  // re-shown window shows its last picture from before it was hidden meanwhile. Only a
  // transparent window needs it, to let the live screen show through.
  if (!config.transparent)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The automation flag marks every web view of this core as controlled by automation or not.
  GtkWidget* webview = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // The web view now holds the settings and the content manager, so the local references are
  // dropped.
  g_object_unref(settings);
  g_object_unref(content);

  // A transparent window gets a fully transparent background whatever colour is configured.
  // Otherwise the configured colour is used, or opaque white when there is none. Each 0–255
  // channel becomes a 0–1 fraction, so 128 becomes about 0.502.
  Rgba bg = config.transparent ? Rgba{0, 0, 0, 0}
                               : config.background_color.value_or(Rgba{255, 255, 255, 255});
  GdkRGBA color{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(webview), &color);
  return webview;
}

// The work area of the monitor a window opens on: the one at its configured position, else the
// primary one, else the first.
std::optional<GdkRectangle> opening_work_area(const WindowConfig& config) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return std::nullopt;
  GdkMonitor* monitor = nullptr;
  // The configured position chooses the monitor only when x or y is set, and a missing coordinate
  // counts as 0.
  if (config.x || config.y)
    monitor = gdk_display_get_monitor_at_point(display,
                                               static_cast<int>(std::lround(config.x.value_or(0))),
                                               static_cast<int>(std::lround(config.y.value_or(0))));
  if (!monitor)
    monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor)
    return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // An empty work area is treated like having no monitor, so the caller does no clamping.
  if (area.width <= 0 || area.height <= 0)
    return std::nullopt;
  return area;
}

// The web view in its window (under an overlaid title bar if asked), at the record's size, with
// the configured minimum size and position. The size and minimum size of a resizable window
// with a minimum size are held within the work area of the monitor it opens on, so that it fits
// a small screen and maximises to it (a window of a fixed content size keeps its size).
void lay_out(WindowRecord& rec) {
  const WindowConfig& config = rec.config;
  // Only a resizable window with a minimum size is clamped. For example, a 1600×1000 request on a
  // 1366×728 work area becomes 1366×728, and a minimum width of 1400 becomes 1366.
  std::optional<GdkRectangle> area = config.resizable && (config.min_width || config.min_height)
                                         ? opening_work_area(config)
                                         : std::nullopt;
  if (area) {
    rec.width = std::min(rec.width, area->width);
    rec.height = std::min(rec.height, area->height);
  }
  GtkWidget* child = rec.webview;
  // The overlay title bar is used only on a decorated window. An undecorated one takes the web
  // view directly as its child.
  if (config.title_bar_style == TitleBarStyle::Overlay && config.decorations) {
    child = overlay_title_bar(rec.window, rec.webview);
  }
  // rec.content is the widget that later size requests target, whether that is the overlay or the
  // web view.
  rec.content = child;
  gtk_container_add(GTK_CONTAINER(rec.window), child);

  // A resizable window gets only a default size that the user can change. A fixed one pins its
  // content with a size request instead.
  if (config.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(rec.window), rec.width, rec.height);
  } else {
    gtk_widget_set_size_request(child, rec.width, rec.height);
  }
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(config.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(config.min_height.value_or(0)));
    if (area) {
      hints.min_width = std::min(hints.min_width, area->width);
      hints.min_height = std::min(hints.min_height, area->height);
    }
    // Only the minimum-size hint is set, and a missing minimum dimension is 0.
    gtk_window_set_geometry_hints(GTK_WINDOW(rec.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The record keeps the position as well, so hide can move the window back there before the next
  // show.
  if (config.x || config.y) {
    rec.x = static_cast<int>(std::lround(config.x.value_or(0)));
    rec.y = static_cast<int>(std::lround(config.y.value_or(0)));
    gtk_window_move(GTK_WINDOW(rec.window), rec.x, rec.y);
  }
}

void set_icon(GtkWidget* window, const std::optional<Icon>& icon) {
  // An icon with no width, or whose pixel data is not width × height × 4 bytes, is ignored without
  // an error.
  if (!icon || icon->width <= 0 ||
      icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4)
    return;
  // The pixbuf reads the RGBA bytes in place, with 8 bits per channel, alpha, a row stride of
  // width × 4, and no destroy function.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                               icon->height, icon->width * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
  g_object_unref(pixbuf);
}

// ---- A window's signals ----

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Returning no widget refuses every new web view WebKit asks for, alongside the new-window
  // refusal in on_decide_policy.
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only two load events matter. A start tells the event side that a new load began; a commit
  // tells the core the page has loaded.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED)
    return;
  Bound b = bind(static_cast<Signals*>(data));
  if (!b)
    return;
  if (event == WEBKIT_LOAD_STARTED) {
    b.core->events().load_started(b.rec);
  } else {
    b.core->page_loaded(b.rec);
  }
}

void on_bridge_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  // The page script posts ipcReady once at document start. This tells the event side that the
  // document can now receive events.
  if (Bound b = bind(static_cast<Signals*>(data)))
    b.core->events().bridge_up(b.rec);
}

// A call from a window that is going gets no answer: its page goes with it.
void on_ipc_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  // The call's text goes to receive_message together with the core and the record that sent it.
  Bound b = bind(static_cast<Signals*>(data));
  if (b)
    receive_message(*b.core, b.rec, message_text(message));
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  // FALSE lets GTK go on to destroy the window once the core has been told of the close request.
  if (Bound b = bind(w))
    b.core->window_event(b.rec->label, WindowEventKind::CloseRequested);
  return FALSE;
}

void on_destroy(GtkWidget* w, gpointer) {
  if (Bound b = bind(w))
    b.core->on_destroyed(b.rec);
}

void focus_changed(GtkWidget* w, bool focused) {
  if (Bound b = bind(w)) {
    // Each change is reported twice: as a window event, and as a page event "window:focus" or
    // "window:blur" that carries the focus flag.
    std::string label = b.rec->label;
    b.core->window_event(label, focused ? WindowEventKind::Focused : WindowEventKind::Blurred);
    b.core->events().emit(label, focused ? "window:focus" : "window:blur", focused);
  }
}

gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer) {
  focus_changed(w, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget* w, GdkEvent*, gpointer) {
  focus_changed(w, false);
  return FALSE;
}

// The position comes from the configure event, but the size from gtk_window_get_size. Only real
// changes raise events: a drag by (10, 0) at an unchanged size raises Moved alone.
gboolean on_configure(GtkWidget* w, GdkEventConfigure* e, gpointer) {
  Bound b = bind(w);
  if (!b)
    return FALSE;
  WindowRecord* r = b.rec;
  std::string label = r->label;
  bool moved = r->x != e->x || r->y != e->y;
  r->x = e->x;
  r->y = e->y;
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  bool resized = width != r->width || height != r->height;
  r->width = width;
  r->height = height;
  if (moved)
    b.core->window_event(label, WindowEventKind::Moved);
  if (resized)
    b.core->window_event(label, WindowEventKind::Resized);
  return FALSE;
}

// The web view's and the window's handlers. The window carries `sig` for its own handlers; the
// web view's each hold a copy.
void connect_signals(const WindowRecord& rec, const Signals& sig) {
  // The window owns one Signals for its own handlers, freed with the window. bind(GtkWidget*)
  // reads it, which is why those handlers are connected with no data.
  g_object_set_data_full(G_OBJECT(rec.window), "bm-signals", new Signals(sig),
                         [](gpointer p) { delete static_cast<Signals*>(p); });

  GtkWidget* webview = rec.webview;
  // Handlers that need the core get their own copies through connect. The context-menu and create
  // handlers need none.
  connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), sig);
  g_signal_connect(webview, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(webview, "create", G_CALLBACK(on_create), nullptr);
  connect(webview, "load-changed", G_CALLBACK(on_load_changed), sig);
  WebKitUserContentManager* content =
      webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(webview));
  // The "::ipcReady" and "::ipc" details match the names registered in install_page_bridge, so
  // each message name reaches its own handler.
  connect(content, "script-message-received::ipcReady", G_CALLBACK(on_bridge_ready), sig);
  connect(content, "script-message-received::ipc", G_CALLBACK(on_ipc_message), sig);

  GtkWidget* window = rec.window;
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
}

}  // namespace

// A key that is absent or null keeps the WindowConfig default, and a present key of the wrong type
// fails with a message naming it.
Result<WindowConfig> window_config_from_json(const Json& o) {
  if (!o.is_object())
    return make_error("window options must be an object");
  WindowConfig c;
  auto text = [&](const char* key, std::string& out) -> Status {
    if (!o.contains(key) || o[key].is_null())
      return {};
    if (!o[key].is_string())
      return make_error(std::string("window option ") + key + " must be a text");
    out = o[key].get<std::string>();
    return {};
  };
  auto number = [&](const char* key, std::optional<double>& out) -> Status {
    if (!o.contains(key) || o[key].is_null())
      return {};
    // X11 keeps window coordinates and sizes in 16 bits.
    if (!o[key].is_number() || !std::isfinite(o[key].get<double>()) ||
        std::fabs(o[key].get<double>()) > 32767)
      return make_error(std::string("window option ") + key +
                        " must be a finite number within ±32767");
    out = o[key].get<double>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    if (!o.contains(key) || o[key].is_null())
      return {};
    if (!o[key].is_boolean())
      return make_error(std::string("window option ") + key + " must be true or false");
    out = o[key].get<bool>();
    return {};
  };
  // Every check runs while the array is built. The loop below then reports the first failure in
  // this order.
  Status checks[] = {
      text("label", c.label),
      text("url", c.url),
      text("title", c.title),
      number("width", c.width),
      number("height", c.height),
      number("minWidth", c.min_width),
      number("minHeight", c.min_height),
      number("x", c.x),
      number("y", c.y),
      flag("decorations", c.decorations),
      flag("shadow", c.shadow),
      flag("transparent", c.transparent),
      flag("resizable", c.resizable),
      flag("alwaysOnTop", c.always_on_top),
      flag("skipTaskbar", c.skip_taskbar),
      flag("visibleOnAllWorkspaces", c.visible_on_all_workspaces),
      flag("visible", c.visible),
      flag("focus", c.focus),
  };
  for (const Status& s : checks) {
    if (!s)
      return make_error(s.error());
  }
  if (o.contains("titleBarStyle") && !o["titleBarStyle"].is_null()) {
    // A titleBarStyle that is not text becomes "", which fails the check below as an unknown
    // style.
    std::string style = o["titleBarStyle"].is_string() ? o["titleBarStyle"].get<std::string>() : "";
    if (style == "overlay") {
      c.title_bar_style = TitleBarStyle::Overlay;
    } else if (style != "visible") {
      return make_error("window option titleBarStyle must be \"visible\" or \"overlay\"");
    }
  }
  if (o.contains("backgroundColor") && !o["backgroundColor"].is_null()) {
    const Json& b = o["backgroundColor"];
    Rgba rgba;
    bool ok = false;
    // "#RRGGBB" keeps alpha at 255, while "#RRGGBBAA" reads all four; "#ff000080" gives r 255, g
    // 0, b 0, a 128. Any other length, or hex digits that do not parse, leaves ok false.
    if (b.is_string()) {
      std::string s = b.get<std::string>();
      unsigned r = 0, g = 0, bl = 0, a = 255;
      if (s.size() == 9 && s[0] == '#' &&
          std::sscanf(s.c_str() + 1, "%2x%2x%2x%2x", &r, &g, &bl, &a) == 4)
        ok = true;
      if (s.size() == 7 && s[0] == '#' && std::sscanf(s.c_str() + 1, "%2x%2x%2x", &r, &g, &bl) == 3)
        ok = true;
      rgba = Rgba{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                  static_cast<std::uint8_t>(bl), static_cast<std::uint8_t>(a)};
    } else if (b.is_array() && (b.size() == 3 || b.size() == 4)) {
      // An array of 3 or 4 integers from 0 to 255 is accepted, with a missing fourth meaning 255.
      // Any element that is not an integer or is out of range fails the whole colour.
      ok = true;
      std::uint8_t v[4] = {0, 0, 0, 255};
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (!b[i].is_number_integer() || b[i].get<int>() < 0 || b[i].get<int>() > 255)
          ok = false;
        else
          v[i] = static_cast<std::uint8_t>(b[i].get<int>());
      }
      rgba = Rgba{v[0], v[1], v[2], v[3]};
    }
    if (!ok)
      return make_error("window option backgroundColor must be \"#RRGGBB[AA]\" or [r, g, b, a]");
    c.background_color = rgba;
  }
  return c;
}

// The label must be valid and unused. Only then is the page URL resolved from the core's origin
// and the configured url, and its error, if any, is returned.
Result<std::string> Core::check_new_window(const WindowConfig& config) {
  if (Status s = check_window_label(config.label); !s)
    return make_error(s.error());
  if (find(config.label)) {
    return make_error("a window with the label \"" + config.label + "\" already exists");
  }
  return page_url(origin_, config.url);
}

// The record is registered in windows_ before the load starts, so signal handlers that bind by
// label already find it.
Result<WindowRecord*> Core::create_window(const WindowConfig& config) {
  auto url = check_new_window(config);
  if (!url)
    return make_error(url.error());

  auto rec = std::make_unique<WindowRecord>();
  rec->label = config.label;
  rec->config = config;
  // The size defaults to 800×600 when none is configured. These are GTK's logical pixels, not
  // physical ones.
  rec->width = static_cast<int>(std::lround(config.width.value_or(800)));
  rec->height = static_cast<int>(std::lround(config.height.value_or(600)));
  rec->window = new_window(config);
  rec->webview = new_web_view(web_context_, automation_, config);
  // Only transparent windows get a Backdrop, drawn on the window's "draw" signal.
  if (config.transparent) {
    rec->backdrop = std::make_unique<Backdrop>();
    g_signal_connect(rec->window, "draw", G_CALLBACK(Backdrop::on_draw), rec->backdrop.get());
  }
  lay_out(*rec);
  connect_signals(*rec, Signals{weak_from_this(), config.label});

  // The load starts the web process; it comes up while the window is realised and shown.
  WindowRecord* raw = rec.get();
  // windows_ now owns the record. raw stays valid until on_destroyed takes it out of the map.
  windows_[config.label] = std::move(rec);
  window_order_.push_back(config.label);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(raw->webview), url->c_str());

  // The content is shown and the window realised even when it stays hidden, so a GdkWindow exists
  // before the first show.
  gtk_widget_show_all(raw->content);
  gtk_widget_realize(raw->window);
  set_icon(raw->window, context_.default_window_icon);
  if (config.visible)
    gtk_widget_show(raw->window);
  return raw;
}

// The close request is raised first. The record is then looked up again by label and destroyed
// only if it is still registered.
void Core::close_window(WindowRecord* rec) {
  std::string label = rec->label;
  window_event(label, WindowEventKind::CloseRequested);
  if (WindowRecord* still = find(label))
    gtk_widget_destroy(still->window);
}

// The events are forgotten and the plugins told before the record leaves the map. Destroyed and
// "window:destroyed" follow, and the last window to go after start requests exit with code 0.
void Core::on_destroyed(WindowRecord* rec) {
  std::string label = rec->label;
  events_.forget(label);
  for (auto& p : plugins_)
    p->page_unloaded(handle(), label);
  // Keep the record until GTK has finished with the widgets.
  auto node = windows_.extract(label);
  std::erase(window_order_, label);
  if (!node.empty()) {
    WindowRecord* owned = node.mapped().release();
    // The record is deleted from an idle callback, not here, so the widgets it refers to outlive
    // the destroy signal now running.
    g_idle_add(
        [](gpointer p) -> gboolean {
          delete static_cast<WindowRecord*>(p);
          return G_SOURCE_REMOVE;
        },
        owned);
  }
  window_event(label, WindowEventKind::Destroyed);
  events_.emit(label, "window:destroyed", nullptr);
  // started_ keeps windows that are destroyed before the core has started from ending the process.
  if (windows_.empty() && started_)
    request_exit(0);
}

std::vector<Monitor> Core::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return out;
  // Logical geometry times the scale gives physical pixels. A 1920×1080 monitor at (1920, 0) with
  // scale 2 reports position (3840, 0) and size 3840×2160.
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = gdk_monitor_get_scale_factor(m);
    if (scale < 1)
      scale = 1;
    Monitor mon;
    const char* model = gdk_monitor_get_model(m);
    // A monitor with no model gets an empty name, which monitor_json turns into null.
    mon.name = model ? model : "";
    mon.position = {g.x * scale, g.y * scale};
    mon.size = {g.width * scale, g.height * scale};
    mon.scale_factor = scale;
    out.push_back(mon);
  }
  return out;
}

namespace {

// Matching is by physical geometry against the list from monitors(). Of two monitors with
// identical geometry, the first in the list is returned.
std::optional<Monitor> find_monitor(const std::vector<Monitor>& list, GdkMonitor* m) {
  if (!m)
    return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  for (const Monitor& mon : list) {
    if (mon.position.x == g.x * scale && mon.position.y == g.y * scale &&
        mon.size.width == g.width * scale && mon.size.height == g.height * scale)
      return mon;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Monitor> Core::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return std::nullopt;
  return find_monitor(monitors(), gdk_display_get_primary_monitor(display));
}

std::optional<Monitor> Core::monitor_of(WindowRecord* rec) const {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* w = gtk_widget_get_window(rec->window);
  if (!display || !w)
    return std::nullopt;
  // A window that has not been realised has no GdkWindow, so it gives no monitor.
  return find_monitor(monitors(), gdk_display_get_monitor_at_window(display, w));
}

Json Core::monitor_json(const Monitor& m) const {
  return Json{{"name", m.name.empty() ? Json(nullptr) : Json(m.name)},
              {"position", {{"x", m.position.x}, {"y", m.position.y}}},
              {"size", {{"width", m.size.width}, {"height", m.size.height}}},
              {"scaleFactor", m.scale_factor}};
}

}  // namespace detail

// ---- Window ----

using detail::WindowRecord;

Window::Window(std::shared_ptr<detail::Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

// How long the windows under one that has gone may take to repaint before the screen is read.
constexpr std::chrono::milliseconds kScreenSettle{150};

// Declares `rec` in the calling scope and returns an error naming the label when the core no
// longer has the window, since a Window handle can outlive its window.
#define BM_WINDOW_OR_FAIL(rec)             \
  WindowRecord* rec = core_->find(label_); \
  if (!rec)                                \
  return make_error("window not found: " + label_)

Status Window::show() const {
  BM_WINDOW_OR_FAIL(rec);
  // This applies only to an unmapped window with a backdrop. When the backdrop is not needed, or
  // take fails, it is dropped before the window is shown.
  if (rec->backdrop && !detail::mapped(rec)) {
    if (!detail::Backdrop::needed(rec->window, rec->webview) ||
        !rec->backdrop->take(rec->window, rec->webview, rec->x, rec->y, rec->width, rec->height))
      rec->backdrop->drop();
  }
  gtk_widget_show(rec->window);
  // A cursor-ignoring state recorded earlier is applied again after showing, and its status
  // becomes the result.
  if (rec->ignore_cursor)
    return set_ignore_cursor_events(true);
  return {};
}

// A transparent window needing a backdrop waits until kScreenSettle has passed since any window
// was last hidden. Hidden 40 ms ago means a 110 ms wait. Every other case shows at once, and done
// always receives show's status.
void Window::show_settled(std::function<void(Status)> done) const {
  WindowRecord* rec = core_->find(label_);
  if (!rec || !rec->backdrop || detail::mapped(rec) ||
      !detail::Backdrop::needed(rec->window, rec->webview))
    return done(show());
  auto since = std::chrono::steady_clock::now() - core_->last_hidden;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kScreenSettle - since).count();
  if (wait <= 0)
    return done(show());
  // The timeout source owns the callback and its copy of this Window, deletes it through the
  // destroy notify, and runs it only once.
  auto* pending =
      new std::function<void()>([self = *this, done = std::move(done)] { done(self.show()); });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait),
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Status Window::hide() const {
  BM_WINDOW_OR_FAIL(rec);
  // GTK forgets the position of a hidden window; keep it for the next show.
  if (detail::mapped(rec)) {
    // last_hidden is recorded only for a mapped window; show_settled reads it.
    core_->last_hidden = std::chrono::steady_clock::now();
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(rec->window), &x, &y);
    rec->x = x;
    rec->y = y;
  }
  gtk_widget_hide(rec->window);
  // Moving the hidden window sets the position its next show uses.
  gtk_window_move(GTK_WINDOW(rec->window), rec->x, rec->y);
  return {};
}

Status Window::close() const {
  BM_WINDOW_OR_FAIL(rec);
  core_->close_window(rec);
  return {};
}

Status Window::set_focus() const {
  BM_WINDOW_OR_FAIL(rec);
  // The window is both presented and given keyboard focus directly through GDK, each with the
  // current time as the timestamp.
  gtk_window_present_with_time(GTK_WINDOW(rec->window), GDK_CURRENT_TIME);
  if (GdkWindow* w = gtk_widget_get_window(rec->window))
    gdk_window_focus(w, GDK_CURRENT_TIME);
  return {};
}

Status Window::unminimize() const {
  BM_WINDOW_OR_FAIL(rec);
  gtk_window_deiconify(GTK_WINDOW(rec->window));
  return {};
}

Result<bool> Window::is_focused() const {
  BM_WINDOW_OR_FAIL(rec);
  return static_cast<bool>(gtk_window_has_toplevel_focus(GTK_WINDOW(rec->window)));
}

Result<bool> Window::is_visible() const {
  BM_WINDOW_OR_FAIL(rec);
  return static_cast<bool>(gtk_widget_get_visible(rec->window));
}

Result<PhysicalPosition> Window::outer_position() const {
  BM_WINDOW_OR_FAIL(rec);
  int s = detail::scale_of(rec);
  // A mapped window reports its live frame extents. Otherwise the stored position is scaled, so
  // (100, 50) at scale 2 gives (200, 100).
  if (detail::mapped(rec)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gtk_widget_get_window(rec->window), &r);
    return PhysicalPosition{r.x * s, r.y * s};
  }
  return PhysicalPosition{rec->x * s, rec->y * s};
}

Result<PhysicalPosition> Window::inner_position() const {
  BM_WINDOW_OR_FAIL(rec);
  int s = detail::scale_of(rec);
  if (detail::mapped(rec)) {
    int x = 0, y = 0;
    // The origin is that of the window's own area, without the frame, so it differs from
    // outer_position by the decorations.
    gdk_window_get_origin(gtk_widget_get_window(rec->window), &x, &y);
    return PhysicalPosition{x * s, y * s};
  }
  return PhysicalPosition{rec->x * s, rec->y * s};
}

Result<PhysicalSize> Window::inner_size() const {
  BM_WINDOW_OR_FAIL(rec);
  int s = detail::scale_of(rec);
  if (detail::mapped(rec)) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(rec->window), &w, &h);
    return PhysicalSize{w * s, h * s};
  }
  // An unmapped window has no frame to measure, so inner_size and outer_size both give the stored
  // size.
  return PhysicalSize{rec->width * s, rec->height * s};
}

Result<PhysicalSize> Window::outer_size() const {
  BM_WINDOW_OR_FAIL(rec);
  int s = detail::scale_of(rec);
  if (detail::mapped(rec)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gtk_widget_get_window(rec->window), &r);
    return PhysicalSize{r.width * s, r.height * s};
  }
  return PhysicalSize{rec->width * s, rec->height * s};
}

Result<double> Window::scale_factor() const {
  BM_WINDOW_OR_FAIL(rec);
  return static_cast<double>(detail::scale_of(rec));
}

Status Window::set_position(PhysicalPosition p) const {
  BM_WINDOW_OR_FAIL(rec);
  int s = detail::scale_of(rec);
  // Physical pixels are divided by the scale and rounded. (301, 0) at scale 2 gives logical (151,
  // 0).
  rec->x = static_cast<int>(std::lround(static_cast<double>(p.x) / s));
  rec->y = static_cast<int>(std::lround(static_cast<double>(p.y) / s));
  gtk_window_move(GTK_WINDOW(rec->window), rec->x, rec->y);
  return {};
}

Status Window::set_size(PhysicalSize size) const {
  BM_WINDOW_OR_FAIL(rec);
  if (size.width <= 0 || size.height <= 0)
    return make_error("a window size must be positive");
  int s = detail::scale_of(rec);
  rec->width = static_cast<int>(std::lround(static_cast<double>(size.width) / s));
  rec->height = static_cast<int>(std::lround(static_cast<double>(size.height) / s));
  // A fixed-size window is held by its content's size request, so that request changes along with
  // the window's size.
  if (!rec->config.resizable)
    gtk_widget_set_size_request(rec->content, rec->width, rec->height);
  gtk_window_resize(GTK_WINDOW(rec->window), rec->width, rec->height);
  return {};
}

Status Window::set_ignore_cursor_events(bool ignore) const {
  BM_WINDOW_OR_FAIL(rec);
  // Realising first gives even a window never shown a GdkWindow to shape.
  gtk_widget_realize(rec->window);
  GdkWindow* w = gtk_widget_get_window(rec->window);
  if (!w)
    return make_error("window is not realised: " + label_);
  rec->ignore_cursor = ignore;
  if (ignore) {
    // An empty input shape lets pointer events pass through the window. A null region restores
    // normal input.
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(w, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(w, nullptr, 0, 0);
  }
  return {};
}

Status Window::keep_below(bool below) const {
  BM_WINDOW_OR_FAIL(rec);
  gtk_window_set_keep_below(GTK_WINDOW(rec->window), below);
  // Without a window manager the state above has nothing to act on: restack it directly.
  if (GdkWindow* w = gtk_widget_get_window(rec->window); below && w) {
    gdk_window_lower(w);
    gdk_display_flush(gdk_window_get_display(w));
  }
  return {};
}

Result<unsigned long> Window::native_id() const {
  BM_WINDOW_OR_FAIL(rec);
  GdkWindow* w = gtk_widget_get_window(rec->window);
  // 0 stands for no X11 window, whether the window is unrealised or runs on another GDK backend.
  if (!w || !GDK_IS_X11_WINDOW(w))
    return 0ul;
  return static_cast<unsigned long>(gdk_x11_window_get_xid(w));
}

Status Window::eval(const std::string& script) const {
  BM_WINDOW_OR_FAIL(rec);
  // No result callback is given, so the returned success only means the script was handed to the
  // web view; errors in the script are not reported.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(rec->webview), script.c_str(), -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

#undef BM_WINDOW_OR_FAIL

}  // namespace bm::framework
