/*
 * Carries out the framework's built-in plug-in commands that a page calls by
 * "plugin:{name}|{command}". framework_command picks a handler from kPlugins by plugin name. Each
 * handler checks its JSON arguments, acts through Core, Window or GTK, and answers through the
 * Responder by resolve or reject. Window commands act on the caller's window unless a label is
 * given, and positions and sizes from the page become physical pixels through the window's scale
 * factor. Any name a handler does not know is rejected as unsupported.
 */
#include "framework/commands.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

#include "framework/core.hpp"
#include "framework/events.hpp"
#include "framework/names.hpp"

namespace bm::framework::detail {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFrameworkVersion = "1.0.0";

// A missing key and a value that is not a text are rejected with the same message, which names the
// key.
Result<std::string> text_arg(const Json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_string()) {
    return make_error(std::string("missing or invalid argument `") + key + "`: expected a text");
  }
  return args[key].get<std::string>();
}

// NaN and infinities are refused, so the arithmetic and int conversion in physical_pair only ever
// see finite values.
Result<double> number_arg(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_number() ||
      !std::isfinite(o[key].get<double>())) {
    return make_error(std::string("missing or invalid argument `") + key +
                      "`: expected a finite number");
  }
  return o[key].get<double>();
}

// The callback and listener ids of the page are 32-bit.
std::optional<std::uint32_t> id_arg(const Json& args, const char* key) {
  // Negative, fractional and over-32-bit values all count as absent; for example, 4294967296 is
  // refused while 4294967295 passes.
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned() ||
      it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return it->get<std::uint32_t>();
}

// X11 keeps window coordinates and sizes in 16 bits.
constexpr double kCoordinateLimit = 32767;

// {type: "Physical"|"Logical", x, y} or {type, width, height}; `a` and `b` name the two fields.
Result<std::pair<int, int>> physical_pair(const Json& value, const char* a, const char* b,
                                          int scale) {
  if (!value.is_object())
    return make_error("expected an object with a type, " + std::string(a) + " and " + b);
  // A value without a type is taken as physical pixels.
  std::string type = "Physical";
  if (auto t = value.find("type"); t != value.end()) {
    if (!t->is_string())
      return make_error("invalid unit type " + t->dump() + ": expected Physical or Logical");
    type = t->get<std::string>();
  }
  auto first = number_arg(value, a);
  if (!first)
    return make_error(first.error());
  auto second = number_arg(value, b);
  if (!second)
    return make_error(second.error());
  double f = 1;
  // Logical values are multiplied by the integer scale; for example, {type: "Logical", x: 100.4,
  // y: -3} at scale 2 becomes (201, -6).
  if (type == "Logical") {
    f = scale;
  } else if (type != "Physical") {
    return make_error("unknown unit type \"" + type + "\": expected Physical or Logical");
  }
  double x = first.value() * f;
  double y = second.value() * f;
  // The bound scales with f, so a logical value is limited to ±32767 before scaling and a physical
  // one to ±32767 pixels.
  if (std::fabs(x) > kCoordinateLimit * f || std::fabs(y) > kCoordinateLimit * f) {
    return make_error(std::string(a) + " and " + b + " must lie within ±" +
                      std::to_string(static_cast<int>(kCoordinateLimit)) + " pixels");
  }
  // Half up, towards positive infinity.
  auto round = [](double v) { return static_cast<int>(std::floor(v + 0.5)); };
  // With this rounding, 2.5 becomes 3 and -2.5 becomes -2.
  return std::make_pair(round(x), round(y));
}

// Precondition: p must hold a value, because the Result is dereferenced directly.
Json position_json(const Result<PhysicalPosition>& p) {
  return Json{{"x", p->x}, {"y", p->y}};
}

Json size_json(const Result<PhysicalSize>& s) {
  return Json{{"width", s->width}, {"height", s->height}};
}

