/*
 * Builds the program's Windows directories from ProgramFiles and ProgramData, falling back to the
 * fixed defaults when a variable is unset or empty.
 */
#include "config/paths.h"

#include "base/filepath.h"
#include "config/env.h"

namespace vostrel::paths {
namespace {

std::string orDefault(const char* name, const char* fallback) {
  std::string v = env::Get(name);
  return v.empty() ? fallback : v;
}

}  // namespace

std::string DataDir() {
  return filepath::WindowsJoin(
      {orDefault("ProgramFiles", kDefaultProgramFiles), "Vostrel", "data"});
}

std::vector<std::string> ValidConfigPrefixes() {
  return {orDefault("ProgramFiles", kDefaultProgramFiles),
          orDefault("ProgramData", kDefaultProgramData)};
}

}  // namespace vostrel::paths
