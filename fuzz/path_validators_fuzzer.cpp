// Path cleaning, the shape rule and protected/sensitive matching on arbitrary
// bytes: they must never crash, and validating a cleaned path again gives the
// same answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "actions/file_paths.h"
#include "base/filepath.h"

namespace {

std::string shapeText(const vostrel::Status& s) {
  return s ? std::string() : s.error().Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vostrel::actions;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = vostrel::filepath::WindowsClean(input);
  const std::string twice = vostrel::filepath::WindowsClean(cleaned);
  const vostrel::Status shape = validateFilePath(cleaned);
  if (shapeText(shape) != shapeText(validateFilePath(twice))) std::abort();
  // Cleaning is not a fixed point for some forms the shape rule rejects (a
  // "\:" prefix reads as a volume once the first clean has exposed it); the
  // paths the actions use are accepted ones, or real paths of the same form.
  const std::optional<std::string_view> blacklisted = isBlacklistedPath(input);
  const std::optional<std::string_view> sensitive = isSensitiveReadPath(input);
  if (shape && (twice != cleaned || blacklisted != isBlacklistedPath(cleaned) ||
                sensitive != isSensitiveReadPath(cleaned))) {
    std::abort();
  }
  return 0;
}
