// "opener": open a URL or a file with the system's default application, each behind its scope.

#include <gio/gio.h>

#include "framework/plugins.hpp"
#include "framework/scope.hpp"

namespace bm::framework {

namespace {

// Asks GIO to open the URI with the desktop's default handler. An empty Status means success. On
// failure, the GError's message (or "unknown error" when none was set) is copied into the returned
// error before the GError is freed.
Status gio_launch(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error)
      g_error_free(error);
    return make_error("cannot open " + uri + ": " + text);
  }
  return {};
}

class Opener : public Plugin {
 public:
  // A launcher supplied in the options is kept, and only an empty one falls back to gio_launch, so
  // a caller can route every open through its own launcher.
  explicit Opener(OpenerOptions options) : options_(std::move(options)) {
    if (!options_.launch)
      options_.launch = gio_launch;
  }
  std::string name() const override { return "opener"; }

  // Each command validates its argument, checks it against the call's scope, then launches. Every
  // failure rejects and returns at once.
  void handle(const AppHandle& app, PluginCall call) override {
    const Responder& r = call.responder;
    if (call.command == "open_url") {
      if (!call.args.contains("url") || !call.args["url"].is_string())
        return r.reject("missing or invalid argument `url`: expected a text");
      std::string url = call.args["url"].get<std::string>();
      // The scope check comes before any launch, so a URL that a deny entry matches, or that no
      // allow entry matches, never reaches the launcher.
      if (Status s = check_url_scope(call.scope, url); !s)
        return r.reject(s.error());
      Status s = options_.launch(url);
      return s ? r.resolve(nullptr) : r.reject(s.error());
    }
    if (call.command == "open_path") {
      if (!call.args.contains("path") || !call.args["path"].is_string())
        return r.reject("missing or invalid argument `path`: expected a text");
      // Path patterns in the scope may name "$APPDATA", so the data directory must be known before
      // the check. Failing to get it rejects the call.
      auto data = app.app_data_dir();
      if (!data)
        return r.reject(data.error());
      auto path = check_path_scope(call.scope, call.args["path"].get<std::string>(), *data);
      if (!path)
        return r.reject(path.error());
      // Open what was checked: the resolved path, not the text that named it.
      GFile* file = g_file_new_for_path(path->c_str());
      // The checked path is turned into a URI so that both commands share one launcher. The text
      // is copied before g_free, and the GFile is released.
      char* uri = g_file_get_uri(file);
      std::string u = uri;
      g_free(uri);
      g_object_unref(file);
      Status s = options_.launch(u);
      return s ? r.resolve(nullptr) : r.reject(s.error());
    }
    r.reject("plugin:opener|" + call.command + " is not supported by this framework");
  }

 private:
  OpenerOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> opener(OpenerOptions options) {
  return std::make_unique<Opener>(std::move(options));
}

}  // namespace bm::framework
