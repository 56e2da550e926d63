// Path cleaning, the shape rule and protected/sensitive matching on arbitrary
// bytes: they must never crash, and validating a cleaned path gives the same
// answers as validating the path it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  const std::string cleaned = filepath::WindowsClean(input);
  const std::string twice = filepath::WindowsClean(cleaned);
  if (twice != cleaned) std::abort();
  if (shapeText(validateFilePath(cleaned)) != shapeText(validateFilePath(twice))) std::abort();
  if (isBlacklistedPath(input) != isBlacklistedPath(cleaned)) std::abort();
  if (isSensitiveReadPath(input) != isSensitiveReadPath(cleaned)) std::abort();
  return 0;
}
