#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app_state.hpp"
#include "models/result.hpp"
#include "workers/worker_pool.hpp"

namespace bm::commands {

// The answer of one call: the result as compact JSON text, or the error text. Called once, on
// the calling thread, or from a pool worker for the commands that run there.
using Reply = std::function<void(Result<std::string>)>;

// The names of the commands.
bool is_command(std::string_view name);

// The page's commands: decodes the arguments by their camelCase keys, runs the body and writes
// the answer. start_capture hands its run to the process's workers and answers when the run has
// ended; the commands that read or rewrite a result file answer from a worker too; every other
// command answers before invoke returns.
class CommandLayer {
 public:
  explicit CommandLayer(std::shared_ptr<Host> host);

  // Returns false (and does not reply) when the name is not one of the commands.
  bool invoke(const std::shared_ptr<const AppState>& state, const std::string& name,
              const nlohmann::json& args, Reply reply);

  // A synchronous call for the commands that answer at once (start_capture waits for its run).
  Result<std::string> call(const std::shared_ptr<const AppState>& state, const std::string& name,
                           const nlohmann::json& args);

 private:
  void start_capture(const std::shared_ptr<const AppState>& state, const nlohmann::json& args,
                     Reply reply);
  void diagnostics(const std::shared_ptr<const AppState>& state, Reply reply);

  std::shared_ptr<Host> host_;
  // The capture runs, on the process's workers; they end before the layer does.
  workers::JobGroup runs_;
};

// The argument under `key`, or the decoding error naming the key and the command.
Result<const nlohmann::json*> argument(const nlohmann::json& args, const char* key,
                                       const char* command);

}  // namespace bm::commands
