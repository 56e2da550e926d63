/*
 * Builds the family's lock name from kLockPrefix and leaves waiting and errors to
 * FileLock::Acquire.
 */
#include "pkg/lock.h"

#include <string>

namespace vostrel::pkg {

Result<FileLock> acquireLock(const Context& ctx, std::string_view family, Duration timeout) {
  return FileLock::Acquire(ctx, std::string(kLockPrefix) + std::string(family), timeout);
}

}  // namespace vostrel::pkg
