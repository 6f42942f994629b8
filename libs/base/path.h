// Lexical path rules: join, clean and parent, without asking the file system.
//
// Two rule sets: the Windows one (both "/" and "\" separate, "\" is written,
// drive designators and UNC prefixes form a volume) and the POSIX one. The
// Windows build uses the first, the native build the second, through the
// unprefixed Join/Clean/Parent below. Both sets are pure string code.
#ifndef KVLN_BASE_PATH_H_
#define KVLN_BASE_PATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace kvln {

namespace winpath {
// True for "/" and "\".
bool IsSeparator(char c);
// Length of the leading volume: "C:" (2), or "\\host\share" (to the end of
// the share name); 0 when there is none.
size_t VolumeLength(std::string_view path);
// Joins the non-empty parts with "\" (none after a part that ends in a
// separator or after a bare drive designator; the leading separators of a part
// that follows a separator are dropped), then cleans the result.
std::string Join(std::initializer_list<std::string_view> parts);
// Collapses separators into "\", drops "." elements, resolves ".." lexically
// (dropped right after a root, kept at the start of a relative path), drops a
// trailing separator except after a root; an empty result becomes ".".
std::string Clean(std::string_view path);
// The path up to its last separator, cleaned; a root's parent is the root, a
// bare name's parent ".".
std::string Parent(std::string_view path);
}  // namespace winpath

namespace posixpath {
bool IsSeparator(char c);
std::string Join(std::initializer_list<std::string_view> parts);
std::string Clean(std::string_view path);
std::string Parent(std::string_view path);
}  // namespace posixpath

#ifdef _WIN32
namespace nativepath = winpath;
inline constexpr char kSeparator = '\\';
#else
namespace nativepath = posixpath;
inline constexpr char kSeparator = '/';
#endif

// The rules of the platform the program runs on.
inline std::string JoinPath(std::initializer_list<std::string_view> parts) {
  return nativepath::Join(parts);
}
inline std::string CleanPath(std::string_view path) { return nativepath::Clean(path); }
inline std::string ParentPath(std::string_view path) { return nativepath::Parent(path); }
inline bool IsPathSeparator(char c) { return nativepath::IsSeparator(c); }
// The last element of the cleaned path ("" for a root).
inline std::string LastElement(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  if (ParentPath(cleaned) == cleaned) return "";
  size_t i = cleaned.size();
  while (i > 0 && !IsPathSeparator(cleaned[i - 1])) --i;
  return cleaned.substr(i);
}

// True when the cleaned `path` is the cleaned `folder` or lies below it:
// equal to it, or going on after a separator (a folder that ends in a
// separator, such as a drive root, is its own prefix). Compares the text as
// it is; an empty `folder` holds nothing, "." every relative path that does
// not begin with "..".
bool IsPathInside(std::string_view path, std::string_view folder);

// True when an element of `name` ("/" and "\\" both separate) is one that
// Windows takes for a device whatever folder it is in: CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0-COM9 or LPT0-LPT9 (the digit also a superscript 1, 2
// or 3), in any letter case, with any extension, a trailing colon and
// trailing dots or spaces. Writing to such a name reaches the device.
bool NamesWindowsDevice(std::string_view name);

// True when an element of `name` other than "." and ".." ends in a dot or a
// space. Windows strips those when it opens a name, so there the element
// means another one (".. " is ".."; "a." is "a").
bool HasElementWindowsTrims(std::string_view name);

}  // namespace kvln

#endif  // KVLN_BASE_PATH_H_
