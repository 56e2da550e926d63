/*
 * Each wua Provider operation goes through NotBuilt. It returns two empty strings and an error
 * that names the operation. Its arguments are ignored and no command runs.
 */
#include "pkg/wua.h"

namespace vostrel::pkg::wua {
namespace {

// The operation name is only put into the error text; the output strings stay empty.
PackageOutput NotBuilt(std::string_view operation) {
  return {"", "", Errorf("wua provider: {} not implemented yet", operation)};
}

}  // namespace

PackageOutput Provider::Install(const Context&, const Targets&, const Patterns&) {
  return NotBuilt("Install");
}

PackageOutput Provider::Upgrade(const Context&, const Targets&, const Patterns&) {
  return NotBuilt("Upgrade");
}

PackageOutput Provider::FullUpgrade(const Context&, const Patterns&) {
  return NotBuilt("FullUpgrade");
}

PackageOutput Provider::SecurityUpgrade(const Context&, const Patterns&) {
  return NotBuilt("SecurityUpgrade");
}

}  // namespace vostrel::pkg::wua
