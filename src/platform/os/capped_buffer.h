// A byte sink with a size bound, for captured process output. Up to `limit`
// bytes are kept whole; past it the first and the last halves are kept and
// the bytes between them are dropped, counted and named by a one-line marker
// in their place. Memory use stays within about twice the limit however much
// is appended.
//
// Thread-safety: none; one owner appends, then takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel::os {

class CappedBuffer {
 public:
  explicit CappedBuffer(std::size_t limit);

  void Append(std::string_view data);
  // The kept bytes, with "\n[... N bytes of output dropped ...]\n" between
  // the two halves when anything was dropped. Leaves the buffer empty.
  std::string Take();

 private:
  std::size_t headLimit_;
  std::size_t tailLimit_;
  std::string head_;
  std::string tail_;
  std::uint64_t total_ = 0;
};

}  // namespace vostrel::os
