// The native build's stand-in for the current user's registry hive: a folder
// tree under the user's configuration folder (see registry.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/ascii.h"
#include "libs/base/path.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
#include "libs/platform/posix_fd.h"
#include "libs/platform/registry.h"
#include "libs/platform/system_error.h"

namespace kvln::registry {
namespace {

constexpr char kHiveName[] = "HKEY_CURRENT_USER";
constexpr char kStandInFolder[] = "kvln-ai-browser-registry";
// A file of a key's folder whose name starts with one "(" is the stand-in's
// own, never a named value: a value name that starts with "(" is kept in a
// file with another "(" in front.
constexpr char kOwnFileMark = '(';
constexpr char kDefaultValueFile[] = "(Default)";
// A value being written: "(tmp <writer's pid>.<attempt>)".
constexpr std::string_view kTempPrefix = "(tmp ";

Error InvalidArgument(std::string_view op, std::string_view subject, std::string_view why) {
  return Error(std::string(op) + " " + std::string(subject) + ": invalid argument (" +
                   std::string(why) + ")",
               Error(), ErrorCode::kInvalidArgument);
}

// ${XDG_CONFIG_HOME:-$HOME/.config}/kvln-ai-browser-registry/HKEY_CURRENT_USER.
// A relative XDG_CONFIG_HOME is ignored, as the base directory rules ask; a
// missing or relative HOME is refused rather than resolved against whatever
// the working directory happens to be.
Result<std::string> HiveFolder(std::string_view op, std::string_view subject) {
  std::string base = GetEnv("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    const std::string home = GetEnv("HOME");
    if (home.empty() || home[0] != '/') {
      return InvalidArgument(op, subject, "neither XDG_CONFIG_HOME nor HOME is an absolute path");
    }
    base = JoinPath({home, ".config"});
  }
  return JoinPath({base, kStandInFolder, kHiveName});
}

// The key path's elements as folder names; refuses those that would name
// another folder than one level below the previous.
Result<std::vector<std::string>> KeyElements(std::string_view op, std::string_view subject,
                                             std::string_view path) {
  std::vector<std::string> elements;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('\\', start);
    const std::string_view element =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element.empty() || element == "." || element == "..") {
      return InvalidArgument(op, subject, "empty, \".\" or \"..\" key name");
    }
    if (element.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return InvalidArgument(op, subject, "\"/\" or NUL in a key name");
    }
    elements.emplace_back(element);
    if (end == std::string_view::npos) return elements;
    start = end + 1;
  }
}

// Writes all of `text` to `fd` and flushes it to the storage device.
Error WriteAndSync(int fd, std::string_view text, std::string_view subject) {
  KVLN_RETURN_IF_ERROR(fs::WriteAll(fd, text, subject));
  if (::fsync(fd) != 0) return SystemError("sync", subject, LastSystemError());
  return Error();
}

// The folder that stands in for the key `path`.
Result<std::string> KeyFolder(std::string_view op, std::string_view path) {
  const std::string name = std::string(kHiveName) + "\\" + std::string(path);
  KVLN_ASSIGN_OR_RETURN(const std::vector<std::string> elements, KeyElements(op, name, path));
  KVLN_ASSIGN_OR_RETURN(std::string folder, HiveFolder(op, name));
  for (const std::string& element : elements) folder = JoinPath({folder, element});
  return folder;
}

// A named value's file name must stay one file of the key's folder.
Error CheckValueName(std::string_view op, std::string_view subject, std::string_view name) {
  if (name.empty()) return Error();
  if (name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return InvalidArgument(op, subject, "a value name the stand-in cannot hold");
  }
  return Error();
}

// The name of the file in the key's folder that holds the value `name` (""
// for the default), which CheckValueName accepted.
std::string ValueFileName(std::string_view name) {
  if (name.empty()) return kDefaultValueFile;
  if (name.front() == kOwnFileMark) return kOwnFileMark + std::string(name);
  return std::string(name);
}

// The file that holds the value `name` ("" for the default) of the key `path`.
Result<std::string> ValueFile(std::string_view op, std::string_view path, std::string_view name) {
  KVLN_ASSIGN_OR_RETURN(const std::string folder, KeyFolder(op, path));
  KVLN_RETURN_IF_ERROR(CheckValueName(op, folder, name));
  return JoinPath({folder, ValueFileName(name)});
}

std::string TempFileName(pid_t writer, int attempt) {
  return std::string(kTempPrefix) + std::to_string(writer) + "." + std::to_string(attempt) + ")";
}

// The process that wrote the temporary file `name`; nullopt for any other
// name, a value's included.
std::optional<pid_t> TempFileWriter(std::string_view name) {
  if (name.substr(0, kTempPrefix.size()) != kTempPrefix || name.back() != ')') return std::nullopt;
  name = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - 1);
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || !ParseDecimalDigits(name.substr(dot + 1), 9)) {
    return std::nullopt;
  }
  const std::optional<uint64_t> pid = ParseDecimalDigits(name.substr(0, dot), 10);
  if (!pid || *pid == 0 || *pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Deletes the temporary files in the key's folder open as `folder` whose
// writer has ended (killed before its rename), so that they keep no key
// alive. Those of a running writer stay: it renames or deletes its own. A
// pid taken again by another process only keeps its file until that one
// ends. Best effort: what cannot be listed or deleted stays.
void SweepDeadWriters(int folder) {
  posix::Fd copy(::dup(folder));
  if (!copy.valid()) return;
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return;
  (void)copy.Release();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<pid_t> writer = TempFileWriter(entry->d_name);
    if (writer && ::kill(*writer, 0) != 0 && errno == ESRCH) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) (void)::unlinkat(folder, name.c_str(), 0);
}

