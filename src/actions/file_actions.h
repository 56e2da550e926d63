// The "file" action family: picks the operation named under "operation" (or,
// when that is absent or empty, under "action"; compared exactly) and runs
// its handler. Names outside the table go to the copy and move branch, which
// checks both paths before it looks at the name.
//
// Thread-safety: reentrant. Blocking: on the file system, and on icacls for an
// owner change. Every failure is reported inside the result.
#pragma once

#include <string>

#include "actions/file_modify.h"
#include "actions/result.h"
#include "base/context.h"
#include "base/json.h"

namespace vostrel::actions {

std::string fileActionOperation(const Json& input);

// `platform` runs icacls for an owner change; `now` names backups.
ExecutionResult executeFileAction(platform::Platform& platform, const Context& ctx,
                                  const Json& input, const WallClock& now = systemNow);

}  // namespace vostrel::actions
