/*
 * Implements the core's life cycle and the public App, AppHandle and Builder wrappers, all sharing
 * one Core. The Builder collects plug-ins and handlers. build() checks the scheme and initialises
 * GTK, which makes the calling thread the UI thread. run() sets up the plug-ins, creates the
 * context's windows, runs the setup step and then runs the GLib main loop. Work from other threads
 * reaches the UI thread through post_to_main, which queues a one-shot idle source on the default
 * main context. The destructor hands the GTK-owned members to a teardown that runs on the UI
 * thread.
 */
#include "framework/core.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "framework/pages.hpp"

namespace bm::framework {

namespace detail {

namespace {

// GLib calls this once: returning G_SOURCE_REMOVE makes the source one-shot, and GLib then calls
// delete_posted to free the heap-held function.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// The destroy notify that owns the std::function allocated in post_to_main.
void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// The idle source runs at G_PRIORITY_DEFAULT rather than the idle priority, so posted work is not
// starved by ordinary events. It is attached to the default main context, the same one whose loop
// init creates. After the unref, the context holds the only reference until the callback removes
// the source.
void post_to_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)),
                        delete_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

#ifdef BM_AUTOMATION
namespace {

// The driver's first browsing context is the first window; later ones are new windows.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Once the core is gone the lock fails and no web view is offered.
  auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
  if (!core)
    return nullptr;
  // Process-wide count of requests. The first request takes the first created window. Each later
  // request, or a first one with no window, creates a window labelled from the incremented count:
  // the first request leaves served at 1, and the second gives "automation-2".
  static int served = 0;
  if (served++ == 0 && !core->window_labels().empty()) {
    return WEBKIT_WEB_VIEW(core->find(core->window_labels().front())->webview);
  }
  WindowConfig config;
  config.label = "automation-" + std::to_string(served);
  auto rec = core->create_window(config);
  // A window that cannot be created yields no web view.
  return rec ? WEBKIT_WEB_VIEW(rec.value()->webview) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
  if (!core)
    return;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->context().product_name.c_str());
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  // Missing or non-numeric parts stay 0, so "1.4" reports 1.4.0; the sscanf result is not checked.
  std::sscanf(core->context().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The closure owns its own weak_ptr, freed by the notify lambda when the handler is
  // disconnected.
  g_signal_connect_data(
      session, "create-web-view", G_CALLBACK(on_create_web_view), new std::weak_ptr<Core>(core),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(p); }, GConnectFlags(0));
}

}  // namespace
#endif

Core::~Core() {
  // GTK objects belong to the UI thread: the last handle may be dropped on any other, so the
  // windows, the tray, the plug-ins and the web context go away on the UI thread. Their signal
  // handlers hold only weak references, so they do nothing from now on.
  struct Teardown {
    std::map<std::string, std::unique_ptr<WindowRecord>> windows;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::unique_ptr<Tray> tray;
    WebKitWebContext* web_context;
    GMainLoop* loop;
  };
  // The members are moved out, leaving the core's containers empty. The shared_ptr keeps the
  // bundle copyable into a std::function and alive until the posted lambda has run.
  auto t = std::make_shared<Teardown>(
      Teardown{std::move(windows_), std::move(plugins_), std::move(tray), web_context_, loop_});
  auto run = [t] {
    // The widgets are destroyed while their records still exist; only then are the records freed.
    // After that come the plug-ins, the tray, the web context and finally the loop.
    for (auto& [label, rec] : t->windows)
      gtk_widget_destroy(rec->window);
    t->windows.clear();
    t->plugins.clear();
    destroy_tray(std::move(t->tray));
    if (t->web_context)
      g_object_unref(t->web_context);
    if (t->loop)
      g_main_loop_unref(t->loop);
  };
  // A core that was never built keeps a default ui_thread_, which matches no thread, so its
  // teardown is posted.
  if (std::this_thread::get_id() == ui_thread_) {
    run();
  } else {
    post_to_main(run);
  }
}