constexpr std::string_view kStringPrefix = "sz:";
constexpr std::string_view kDwordPrefix = "dword:";

}  // namespace

std::string EncodeStandInValue(const Value& value) {
  if (value.type == Value::Type::kDword) {
    return std::string(kDwordPrefix) + std::to_string(value.number);
  }
  return std::string(kStringPrefix) + value.text;
}

Result<std::optional<Value>> DecodeStandInValue(std::string_view text, const std::string& file) {
  if (text.substr(0, kStringPrefix.size()) == kStringPrefix) {
    return std::optional<Value>(Value::String(std::string(text.substr(kStringPrefix.size()))));
  }
  if (text.substr(0, kDwordPrefix.size()) == kDwordPrefix) {
    const std::optional<uint64_t> number = ParseDecimalDigits(text.substr(kDwordPrefix.size()), 10);
    if (number && *number <= UINT32_MAX) {
      return std::optional<Value>(Value::Dword(static_cast<uint32_t>(*number)));
    }
  }
  return Error("read value " + file + ": neither a string nor a DWORD value");
}

Result<bool> KeyExists(std::string_view path) {
  KVLN_ASSIGN_OR_RETURN(const std::string folder, KeyFolder("open key", path));
  Result<fs::FileInfo> info = fs::Lstat(folder);
  if (info.ok()) return info->is_dir();
  if (HasCode(info.error(), ErrorCode::kNotFound) ||
      HasCode(info.error(), ErrorCode::kNotDirectory)) {
    return false;
  }
  return info.error();
}

Result<std::optional<Value>> ReadValue(std::string_view path, std::string_view name) {
  KVLN_ASSIGN_OR_RETURN(const std::string file, ValueFile("read value", path, name));
  Result<std::string> text = fs::ReadFile(file);
  if (!text.ok()) {
    if (HasCode(text.error(), ErrorCode::kNotFound) ||
        HasCode(text.error(), ErrorCode::kNotDirectory)) {
      return std::optional<Value>();
    }
    return text.error();
  }
  if (name.empty()) return std::optional<Value>(Value::String(std::move(text).value()));
  return DecodeStandInValue(*text, file);
}

Result<std::optional<std::string>> ReadDefaultValue(std::string_view path) {
  KVLN_ASSIGN_OR_RETURN(const std::optional<Value> value, ReadValue(path, ""));
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(value->text);
}

Error DeleteValue(std::string_view path, std::string_view name) {
  KVLN_ASSIGN_OR_RETURN(const std::string file, ValueFile("delete value", path, name));
  Error err = fs::Remove(file);
  if (HasCode(err, ErrorCode::kNotFound) || HasCode(err, ErrorCode::kNotDirectory)) return Error();
  return err;
}

Error RemoveKeyIfEmpty(std::string_view path) {
  KVLN_ASSIGN_OR_RETURN(const std::string folder, KeyFolder("delete key", path));
  // Temporaries of writers killed mid-write must not keep the key alive.
  const posix::Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.valid()) SweepDeadWriters(opened.get());
  if (::rmdir(folder.c_str()) == 0) return Error();
  const uint32_t code = LastSystemError();
  if (code == ENOENT || code == ENOTEMPTY || code == EEXIST || code == ENOTDIR) return Error();
  return SystemError("delete key", folder, code);
}

Result<Key> CreateCurrentUserKey(std::string_view path) {
  std::string name = std::string(kHiveName) + "\\" + std::string(path);
  constexpr std::string_view kOp = "create key";
  KVLN_ASSIGN_OR_RETURN(const std::vector<std::string> elements, KeyElements(kOp, name, path));
  KVLN_ASSIGN_OR_RETURN(std::string folder, HiveFolder(kOp, name));
  for (const std::string& element : elements) folder = JoinPath({folder, element});
  // The hive is the user's own: private folders, as for configuration.
  if (Error err = fs::MakeDirAll(folder, 0700); !err.ok()) {
    return Errorf("create key %s: %w", name, err);
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", folder, LastSystemError());
  SweepDeadWriters(fd);
  return Key(fd, std::move(name));
}

Error Key::SetValue(std::string_view name, const Value& value) {
  const std::string file = ValueFileName(name);
  const std::string subject =
      name_ + "\\" + (name.empty() ? std::string(kDefaultValueFile) : std::string(name));
  if (!is_open()) return SystemError("set value", subject, EBADF);
  KVLN_RETURN_IF_ERROR(CheckValueName("set value", subject, name));
  if (value.text.find('\0') != std::string::npos) {
    return InvalidArgument("set value", subject, "NUL in text");
  }
  const std::string text = name.empty() ? value.text : EncodeStandInValue(value);
  // Readers see the old value or the new one, never a part: write a file of
  // our own beside it and rename it over the value.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = TempFileName(::getpid(), attempt);
    fd = ::openat(handle_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) {
      return SystemError("create", name_ + "\\" + temp, LastSystemError());
    }
  }
  Error err = WriteAndSync(fd, text, subject);
  if (::close(fd) != 0 && err.ok()) err = SystemError("close", subject, LastSystemError());
  if (err.ok() && ::renameat(handle_, temp.c_str(), handle_, file.c_str()) != 0) {
    err = SystemError("rename", subject, LastSystemError());
  }
  if (!err.ok()) (void)::unlinkat(handle_, temp.c_str(), 0);
  return err;
}

Error Key::Close() {
  if (handle_ == kInvalid) return Error();
  const int fd = std::exchange(handle_, kInvalid);
  if (::close(fd) != 0) return SystemError("close", name_, LastSystemError());
  return Error();
}

}  // namespace kvln::registry
