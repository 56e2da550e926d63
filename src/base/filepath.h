// Path texts in the two forms the program meets: Windows paths (drive letters,
// UNC shares, either slash as separator, written with backslashes) and native
// POSIX paths. Pure text operations; nothing here touches the file system.
//
// The program's rule for telling the forms apart: a path that starts with '/'
// is native, any other path is a Windows path. Joins keep the form of their
// first element.
//
// Thread-safety: every function is reentrant.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vostrel::filepath {

inline bool IsWindowsSeparator(char c) {
  return c == '\\' || c == '/';
}

// Length of the leading volume of a Windows path: "C:" (any byte before the
// colon), "\\host\share", "\\.\UNC\host\share", "\\.\device", "\\?\X", or 0.
std::size_t WindowsVolumeLength(std::string_view path);

// The shortest equivalent Windows path by lexical processing: separators
// become single backslashes, "." elements go, ".." elements remove the
// element before them (and vanish at a root), an empty path becomes ".".
// A relative path whose first element holds a ':' gets a ".\" in front so
// that it cannot turn into a drive path.
std::string WindowsClean(std::string_view path);

// Joins the non-empty elements with backslashes and cleans the result;
// empty when every element is empty. "C:" joined with "f" stays
// drive-relative ("C:f"), and joining never makes a UNC path out of elements
// that were not one.
std::string WindowsJoin(std::span<const std::string_view> elems);
inline std::string WindowsJoin(std::initializer_list<std::string_view> elems) {
  return WindowsJoin(std::span(elems.begin(), elems.size()));
}

// The POSIX counterparts of WindowsClean and WindowsJoin.
std::string PosixClean(std::string_view path);
std::string PosixJoin(std::span<const std::string_view> elems);
inline std::string PosixJoin(std::initializer_list<std::string_view> elems) {
  return PosixJoin(std::span(elems.begin(), elems.size()));
}

// Whether the path is native (starts with '/').
inline bool IsNative(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// Joins in the form of the first element: PosixJoin when it is native,
// WindowsJoin otherwise.
std::string Join(std::span<const std::string_view> elems);
inline std::string Join(std::initializer_list<std::string_view> elems) {
  return Join(std::span(elems.begin(), elems.size()));
}

}  // namespace vostrel::filepath
