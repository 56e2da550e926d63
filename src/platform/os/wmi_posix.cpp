/*
 * Answers every WMI query with an error, since none can run here.
 */
#include "platform/os/wmi.h"

namespace vostrel::os {

Result<std::vector<std::string>> QueryWMIColumn(std::string_view, std::string_view) {
  return Fail("WMI is not available on this system");
}

}  // namespace vostrel::os
