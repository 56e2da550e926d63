// WMI queries. Linux has no WMI: every query fails there with "WMI is not
// available on this system".
//
// Thread-safety: reentrant. Blocks until the query has answered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::os {

// The text of `column` in each row the WQL `query` returns, in row order; a
// row without a value gives an empty text.
Result<std::vector<std::string>> QueryWMIColumn(std::string_view query, std::string_view column);

}  // namespace vostrel::os
