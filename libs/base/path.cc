#include "libs/base/path.h"

#include <vector>

namespace kvln {
namespace {

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Cleans the part after the volume. `rooted` tells whether it starts with a
// separator. Writes elements separated by `sep`.
template <typename IsSep>
std::string CleanElements(std::string_view rest, IsSep is_sep, char sep) {
  const bool rooted = !rest.empty() && is_sep(rest[0]);
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_sep(rest[i])) ++i;
    size_t end = i;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    const std::string_view element = rest.substr(i, end - i);
    i = end;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out;
  if (rooted) out += sep;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += sep;
    out += kept[k];
  }
  return out;
}

}  // namespace

namespace winpath {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0])) return 2;
  // UNC: two separators, a host, a separator, a share.
  if (path.size() < 5 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || IsSeparator(path[2])) {
    return 0;
  }
  size_t host_end = 2;
  while (host_end < path.size() && !IsSeparator(path[host_end])) ++host_end;
  if (host_end + 1 >= path.size() || IsSeparator(path[host_end + 1])) return 0;
  size_t share_end = host_end + 1;
  while (share_end < path.size() && !IsSeparator(path[share_end])) ++share_end;
  return share_end;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) {
      const bool bare_drive = out.size() == 2 && VolumeLength(out) == 2;
      if (IsSeparator(out.back())) {
        while (!part.empty() && IsSeparator(part.front())) part.remove_prefix(1);
      } else if (!bare_drive) {
        out += '\\';
        while (!part.empty() && IsSeparator(part.front())) part.remove_prefix(1);
      }
    }
    out += part;
  }
  return out.empty() ? std::string() : Clean(out);
}

std::string Clean(std::string_view path) {
  const size_t volume_length = VolumeLength(path);
  std::string out(path.substr(0, volume_length));
  for (char& c : out) {
    if (IsSeparator(c)) c = '\\';
  }
  std::string rest = CleanElements(path.substr(volume_length), IsSeparator, '\\');
  // A bare UNC volume is a root of its own: "\\host\share" stays as it is.
  if (rest.empty() && volume_length <= 2) rest.push_back('.');
  return out + rest;
}

std::string Parent(std::string_view path) {
  const size_t volume_length = VolumeLength(path);
  size_t i = path.size();
  while (i > volume_length && !IsSeparator(path[i - 1])) --i;
  std::string dir = Clean(path.substr(volume_length, i - volume_length));
  if (dir == "." && volume_length > 2) return Clean(path.substr(0, volume_length));
  return Clean(std::string(path.substr(0, volume_length)) + dir);
}

}  // namespace winpath

namespace posixpath {

bool IsSeparator(char c) { return c == '/'; }

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out.empty() ? std::string() : Clean(out);
}

std::string Clean(std::string_view path) {
  std::string out = CleanElements(path, IsSeparator, '/');
  return out.empty() ? "." : out;
}

std::string Parent(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return Clean(path.substr(0, i));
}

}  // namespace posixpath
namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsPortDigit(std::string_view digit) {
  // ASCII 0-9 and the superscripts one, two and three, in UTF-8.
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool IsDeviceElement(std::string_view element) {
  // The device is named by what comes before the first dot or colon, less
  // trailing spaces: "nul.txt", "COM1 .log", "con." and "NUL:" all reach it.
  std::string_view stem = element.substr(0, element.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += UpperAscii(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  const std::string_view prefix = std::string_view(upper).substr(0, 3);
  return (prefix == "COM" || prefix == "LPT") && IsPortDigit(std::string_view(upper).substr(3));
}

// Calls `visit` with each element of `name`, "/" and "\\" both separating;
// true as soon as it returns true.
template <typename Visit>
bool AnyElement(std::string_view name, Visit visit) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != '/' && name[end] != '\\') ++end;
    if (visit(name.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool NamesWindowsDevice(std::string_view name) { return AnyElement(name, IsDeviceElement); }

bool HasElementWindowsTrims(std::string_view name) {
  return AnyElement(name, [](std::string_view element) {
    if (element.empty() || element == "." || element == "..") return false;
    return element.back() == '.' || element.back() == ' ';
  });
}

namespace {

// True when the cleaned `path` is relative and does not climb out of the
// current folder: no root, no volume, no leading "..".
bool StaysBelowCurrentFolder(std::string_view path) {
  if (path.empty() || IsPathSeparator(path[0])) return false;
#ifdef _WIN32
  if (winpath::VolumeLength(path) != 0) return false;
#endif
  if (path.substr(0, 2) != "..") return true;
  return path.size() > 2 && !IsPathSeparator(path[2]);  // "..a" is a name
}

}  // namespace

bool IsPathInside(std::string_view path, std::string_view folder) {
  // Cleaning drops a leading "./", so "." is no prefix of what lies in it.
  if (folder == ".") return StaysBelowCurrentFolder(path);
  if (folder.empty() || path.substr(0, folder.size()) != folder) return false;
  return path.size() == folder.size() || IsPathSeparator(path[folder.size()]) ||
         IsPathSeparator(folder.back());
}

}  // namespace kvln
