#include "lib/shell.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "capture/recovery.hpp"
#include "commands/commands.hpp"
#include "framework/plugins.hpp"
#include "lib/single_instance.hpp"
#include "manifest/app_manifest.hpp"
#include "native/system/system.hpp"

namespace bm::lib {

namespace {

using framework::AppHandle;
using framework::Json;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr auto kShutdownWait = std::chrono::seconds(5);
constexpr auto kShowAnswerWait = std::chrono::seconds(3);
constexpr const char* kRunFailure = "WebKitGTK 应用运行失败";

// The commands' view of the running application.
class FrameworkHost : public commands::Host {
 public:
  explicit FrameworkHost(AppHandle app) : app_(std::move(app)) {}
  Result<std::filesystem::path> app_data_dir() const override { return app_.app_data_dir(); }
  // The command layer's JSON text goes out as written: its keys keep their order.
  Status emit(const std::string& event, const std::string& json_payload) override {
    return app_.emit_json_text(event, json_payload);
  }

 private:
  AppHandle app_;
};

using EventObserver = std::function<void(const std::string&, const Json&)>;

Status send_event(const AppHandle& app, const EventObserver& observer, const std::string& event,
                  const Json& payload) {
  if (observer)
    observer(event, payload);
  return app.emit(event, payload);
}

class FrameworkShell : public Shell {
 public:
  FrameworkShell(AppHandle app, EventObserver observer)
      : app_(std::move(app)), observer_(std::move(observer)) {}
  void exit(int code) override { app_.exit(code); }
  Status emit(const std::string& event, const Json& payload) override {
    return send_event(app_, observer_, event, payload);
  }
  bool show_main() override {
    auto window = app_.get_window(kMainWindow);
    if (!window)
      return false;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    return true;
  }
  void start_shutdown() override {
    AppHandle app = app_;
    try {
      std::thread([app] { shutdown_worker(app.state<commands::AppState>()); }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "无法启动关闭线程：%s\n", e.what());
      std::fflush(stderr);
      std::abort();
    }
  }

