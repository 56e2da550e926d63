#include "base/syserr.h"

#include <cctype>
#include <cstring>

namespace vostrel {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

}  // namespace vostrel
