// A sandbox drives root for the file action tests: VOSTREL_DRIVES_ROOT points
// at a fresh temp directory holding drive C, and helpers place files at
// program paths ("C:\Data\x.txt").
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace vostrel::actions {

class DrivesFixture : public ::testing::Test {
 protected:
  DrivesFixture() : env_("VOSTREL_DRIVES_ROOT", (root_.Path() / "drives").c_str()) {
    std::filesystem::create_directories(outside());
    std::filesystem::create_directories(native(R"(C:\Data)"));
  }

  // The host location of a program path.
  std::filesystem::path native(std::string_view path) const {
    std::string rest(path.substr(3));
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    return drives() / std::string(1, path[0]) / rest;
  }
  std::filesystem::path drives() const { return root_.Path() / "drives"; }
  // A directory beside the drives root: outside every drive.
  std::filesystem::path outside() const { return root_.Path() / "outside"; }

  void put(std::string_view path, std::string_view content) const {
    std::filesystem::create_directories(native(path).parent_path());
    std::ofstream(native(path), std::ios::binary) << content;
  }
  std::string get(std::string_view path) const { return slurp(native(path)); }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  vostrel::testing::TempDir root_;
  vostrel::testing::ScopedEnv env_;
};

}  // namespace vostrel::actions
