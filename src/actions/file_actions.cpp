/*
 * Routes a file action to its handler by the operation name read from the input. The platform and
 * context are passed only to the permission change, and the clock only to write, append, backup
 * and restore.
 */
#include "actions/file_actions.h"

#include "actions/file_inspect.h"
#include "actions/file_paths.h"
#include "actions/input.h"
#include "log/logger.h"

namespace vostrel::actions {
namespace {

ExecutionResult executeFileCopyMove(const std::string& operation, const Json& input) {
  auto paths = validateCopyMovePaths(input);
  if (!paths) return ExecutionResult::Failure(paths.error());
  logger::LogInfof("[actions] File action: {} {} -> {}", operation, paths->source,
                   paths->destination);
  Status done;
  if (operation == "copy") {
    done = nativeCopyFile(paths->source, paths->destination);
  } else if (operation == "move") {
    done = nativeMoveFile(paths->source, paths->destination);
  } else {
    done = Fail(Errorf("unsupported file operation: {}", operation));
  }
  // Success carries no output data; only the log line records the two paths.
  if (!done) return ExecutionResult::Failure(done.error());
  ExecutionResult result;
  result.Success = true;
  return result;
}

}  // namespace

// An empty or missing "operation" falls back to "action", so {"action": "read"} selects read.
std::string fileActionOperation(const Json& input) {
  std::string operation = GetString(input, "operation");
  return operation.empty() ? GetString(input, "action") : operation;
}

ExecutionResult executeFileAction(platform::Platform& platform, const Context& ctx,
                                  const Json& input, const WallClock& now) {
  const std::string operation = fileActionOperation(input);
  if (operation == "read") return executeFileRead(input);
  if (operation == "stat") return executeFileStat(input);
  // "check_exists" is an alias of "exists"; write and append share one handler that differs only
  // in the append flag.
  if (operation == "exists" || operation == "check_exists") return executeFileExists(input);
  if (operation == "list_dir") return executeFileListDir(input);
  if (operation == "disk_usage_path") return executeFileDiskUsage(input);
  if (operation == "write") return executeFileWrite(input, false, now);
  if (operation == "append") return executeFileWrite(input, true, now);
  if (operation == "backup") return executeFileBackup(input, now);
  if (operation == "restore") return executeFileRestore(input, now);
  if (operation == "set_permissions") return executeFileSetPermissions(platform, ctx, input);
  // Every other name, an empty one included, reaches the copy and move branch, which validates
  // both paths before it rejects an unknown name.
  return executeFileCopyMove(operation, input);
}

}  // namespace vostrel::actions
