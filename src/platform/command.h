// The four command-running operations of the platform, which the package
// providers receive as their CommandExecutor. A program is started by name
// (searched in PATH, never through a shell) with one argument per list entry.
// Output is returned together with the error in every case: a non-zero exit
// is an error that carries the exit status (ExitCodeOf), a start failure is
// an error without one, and a context that ends first kills the program.
//
// Thread-safety: implementations allow concurrent calls; each run has its own
// process and buffers. Every call blocks until the program has ended.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/os/process.h"

namespace vostrel::platform {

// Standard output and standard error of a run, and its error.
using CommandOutput = os::RunResult;

// Standard output of a run and its error.
struct CommandStdout {
  std::string Stdout;
  std::optional<Error> Err;
};

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;

  // Standard error is not returned.
  virtual CommandStdout ExecuteCommand(const Context& ctx, const std::string& name,
                                       const std::vector<std::string>& args) = 0;
  // The child inherits this program's environment with `env` added over it.
  virtual CommandOutput ExecuteCommandWithEnv(const Context& ctx,
                                              const std::map<std::string, std::string>& env,
                                              const std::string& name,
                                              const std::vector<std::string>& args) = 0;
  virtual CommandOutput ExecuteCommandWithOutput(const Context& ctx, const std::string& name,
                                                 const std::vector<std::string>& args) = 0;
  // `input` is the child's standard input.
  virtual CommandOutput ExecuteCommandWithStdin(const Context& ctx, const std::string& input,
                                                const std::string& name,
                                                const std::vector<std::string>& args) = 0;
};

}  // namespace vostrel::platform