void destroy_tray(std::unique_ptr<Tray> tray) {
  // A null tray is a no-op. The error_code overload of remove_all reports a failure instead of
  // throwing, and that failure is ignored.
  if (!tray)
    return;
  if (tray->indicator)
    g_object_unref(tray->indicator);
  if (tray->menu)
    g_object_unref(tray->menu);
  if (!tray->icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tray->icon_dir, ec);
  }
}

void Core::remove_tray() {
  // Moving out leaves `tray` null, so a second call does nothing.
  destroy_tray(std::move(tray));
}

void Core::add_plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
}

void Core::set_setup_step(SetupStep step) {
  setup_step_ = std::move(step);
}

void Core::set_command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
}

void Core::set_window_event_handler(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
}

// Succeeds once. built_ is set only after init succeeds, so a call that failed can be made again.
Status Core::build(Context context) {
  if (built_)
    return make_error("the application was built already");
  if (context.scheme.empty())
    return make_error("the application's URI scheme is empty");
  // Letters, digits, '-', '+' and '.' only: "my-app" passes and "my_app" is rejected. The cast
  // avoids passing a negative char to isalnum.
  for (const auto& c : context.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.')
      return make_error("invalid URI scheme: " + context.scheme);
  }
  context_ = std::move(context);
  Status s = init();
  if (!s)
    return s;
  built_ = true;
  return {};
}

Status Core::init() {
  // gtk_init_check reports a missing display instead of aborting the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return make_error("cannot open the display: GTK could not be initialised");
  }
  ui_thread_ = std::this_thread::get_id();
  origin_ = page_origin(context_.scheme);
  // A null context means the global default context, which post_to_main also targets.
  loop_ = g_main_loop_new(nullptr, FALSE);
  web_context_ = webkit_web_context_new();
#ifdef BM_AUTOMATION
  // Automation is enabled only when this variable is set.
  automation_ = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#endif
  // The pages are served while the core lives.
  serve_pages(web_context_, std::shared_ptr<const Context>(shared_from_this(), &context_));
#ifdef BM_AUTOMATION
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect_data(
        web_context_, "automation-started", G_CALLBACK(on_automation_started),
        new std::weak_ptr<Core>(weak_from_this()),
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(p); },
        GConnectFlags(0));
  }
#endif
  return {};
}

Status Core::start() {
  if (started_)
    return {};
  // The flag is set before any work, so a second call returns success without retrying a start
  // that failed.
  started_ = true;
  AppHandle app = handle();
  // The order is plug-ins, then the context's windows, then the setup step, so the setup step sees
  // both; the first failure stops the rest.
  for (auto& p : plugins_) {
    Status s = p->setup(app);
    if (!s)
      return make_error("plug-in " + p->name() + " failed to start: " + s.error());
  }
  for (const WindowConfig& config : context_.windows) {
    auto rec = create_window(config);
    if (!rec)
      return make_error(rec.error());
  }
  if (setup_step_) {
    Status s = setup_step_(app);
    if (!s)
      return s;
  }
  return {};
}

Result<int> Core::run() {
  Status s = start();
  if (!s)
    return make_error(s.error());
  // The loop is skipped when exit was requested during start. It is also skipped when the context
  // lists windows but none remain. With no windows listed in the context, the loop runs even with
  // zero windows.
  if (!exit_requested && !(windows_.empty() && !context_.windows.empty()))
    g_main_loop_run(loop_);
  // The status-bar icon ends with the loop, and its image directory with it: the process may end
  // right after, without destroying anything.
  remove_tray();
  // 0 unless request_exit stored a code.
  return exit_code.load();
}

void Core::request_exit(int code) {
  // The code is stored before the flag. If the loop has not started yet, the flag alone makes
  // run() skip it.
  exit_code = code;
  exit_requested = true;
  if (loop_)
    g_main_loop_quit(loop_);
}

