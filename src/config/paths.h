// Well-known Windows directories of the program, from the ProgramFiles and
// ProgramData variables (read on every call; empty counts as unset).
//
// Thread-safety: reentrant. Never fails.
#pragma once

#include <string>
#include <vector>

namespace vostrel::paths {

inline constexpr const char* kDefaultProgramFiles = "C:\\Program Files";
inline constexpr const char* kDefaultProgramData = "C:\\ProgramData";

// <ProgramFiles>\Vostrel\data, joined and cleaned as a Windows path.
std::string DataDir();

// The prefixes a feature-configuration file must start with: ProgramFiles,
// then ProgramData.
std::vector<std::string> ValidConfigPrefixes();

}  // namespace vostrel::paths
