// The contract between the executor and every action family: a handler gets a
// context whose deadline is the action's time limit and the action's
// configuration object, stops when the context ends, and reports every failure
// inside its result (never by throwing).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vostrel::actions {

struct ExecutionResult {
  bool Success = false;
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  std::optional<vostrel::Error> Error;
  // Structured result: an object (possibly empty) or null when absent.
  Json OutputData;

  // {Success false, ExitCode 1, Error e}, empty output.
  static ExecutionResult Failure(vostrel::Error e, int exitCode = 1);
};

using ActionHandler = std::function<ExecutionResult(const Context& ctx, const Json& config)>;

}  // namespace vostrel::actions