// Maps a base-directory name to a path from the GLib user directories. AppConfig, AppCache and
// AppLog add the context identifier, while AppData and AppLocalData both use the app handle's data
// directory.
Result<fs::path> directory_of(const std::string& name, const AppHandle& app) {
  auto env = [](const char* v) { return std::string(v ? v : ""); };
  const Context& c = app.context();
  fs::path home = env(g_get_home_dir());
  if (name == "AppData" || name == "AppLocalData")
    return app.app_data_dir();
  if (name == "AppConfig")
    return fs::path(g_get_user_config_dir()) / c.identifier;
  if (name == "AppCache")
    return fs::path(g_get_user_cache_dir()) / c.identifier;
  if (name == "AppLog")
    return fs::path(g_get_user_data_dir()) / c.identifier / "logs";
  if (name == "Data" || name == "LocalData")
    return fs::path(g_get_user_data_dir());
  if (name == "Config")
    return fs::path(g_get_user_config_dir());
  if (name == "Cache")
    return fs::path(g_get_user_cache_dir());
  if (name == "Home")
    return home;
  if (name == "Temp")
    return fs::path(g_get_tmp_dir());
  struct Special {
    const char* name;
    GUserDirectory dir;
  };
  // GLib may know no directory for one of these names, and that case gives an error rather than an
  // empty path.
  static const Special kSpecial[] = {
      {"Desktop", G_USER_DIRECTORY_DESKTOP},    {"Document", G_USER_DIRECTORY_DOCUMENTS},
      {"Download", G_USER_DIRECTORY_DOWNLOAD},  {"Audio", G_USER_DIRECTORY_MUSIC},
      {"Picture", G_USER_DIRECTORY_PICTURES},   {"Public", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"Template", G_USER_DIRECTORY_TEMPLATES}, {"Video", G_USER_DIRECTORY_VIDEOS},
  };
  for (const Special& s : kSpecial) {
    if (name == s.name) {
      const char* d = g_get_user_special_dir(s.dir);
      if (!d)
        return make_error(std::string("the ") + s.name + " directory is unknown");
      return fs::path(d);
    }
  }
  // An empty name ends up here; path_command passes one when `directory` is missing or is not a
  // text.
  return make_error("unknown base directory: " + name);
}

// The full command name is rebuilt for the message.
void unsupported(const PluginCommand& name, const Responder& r) {
  r.reject("plugin:" + name.plugin + "|" + name.command + " is not supported by this framework");
}

// Answers from the Context alone: bundle_type is always null and multiple windows are always
// reported as supported.
void app_command(Core& core, const std::string&, const PluginCommand& name, const Json&,
                 const Responder& r) {
  const std::string& cmd = name.command;
  const Context& context = core.context();
  if (cmd == "name")
    return r.resolve(context.product_name);
  if (cmd == "version")
    return r.resolve(context.version);
  if (cmd == "identifier")
    return r.resolve(context.identifier);
  if (cmd == "framework_version")
    return r.resolve(kFrameworkVersion);
  if (cmd == "bundle_type")
    return r.resolve(nullptr);
  if (cmd == "supports_multiple_windows")
    return r.resolve(true);
  unsupported(name, r);
}

void event_command(Core& core, const std::string& caller, const PluginCommand& name,
                   const Json& args, const Responder& r) {
  const std::string& cmd = name.command;
  // Every event command, unlisten included, needs a valid event name before its subcommand is
  // looked at, so an unknown subcommand with a bad event is rejected for the event.
  auto event = text_arg(args, "event");
  if (!event)
    return r.reject(event.error());
  if (Status s = check_event_name(*event); !s)
    return r.reject(s.error());
  if (cmd == "listen") {
    auto handler = id_arg(args, "handler");
    if (!handler)
      return r.reject("missing or invalid argument `handler`: expected a callback id");
    Listener l;
    l.event = *event;
    l.owner = caller;
    l.handler = *handler;
    // A target that is not a text is ignored rather than rejected.
    if (args.contains("target") && args["target"].is_string())
      l.target = args["target"].get<std::string>();
    return r.resolve(core.events().listen(l));
  }
  if (cmd == "unlisten") {
    auto id = id_arg(args, "eventId");
    if (!id)
      return r.reject("missing or invalid argument `eventId`: expected a listener id");
    core.events().unlisten(caller, *id);
    return r.resolve(nullptr);
  }
  // A missing payload is sent as JSON null.
  Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
  if (cmd == "emit") {
    // emit passes no target, whereas emit_to requires a `target` text.
    core.events().emit(std::nullopt, *event, payload);
    return r.resolve(nullptr);
  }
  if (cmd == "emit_to") {
    auto target = text_arg(args, "target");
    if (!target)
      return r.reject(target.error());
    core.events().emit(*target, *event, payload);
    return r.resolve(nullptr);
  }
  unsupported(name, r);
}

