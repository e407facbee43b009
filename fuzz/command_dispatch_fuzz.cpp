// Feeds arbitrary bytes to the in-process dispatch of a page's message: the text as the IPC
// message {cmd, args}; the application's commands run through the command layer against a store
// in a temporary directory and the scripted backend; the plug-in commands whose arguments are
// decided without a display (shortcut texts, opener paths and URLs, the capability) run their
// checks. Every call must answer with a value or an error text, and nothing may throw.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/clock.hpp"
#include "commands/app_state.hpp"
#include "commands/commands.hpp"
#include "framework/accelerator.hpp"
#include "framework/capability.hpp"
#include "framework/scope.hpp"
#include "support/scripted_backend.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Host : public bm::commands::Host {
 public:
  explicit Host(fs::path dir) : dir_(std::move(dir)) {}
  bm::Result<fs::path> app_data_dir() const override { return dir_; }
  bm::Status emit(const std::string&, const std::string&) override { return {}; }

 private:
  fs::path dir_;
};

// No real waits: a run's sleeps pass at once.
class InstantClock : public bm::capture::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::int64_t utc_now_ms() override { return 1700000000000; }
  void sleep_for(std::chrono::milliseconds) override {}
};

struct World {
  fs::path dir;
  std::shared_ptr<Host> host;
  std::shared_ptr<const bm::commands::AppState> state;
  std::unique_ptr<bm::commands::CommandLayer> commands;
  std::vector<bm::framework::Capability> capabilities;

  World() {
    char tmpl[] = "/tmp/bm-dispatch-fuzz-XXXXXX";
    if (!mkdtemp(tmpl))
      std::abort();
    dir = tmpl;
    host = std::make_shared<Host>(dir);
    auto backend = std::make_shared<bm::testing::ScriptedBackend>();
    auto png = bm::testing::solid_png(16, 12, 100);
    backend->push_frame({png, {bm::OcrLine{"row", {1, 1, 10, 8}, 0.9}}});
    auto created = bm::commands::AppState::create(*host, backend, std::make_shared<InstantClock>());
    if (!created.ok())
      std::abort();
    state = *created;
    commands = std::make_unique<bm::commands::CommandLayer>(host);
    bm::framework::Capability cap;
    cap.windows = {"main", "overlay-*"};
    for (const char* c : {"plugin:global-shortcut|register", "plugin:global-shortcut|unregister"})
      cap.permissions.push_back({c, std::nullopt});
    cap.permissions.push_back(
        {"plugin:opener|open_url",
         bm::framework::Scope{{json{{"url", "x-apple.systempreferences:*"}}}, {}}});
    cap.permissions.push_back({"plugin:opener|open_path",
                               bm::framework::Scope{{json{{"path", "$APPDATA/exports/*"}}}, {}}});
    capabilities = {cap};
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void must_answer(const bm::Status& s) {
  if (!s.ok() && s.error().empty())
    std::abort();
}

template <class T>
void must_answer(const bm::Result<T>& r) {
  if (!r.ok() && r.error().empty())
    std::abort();
}

void plugin_call(World& w, const std::string& cmd, const json& args) {
  auto scope = bm::framework::check_capability(w.capabilities, "main", cmd);
  must_answer(scope);
  if (!scope.ok())
    return;
  auto text = [&](const char* key) -> const std::string* {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (cmd.rfind("plugin:global-shortcut|", 0) == 0) {
    auto it = args.find("shortcuts");
    if (it == args.end())
      return;
    if (it->is_string())
      must_answer(bm::framework::parse_accelerator(it->get<std::string>()));
    if (it->is_array()) {
      for (const json& t : *it) {
        if (t.is_string())
          must_answer(bm::framework::parse_accelerator(t.get<std::string>()));
      }
    }
  } else if (cmd == "plugin:opener|open_path") {
    if (const std::string* p = text("path"))
      must_answer(bm::framework::check_path_scope(*scope, *p, w.dir));
  } else if (cmd == "plugin:opener|open_url") {
    if (const std::string* u = text("url"))
      must_answer(bm::framework::check_url_scope(*scope, *u));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  json message = json::parse(bytes, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    // Not a message: the bytes as a shortcut text and as a path.
    must_answer(bm::framework::parse_accelerator(std::string(bytes)));
    plugin_call(w, "plugin:opener|open_path", json{{"path", std::string(bytes)}});
    return 0;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return 0;
  auto found = message.find("args");
  json args = found == message.end() || found->is_null() ? json::object() : *found;
  if (!args.is_object())
    return 0;
  const std::string name = cmd->get<std::string>();
  if (bm::framework::is_plugin_command(name)) {
    plugin_call(w, name, args);
  } else if (bm::commands::is_command(name)) {
    must_answer(w.commands->call(w.state, name, args));
  }
  return 0;
}
