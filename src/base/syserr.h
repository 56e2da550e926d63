// Texts of operating-system errors in the program's conventional form: lower
// case ("no such file or directory"), and "op path: text" for failures on a
// path ("open C:\x\y.log: permission denied").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel {

// strerror(err) with its first letter in lower case.
std::string ErrnoText(int err);

// "op path: text" for errno `err`.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace vostrel