void Core::put_state(std::type_index type, std::any value) {
  std::lock_guard<std::mutex> lock(state_mu_);
  // Replaces any earlier value of the same type.
  state_[type] = std::move(value);
}

std::any Core::get_state(std::type_index type) {
  std::lock_guard<std::mutex> lock(state_mu_);
  auto it = state_.find(type);
  // A copy of the stored std::any, or an empty one when nothing of that type is stored.
  return it == state_.end() ? std::any() : it->second;
}

Plugin* Core::plugin(const std::string& name) const {
  // Linear search; with duplicate names the first added plug-in wins.
  for (const auto& p : plugins_) {
    if (p->name() == name)
      return p.get();
  }
  return nullptr;
}

WindowRecord* Core::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool Core::is_own_uri(const std::string& uri) const {
  return is_page_of(origin_, uri);
}

void Core::window_event(const std::string& label, WindowEventKind kind) {
  // Without a handler, window events are dropped.
  if (window_event_handler_)
    window_event_handler_(handle(), label, WindowEvent{kind});
}

void Core::page_loaded(WindowRecord* rec) {
  // Unique in the process: a window that takes a closed one's label starts a load of its own.
  static std::uint64_t loads = 0;
  // The counter is shared by all windows, so a new load never repeats an earlier generation.
  rec->generation = ++loads;
  // The old document's listeners go before the plug-ins are told.
  events_.forget(rec->label);
  std::string label = rec->label;
  for (auto& p : plugins_)
    p->page_unloaded(handle(), label);
}

}  // namespace detail

// ---- AppHandle ----

AppHandle::AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

void AppHandle::exit(int code) const {
  core_->request_exit(code);
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const {
  detail::post_to_main(std::move(fn));
}

std::optional<Window> AppHandle::get_window(const std::string& label) const {
  // Unknown labels give no handle; a Window names its window only by core and label.
  if (!core_->find(label))
    return std::nullopt;
  return Window(core_, label);
}

std::vector<std::string> AppHandle::window_labels() const {
  return core_->window_labels();
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const {
  // On success the handle names the window by config.label.
  auto rec = core_->create_window(config);
  if (!rec)
    return make_error(rec.error());
  return Window(core_, config.label);
}

std::vector<Monitor> AppHandle::monitors() const {
  return core_->monitors();
}

Status AppHandle::build_tray(TrayConfig config) const {
  return core_->build_tray(std::move(config));
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  // Both the identifier and the user data directory are required; the result is "{data
  // dir}/{identifier}", and the directory is not created here.
  if (core_->context().identifier.empty())
    return make_error("the bundle identifier is not set");
  const char* data = g_get_user_data_dir();
  if (!data || !*data)
    return make_error("the user data directory is unknown");
  return std::filesystem::path(data) / core_->context().identifier;
}

const Context& AppHandle::context() const {
  return core_->context();
}

void AppHandle::put_state(std::type_index type, std::any value) const {
  core_->put_state(type, std::move(value));
}

std::any AppHandle::get_state(std::type_index type) const {
  return core_->get_state(type);
}

// ---- App, Builder ----

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

AppHandle App::handle() const {
  return AppHandle(core_);
}

Result<int> App::run() {
  return core_->run();
}

// make_shared lets Core::shared_from_this work later.
Builder::Builder() : core_(std::make_shared<detail::Core>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  core_->add_plugin(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  core_->set_setup_step(std::move(step));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->set_command_handler(std::move(handler));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->set_window_event_handler(std::move(handler));
  return *this;
}

AppHandle Builder::handle() const {
  return AppHandle(core_);
}

// The App shares the Builder's core, so handles taken from either reach the same application.
Result<App> Builder::build(Context context) {
  Status s = core_->build(std::move(context));
  if (!s)
    return make_error(s.error());
  return App(core_);
}

}  // namespace bm::framework