// The commands that act on one window: the caller's, or the one `label` names.
void one_window_command(Core& core, const std::string& caller, const PluginCommand& name,
                        const Json& args, const Responder& r) {
  const std::string& cmd = name.command;
  // No label is the calling window; a label that is not a text names no window at all.
  std::string label = caller;
  if (auto l = args.find("label"); l != args.end()) {
    if (!l->is_string())
      return r.reject("missing or invalid argument `label`: expected a window label");
    label = l->get<std::string>();
  }
  WindowRecord* rec = core.find(label);
  if (!rec)
    return r.reject("window not found: " + label);
  Window w(core.shared_from_this(), label);
  auto status = [&](Status s) {
    if (s)
      return r.resolve(nullptr);
    r.reject(s.error());
  };
  GtkWindow* gw = GTK_WINDOW(rec->window);
  if (cmd == "show" || cmd == "webview_show") {
    // Show answers only once the window has settled, so the Responder is copied into the callback,
    // which outlives this call.
    return w.show_settled([r](Status s) {
      if (s)
        return r.resolve(nullptr);
      r.reject(s.error());
    });
  }
  if (cmd == "hide" || cmd == "webview_hide")
    return status(w.hide());
  if (cmd == "close" || cmd == "webview_close" || cmd == "destroy")
    return status(w.close());
  if (cmd == "set_focus" || cmd == "webview_focus")
    return status(w.set_focus());
  if (cmd == "unminimize")
    return status(w.unminimize());
  if (cmd == "minimize") {
    // Minimizing goes to GTK directly and resolves without waiting for the window manager.
    gtk_window_iconify(gw);
    return r.resolve(nullptr);
  }
  if (cmd == "is_focused")
    return r.resolve(*w.is_focused());
  if (cmd == "is_visible")
    return r.resolve(*w.is_visible());
  if (cmd == "scale_factor")
    return r.resolve(*w.scale_factor());
  if (cmd == "inner_position")
    return r.resolve(position_json(w.inner_position()));
  if (cmd == "outer_position" || cmd == "webview_position")
    return r.resolve(position_json(w.outer_position()));
  if (cmd == "inner_size" || cmd == "webview_size")
    return r.resolve(size_json(w.inner_size()));
  if (cmd == "outer_size")
    return r.resolve(size_json(w.outer_size()));
  if (cmd == "set_position") {
    // A missing `value` becomes JSON null, which physical_pair rejects as not an object, and a
    // fractional scale factor is truncated, so 1.5 counts as 1.
    auto p = physical_pair(args.contains("value") ? args["value"] : Json(), "x", "y",
                           static_cast<int>(*w.scale_factor()));
    if (!p)
      return r.reject(p.error());
    return status(w.set_position({p->first, p->second}));
  }
  if (cmd == "set_size") {
    auto p = physical_pair(args.contains("value") ? args["value"] : Json(), "width", "height",
                           static_cast<int>(*w.scale_factor()));
    if (!p)
      return r.reject(p.error());
    return status(w.set_size({p->first, p->second}));
  }
  if (cmd == "set_ignore_cursor_events") {
    if (!args.contains("value") || !args["value"].is_boolean())
      return r.reject("missing or invalid argument `value`: expected true or false");
    return status(w.set_ignore_cursor_events(args["value"].get<bool>()));
  }
  if (cmd == "current_monitor") {
    auto m = core.monitor_of(rec);
    return r.resolve(m ? core.monitor_json(*m) : Json(nullptr));
  }
  if (cmd == "title")
    return r.resolve(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
  if (cmd == "is_decorated")
    return r.resolve(static_cast<bool>(gtk_window_get_decorated(gw)));
  if (cmd == "is_resizable")
    return r.resolve(static_cast<bool>(gtk_window_get_resizable(gw)));
  // This value is read from the stored config rather than queried from GTK.
  if (cmd == "is_always_on_top")
    return r.resolve(rec->config.always_on_top);
  if (cmd == "is_closable" || cmd == "is_minimizable" || cmd == "is_enabled")
    return r.resolve(true);
  if (cmd == "is_maximizable")
    return r.resolve(rec->config.resizable);
  // The state is read once for all the checks below. A window with no GdkWindow counts as having
  // no state bits, so it is reported as neither maximized nor minimized, and a toggle maximizes
  // it.
  GdkWindow* gdk = gtk_widget_get_window(rec->window);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (cmd == "is_maximized")
    return r.resolve((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (cmd == "is_minimized")
    return r.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (cmd == "is_fullscreen")
    return r.resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (cmd == "internal_toggle_maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
    return r.resolve(nullptr);
  }
  if (cmd == "theme")
    return r.resolve("light");
  if (cmd == "activity_name" || cmd == "scene_identifier") {
    return r.reject("plugin:" + name.plugin + "|" + cmd + " is only available on mobile platforms");
  }
  if (cmd == "internal_toggle_devtools")
    return r.resolve(nullptr);
  unsupported(name, r);
}

void window_command(Core& core, const std::string& caller, const PluginCommand& name,
                    const Json& args, const Responder& r) {
  const std::string& plugin = name.plugin;
  const std::string& cmd = name.command;
  if (plugin == "webview" && cmd == "create_webview_window") {
    auto found = args.find("options");
    // A missing `options` becomes an empty object, which leaves every setting to
    // window_config_from_json.
    const Json options = found == args.end() ? Json::object() : *found;
    auto config = window_config_from_json(options);
    if (!config)
      return r.reject(config.error());
    auto rec = core.create_window(*config);
    if (!rec) {
      // A failure is announced to listeners of the requested label as well as returned to the
      // caller.
      core.events().emit(config->label, "window:creation-error", rec.error());
      return r.reject(rec.error());
    }
    r.resolve(nullptr);
    // After the answer, so the creating page hears it once its create call has returned.
    std::weak_ptr<Core> weak = core.weak_from_this();
    std::string label = config->label;
    post_to_main([weak, label] {
      if (auto c = weak.lock())
        c->events().emit(label, "window:created", nullptr);
    });
    return;
  }
  if (plugin == "webview" && cmd == "get_all_webviews") {
    Json out = Json::array();
    for (const auto& label : core.window_labels())
      out.push_back({{"label", label}, {"windowLabel", label}});
    return r.resolve(out);
  }
  if (plugin == "window" && cmd == "get_all_windows")
    return r.resolve(core.window_labels());
  if (plugin == "window" && cmd == "available_monitors") {
    Json out = Json::array();
    for (const Monitor& m : core.monitors())
      out.push_back(core.monitor_json(m));
    return r.resolve(out);
  }
  if (plugin == "window" && cmd == "primary_monitor") {
    auto m = core.primary_monitor();
    return r.resolve(m ? core.monitor_json(*m) : Json(nullptr));
  }
  if (plugin == "window" && cmd == "monitor_from_point") {
    auto x = number_arg(args, "x");
    auto y = number_arg(args, "y");
    if (!x || !y)
      return r.reject(x ? y.error() : x.error());
    // The bounds are half-open, so x 1920 falls outside a 1920-wide monitor at 0. The first
    // monitor that contains the point wins, and a point on no monitor resolves null.
    for (const Monitor& m : core.monitors()) {
      if (*x >= m.position.x && *x < m.position.x + m.size.width && *y >= m.position.y &&
          *y < m.position.y + m.size.height)
        return r.resolve(core.monitor_json(m));
    }
    return r.resolve(nullptr);
  }
  if (plugin == "window" && cmd == "cursor_position") {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer position is multiplied by the scale of the monitor under it, at least 1; for
    // example, (500, 300) on a scale-2 monitor gives (1000, 600).
    int scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor_at_point(display, x, y));
    scale = std::max(scale, 1);
    return r.resolve(Json{{"x", x * scale}, {"y", y * scale}});
  }

  // Every other window or webview name goes to one_window_command, which rejects the ones it does
  // not know.
  one_window_command(core, caller, name, args, r);
}

void path_command(Core& core, const std::string&, const PluginCommand& name, const Json& args,
                  const Responder& r) {
  const std::string& cmd = name.command;
  AppHandle app = core.handle();
  if (cmd == "resolve_directory") {
    std::string dir;
    // A missing or non-text directory leaves dir empty, which directory_of rejects as unknown.
    if (args.contains("directory") && args["directory"].is_string())
      dir = args["directory"];
    auto base = directory_of(dir, app);
    if (!base)
      return r.reject(base.error());
    fs::path out = *base;
    if (args.contains("path") && args["path"].is_string())
      out /= args["path"].get<std::string>();
    // The result is only normalized lexically: no link is resolved and nothing has to exist. An
    // absolute `path` replaces the base, as fs::path's /= does.
    return r.resolve(out.lexically_normal().string());
  }
  if (cmd == "join" || cmd == "resolve") {
    if (!args.contains("paths") || !args["paths"].is_array())
      return r.reject("missing or invalid argument `paths`: expected a list of texts");
    // resolve starts from the process's working directory and join from nothing, and any absolute
    // entry replaces everything before it.
    fs::path out = cmd == "resolve" ? fs::current_path() : fs::path();
    for (const Json& p : args["paths"]) {
      if (!p.is_string())
        return r.reject("every entry of `paths` must be a text");
      out /= p.get<std::string>();
    }
    return r.resolve(out.lexically_normal().string());
  }
  auto path = text_arg(args, "path");
  if (!path)
    return r.reject(path.error());
  fs::path p(*path);
  if (cmd == "normalize")
    return r.resolve(p.lexically_normal().string());
  if (cmd == "is_absolute")
    return r.resolve(p.is_absolute());
  if (cmd == "dirname")
    return r.resolve(p.parent_path().string());
  if (cmd == "basename")
    return r.resolve(p.filename().string());
  if (cmd == "extname") {
    std::string ext = p.extension().string();
    // The leading dot is dropped, so "a.tar.gz" gives "gz" and "a" gives "".
    return r.resolve(ext.empty() ? ext : ext.substr(1));
  }
  unsupported(name, r);
}

using PluginHandler = void (*)(Core&, const std::string&, const PluginCommand&, const Json&,
                               const Responder&);

struct PluginEntry {
  const char* plugin;
  PluginHandler handler;
};

// window and webview share one handler, which tells them apart by name.plugin where it matters.
constexpr PluginEntry kPlugins[] = {
    {"app", app_command},        {"event", event_command}, {"window", window_command},
    {"webview", window_command}, {"path", path_command},
};

}  // namespace

void framework_command(Core& core, const std::string& caller, const PluginCommand& name,
                       const Json& args, const Responder& r) {
  // An unknown plug-in name gets the same rejection as an unknown command.
  for (const PluginEntry& p : kPlugins) {
    if (name.plugin == p.plugin)
      return p.handler(core, caller, name, args, r);
  }
  unsupported(name, r);
}

}  // namespace bm::framework::detail
