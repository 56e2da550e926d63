#include "platform/os/capped_buffer.h"

#include <fmt/core.h>

#include <algorithm>

namespace vostrel::os {
namespace {

// The tail is trimmed in steps of at least this size, so that a stream much
// longer than the limit is not copied once per read.
constexpr std::size_t kTrimSlack = 64 * 1024;

}  // namespace

CappedBuffer::CappedBuffer(std::size_t limit)
    : headLimit_(limit / 2), tailLimit_(limit - limit / 2) {}

void CappedBuffer::Append(std::string_view data) {
  total_ += data.size();
  if (head_.size() < headLimit_) {
    std::size_t take = std::min(data.size(), headLimit_ - head_.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  if (data.empty()) return;
  tail_.append(data);
  if (tail_.size() > tailLimit_ + std::max(tailLimit_, kTrimSlack)) {
    tail_.erase(0, tail_.size() - tailLimit_);
  }
}

std::string CappedBuffer::Take() {
  if (tail_.size() > tailLimit_) tail_.erase(0, tail_.size() - tailLimit_);
  std::uint64_t dropped = total_ - head_.size() - tail_.size();
  std::string out = std::move(head_);
  if (dropped > 0) out += fmt::format("\n[... {} bytes of output dropped ...]\n", dropped);
  out += tail_;
  head_.clear();
  tail_.clear();
  total_ = 0;
  return out;
}

}  // namespace vostrel::os
