/*
 * Lexical path handling for Windows and POSIX texts. WindowsVolumeLength measures a leading drive,
 * UNC or device prefix; one clean routine, steered by a Form giving the separator test, the output
 * separator and the Windows flag, collapses separators and resolves "." and ".."; the join
 * functions concatenate elements and then clean the result. The Windows form accepts either slash
 * but writes backslashes, in the volume too.
 */
#include "base/filepath.h"

#include <cctype>

namespace vostrel::filepath {
namespace {

bool isSlash(char c) {
  return IsWindowsSeparator(c);
}

bool isPosixSlash(char c) {
  return c == '/';
}

char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Whether `s` starts with `prefix` (letters in any case, either slash for a
// slash) followed by its end or a slash.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isSlash(prefix[i])) {
      if (!isSlash(s[i])) return false;
    } else if (upper(prefix[i]) != upper(s[i])) {
      return false;
    }
  }
  // The prefix must end at a separator or the text's end, so \\.\UNCX does not match \\.\UNC.
  return s.size() == prefix.size() || isSlash(s[prefix.size()]);
}

// Length of "\\host\share" counted from `prefixLen`, where the host starts.
std::size_t uncLength(std::string_view path, std::size_t prefixLen) {
  int count = 0;
  for (std::size_t i = prefixLen; i < path.size(); ++i) {
    // Returns the index of the second separator from prefixLen: for \\host\share\x with prefixLen
    // 2 that is 12, the length of \\host\share.
    if (isSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

std::string fromSlash(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

struct Form {
  bool (*isSep)(char);
  char sep;
  bool windows;
};

std::string clean(std::string_view original, std::size_t volLen, const Form& form) {
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // Nothing after the volume: a UNC volume is returned with backslashes, anything else gets ".",
    // so "" gives "." and "C:" gives "C:.".
    if (volLen > 1 && form.isSep(original[0]) && form.isSep(original[1])) {
      return fromSlash(original);  // a bare UNC volume
    }
    return std::string(original) + ".";
  }
  const bool rooted = form.isSep(path[0]);
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  // r reads path; dotdot is the length of out that ".." may not back over, namely the root or
  // leading ".." elements.
  std::size_t dotdot = 0;
  if (rooted) {
    out += form.sep;
    r = dotdot = 1;
  }
  while (r < n) {
    if (form.isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || form.isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || form.isSep(path[r + 2]))) {
      r += 2;
      // Backs over one element: a\b then ".." stops at the backslash and leaves a. At a root ".."
      // is dropped; in a relative path with nothing to remove it is kept, as in ..\..
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !form.isSep(out[w]))
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += form.sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes in unless out is empty or only the root.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += form.sep;
      while (r < n && !form.isSep(path[r]))
        out += path[r++];
    }
  }
  if (out.empty()) out.assign(1, '.');
  // Only checked when cleaning changed the start of the text, comparing out with the input prefix
  // of the same length.
  if (form.windows && volLen == 0 && path.substr(0, out.size()) != out) {
    // A rewritten relative path must not come out as a drive path ("a/../c:"
    // would be "c:") nor as a root local device path ("\??\").
    for (char c : out) {
      if (isSlash(c)) break;
      if (c == ':') return ".\\" + out;
    }
    if (out.size() >= 3 && isSlash(out[0]) && out[1] == '?' && out[2] == '?') out = "\\." + out;
  }
  return form.windows ? fromSlash(original.substr(0, volLen)) + out : out;
}

}  // namespace

std::size_t WindowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !isSlash(path[0])) return 0;
  // 8 is the length of \\.\UNC\, after which host and share follow.
  if (hasPrefixFold(path, "\\\\.\\UNC")) return uncLength(path, 8);
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    // hasPrefixFold guaranteed a separator at index 3, so the device name starts at 4 and runs to
    // the next separator.
    std::string_view rest = path.substr(4);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (isSlash(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && isSlash(path[1])) return uncLength(path, 2);
  return 0;
}

std::string WindowsClean(std::string_view path) {
  return clean(path, WindowsVolumeLength(path), Form{isSlash, '\\', true});
}

std::string PosixClean(std::string_view path) {
  return clean(path, 0, Form{isPosixSlash, '/', false});
}

std::string WindowsJoin(std::span<const std::string_view> elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (isSlash(last)) {
      while (!e.empty() && isSlash(e.front()))
        e.remove_prefix(1);
      if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || isSlash(e[2]))) b += ".\\";
    } else if (last != ':') {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  return b.empty() ? std::string() : WindowsClean(b);
}

std::string PosixJoin(std::span<const std::string_view> elems) {
  std::string b;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!b.empty()) b += '/';
    b += e;
  }
  return b.empty() ? std::string() : PosixClean(b);
}

std::string Join(std::span<const std::string_view> elems) {
  if (!elems.empty() && IsNative(elems.front())) return PosixJoin(elems);
  return WindowsJoin(elems);
}

}  // namespace vostrel::filepath
