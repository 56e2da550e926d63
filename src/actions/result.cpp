/*
 * Builds a failed result: Success stays false and the outputs stay empty.
 */
#include "actions/result.h"

namespace vostrel::actions {

ExecutionResult ExecutionResult::Failure(vostrel::Error e, int exitCode) {
  ExecutionResult r;
  r.ExitCode = exitCode;
  r.Error = std::move(e);
  return r;
}

}  // namespace vostrel::actions