 private:
  AppHandle app_;
  EventObserver observer_;
};

// What the handlers installed before the build share with setup.
struct Runtime {
  RunOptions options;
  std::optional<AppHandle> app;
  std::unique_ptr<commands::CommandLayer> commands;
  // The recovery's file work, started by setup.
  std::thread recovery;
  // This process's hold on the data folder, and its ear for later starts.
  std::optional<InstanceLock> instance;
  std::unique_ptr<ShowRequests> show_requests;
};

// Holds the data folder for this process. Another process holding it is asked to show its main
// window, and this start ends: the exit code, or nothing when the start goes on.
std::optional<int> hold_data_folder(Runtime& rt, const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir)
    return std::nullopt;  // setup reports it
  auto lock = InstanceLock::acquire(*dir);
  if (!lock) {
    std::fprintf(stderr, "无法锁定数据目录：%s\n", lock.error().c_str());
    return 1;
  }
  if (!*lock) {
    const bool shown = ask_running_instance_to_show(*dir, kShowAnswerWait);
    std::fprintf(stderr, "%s\n", already_running_message(*dir, shown).c_str());
    return shown ? 0 : 1;
  }
  rt.instance = std::move(**lock);
  auto listening = ShowRequests::listen(*dir, [app, observer = rt.options.on_event] {
    FrameworkShell shell(app, observer);
    (void)shell.show_main();
  });
  // Without the socket a later start still finds the lock and says so.
  if (listening)
    rt.show_requests = std::move(*listening);
  return std::nullopt;
}

Status setup(Runtime& rt, const AppHandle& app) {
  std::shared_ptr<commands::AppState> state;
  FrameworkHost host(app);
  auto created = rt.options.backend
                     ? commands::AppState::create(host, rt.options.backend(), rt.options.clock)
                     : commands::AppState::create(host);
  if (!created)
    return make_error(created.error());
  state = std::move(*created);

  auto recovered = capture::recover_interrupted_tasks(*state->storage);
  if (!recovered)
    return make_error(recovered.error());
  if (app.get_window(kMainWindow)) {
    std::vector<std::string> lines;
    if (recovered->interrupted > 0)
      lines.push_back(recovery_notice(recovered->interrupted));
    lines.insert(lines.end(), recovered->skipped.begin(), recovered->skipped.end());
    for (const auto& line : lines) {
      auto sent = send_event(app, rt.options.on_event, kAppLogEvent, Json(line));
      if (!sent)
        return make_error(sent.error());
    }
  }

  app.manage(state);
  // The TXT files are rewritten off the UI thread; a run may start meanwhile.
  try {
    rt.recovery = std::thread([storage = state->storage, txts = std::move(recovered->txts)] {
      capture::finish_recovery(*storage, txts);
    });
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }

  framework::TrayConfig tray;
  tray.id = kTrayId;
  tray.menu = tray_menu();
  tray.tooltip = "BrindleMoss";
  tray.icon = app.context().default_window_icon;
  tray.show_menu_on_left_click = true;
  tray.on_menu_event = [observer = rt.options.on_event](const AppHandle& handle,
                                                        const std::string& id) {
    FrameworkShell shell(handle, observer);
    on_menu_event(shell, id);
  };
  auto built = app.build_tray(std::move(tray));
  if (!built)
    return make_error(built.error());

  if (rt.options.after_setup)
    rt.options.after_setup(app);
  return {};
}

void handle_command(Runtime& rt, const std::string& command, Json args,
                    framework::Responder responder) {
  auto state = rt.app ? rt.app->state<commands::AppState>() : nullptr;
  if (!state || !rt.commands) {
    responder.reject("state not managed for command " + command);
    return;
  }
  bool known =
      rt.commands->invoke(state, command, args, [responder, command](Result<std::string> answer) {
        if (!answer) {
          responder.reject(answer.error());
          return;
        }
        responder.resolve_json_text(std::move(*answer));
      });
  if (!known)
    responder.reject("command " + command + " not found");
}

// A termination signal ends the loop as "退出" does, so the exit below keeps its order.
void end_loop_on_signals(const AppHandle& app) {
  static AppHandle* target = nullptr;
  target = new AppHandle(app);  // for the process's life: the sources outlive every scope
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          target->exit(0);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

struct ContextJob {
  framework::Context context;
  std::optional<std::string> error;
};

// Builds the context on a thread of its own with an 8 MiB stack.
bool build_context(ContextJob& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return false;
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<ContextJob*>(arg);
        try {
          j->context = manifest::app_context();
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    job.error = std::string("failed to spawn thread: ") + std::strerror(rc);
    return false;
  }
  pthread_join(thread, nullptr);
  return !job.error;
}

}  // namespace

std::string recovery_notice(std::size_t n) {
  return "已恢复 " + std::to_string(n) + " 个中断任务；部分 TXT 输出已保留";
}

std::vector<framework::TrayMenuItem> tray_menu() {
  framework::TrayMenuItem show{"show-main", "显示 BrindleMoss", "", true, false};
  framework::TrayMenuItem select{"select-region", "选择采集区域", "CmdOrCtrl+Shift+A", true, false};
  framework::TrayMenuItem quit{"quit", "退出", "", true, false};
  return {show, select, framework::TrayMenuItem::make_separator(), quit};
}

void on_menu_event(Shell& shell, const std::string& id) {
  if (id == "quit") {
    shell.exit(0);
  } else if (id == "select-region") {
    (void)shell.emit(kSelectRegionEvent, nullptr);
  } else if (id == "show-main") {
    (void)shell.show_main();
  }
}

void on_window_event(Shell& shell, const std::string& label, const framework::WindowEvent& event) {
  if (label == kMainWindow && event.kind == framework::WindowEventKind::CloseRequested)
    shell.start_shutdown();
}

void shutdown_worker(const std::shared_ptr<commands::AppState>& state) {
  if (!state)
    return;
  (void)state->orchestrator->stop_gracefully(kShutdownWait);
  (void)state->native->stop();
}

int run_application(const RunOptions& options) {
  // Before any thread starts (the context's, GTK's, WebKit's): the recogniser's OpenMP reads it,
  // and setenv while other threads read the environment is a race.
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  // Before GTK opens its display: the capture's own connections are used from worker threads.
  native::system::prepare_for_threads();
  auto rt = std::make_shared<Runtime>();
  rt->options = options;

  framework::Builder builder;
  builder.plugin(framework::opener())
      .plugin(framework::clipboard_manager())
      .plugin(framework::global_shortcut());
  builder.setup([rt](const AppHandle& app) { return setup(*rt, app); });
  builder.invoke_handler([rt](const std::string&, const std::string& command, Json args,
                              framework::Responder responder) {
    handle_command(*rt, command, std::move(args), std::move(responder));
  });
  builder.on_window_event(
      [](const AppHandle& app, const std::string& label, const framework::WindowEvent& event) {
        FrameworkShell shell(app, nullptr);
        on_window_event(shell, label, event);
      });

  ContextJob job;
  if (!build_context(job)) {
    std::fprintf(stderr, "无法生成应用上下文：%s\n", job.error.value_or("").c_str());
    return 101;
  }

  auto app = builder.build(std::move(job.context));
  if (!app) {
    std::fprintf(stderr, "%s: %s\n", kRunFailure, app.error().c_str());
    return 101;
  }
  rt->app = app->handle();
  if (auto ended = hold_data_folder(*rt, app->handle()))
    return *ended;
  rt->commands =
      std::make_unique<commands::CommandLayer>(std::make_shared<FrameworkHost>(app->handle()));
  end_loop_on_signals(app->handle());

  auto code = app->run();
  // Files half put in order would be finished at the next start; still, none is left so.
  if (rt->recovery.joinable())
    rt->recovery.join();
  rt->show_requests.reset();
  // The data folder is let go only once nothing of this process writes in it any more: a
  // capture still running keeps it until the process has ended, which the caller does at once.
  auto state = rt->app ? rt->app->state<commands::AppState>() : nullptr;
  if (state && rt->instance && state->orchestrator->is_running())
    (void)new InstanceLock(std::move(*rt->instance));
  rt->instance.reset();
  // The loop is over: "退出", or the last window has closed. A capture that still runs is neither
  // stopped nor waited for (its task is recovered at the next start), so the command layer, whose
  // pool would join that run, is left to the end of the process; the handlers let go of it.
  (void)rt->commands.release();
  rt->app.reset();
  if (!code) {
    std::fprintf(stderr, "启动失败：%s\n", code.error().c_str());
    return 1;
  }
  return *code;
}

void run(const RunOptions& options) {
  int code = run_application(options);
  // A capture that still runs is not waited for: its task is recovered at the next start.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace bm::lib
