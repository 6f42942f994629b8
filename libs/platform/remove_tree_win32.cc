// Tree removal by handles: each entry is opened through the handle of the
// folder holding it, without following a reparse point, and deleted through
// its own handle; a link or junction is deleted as such, never entered; a
// folder is entered only when its final path lies inside the tree's, which
// also catches what Wine shows as a plain folder for a link of the host.
// The folders nearest the walk's place are held open without delete
// sharing, so none of them can be renamed or swapped away meanwhile; one
// further up, closed while the walk is far below it, is opened again by its
// path when the walk comes back to it and must be the folder it left (the
// same file ID, inside the tree), else the walk stops there.
//
// Deletion takes POSIX semantics where the system offers them (Windows 10
// 1607 on, NTFS): the name goes at once, even while a scanner still holds
// the file, so its folder can go too. Elsewhere the classic deletion leaves
// a file that another program holds "delete pending", with its name still
// in the folder until that program lets go, which would keep the folder
// from being removed: such a file is first moved out of the tree, beside
// its root, and vanishes there once released. Opening and deleting an
// entry that a program holds for a moment is tried again (RetryWhileBusy,
// MayPassOn); a lasting denial (a read-only file whose attribute cannot be
// cleared, a link or junction, the user's rights) is not.
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/remove_tree_internal.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"

namespace kvln::fs::internal {
namespace {

using win32::Handle;

bool IsGone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Opens `path` itself (a reparse point is not followed) to be deleted,
// trying again while a program holds it. A failure is left in GetLastError.
Handle OpenForDelete(const std::string& path) {
  const std::wstring wide = Win32Path(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  const uint32_t code = RetryWhileBusy(
      RetriedOp::kDelete, "remove " + path,
      [&]() -> uint32_t {
        handle = CreateFileW(wide.c_str(),
                             DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                                 FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return handle == INVALID_HANDLE_VALUE ? LastSystemError() : 0;
      },
      [&](uint32_t failed) { return MayPassOn(wide, Wanted::kDelete, failed); });
  if (code != 0) SetLastError(code);
  return Handle(code == 0 ? handle : nullptr);
}

// Opens the entry `name` of the folder open as `parent` itself (a reparse
// point is not followed) to be deleted: found through that folder, not by
// a path, so it is the folder's own entry even when a folder further up
// was renamed meanwhile. A failure is left in GetLastError.
Handle OpenChildOnce(HANDLE parent, const std::string& name) {
  std::wstring wide = WideFromUtf8(name);
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = parent;
  attributes.ObjectName = &object_name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK status_block = {};
  HANDLE handle = nullptr;
  const NTSTATUS status = NtCreateFile(
      &handle,
      DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
      &attributes, &status_block, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return Handle();
  }
  return Handle(handle);
}

// OpenChildOnce, tried again while a program holds the entry; `path` names
// it in retry notes.
Handle OpenChildForDelete(HANDLE parent, const std::string& name, const std::string& path) {
  Handle child;
  const uint32_t code = RetryWhileBusy(
      RetriedOp::kDelete, "remove " + path,
      [&]() -> uint32_t {
        child = OpenChildOnce(parent, name);
        return child.valid() ? 0 : LastSystemError();
      },
      [&](uint32_t failed) { return MayPassOn(Win32Path(path), Wanted::kDelete, failed); });
  if (code != 0) SetLastError(code);
  return child;
}

// Marks `handle` for deletion the classic way; 0 or the system's code.
uint32_t MarkClassicDelete(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    return 0;
  }
  return LastSystemError();
}

// Renames the file open as `handle` to `to` (a full path) through the
// handle: the one name it needs no sharing from. 0 or the system's code.
uint32_t RenameByHandle(HANDLE handle, const std::string& to) {
  Result<std::string> absolute = AbsolutePath(to);
  if (!absolute.ok()) return ERROR_INVALID_NAME;
  // The system takes a full path in its own form: "\??\C:\..." or
  // "\??\UNC\host\share\...".
  std::wstring target = WideFromUtf8(*absolute);
  target = target.rfind(L"\\\\", 0) == 0 ? L"\\??\\UNC\\" + target.substr(2) : L"\\??\\" + target;
  const size_t size = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  auto buffer = std::make_unique<unsigned char[]>(size);
  auto* info = new (buffer.get()) FILE_RENAME_INFO{};
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  if (SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(size))) return 0;
  return LastSystemError();
}

// Marks the open `handle` for deletion (done when it is closed), clearing a
// read-only attribute first: with POSIX semantics where offered, else the
// classic way, a file being first moved to the name `aside` gives (a free
// one outside the tree; empty: not moved) so that if another program holds
// it, its delete-pending name keeps no folder of the tree from going. The
// marking is tried again while a program holds the file.
Error DeleteByHandle(HANDLE handle, DWORD attributes, const std::string& path,
                     const std::function<std::string()>& aside = nullptr) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  }
  const uint32_t code = RetryWhileBusy(
      RetriedOp::kDelete, "remove " + path,
      [&] {
        const uint32_t posix = MarkPosixDelete(handle);
        if (posix != ERROR_NOT_SUPPORTED) return posix;
        const std::string to = aside ? aside() : std::string();
        const bool moved = !to.empty() && RenameByHandle(handle, to) == 0;
        const uint32_t classic = MarkClassicDelete(handle);
        // Not marked: the file goes back to its name (a failure to, which
        // leaves it beside the tree's root, is the next removal's).
        if (classic != 0 && moved) (void)RenameByHandle(handle, path);
        return classic;
      },
      [&](uint32_t failed) { return DeletionMayPass(handle, failed); });
  if (code != 0) return SystemError("remove", path, code);
  return Error();
}

// The names in the folder open as `handle`, listed through the handle.
Result<std::vector<std::string>> ListFolder(HANDLE handle, const std::string& path) {
  constexpr size_t kBufferSize = 64 * 1024;
  auto buffer = std::make_unique<unsigned char[]>(kBufferSize);
  std::vector<std::string> names;
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(handle, kind, buffer.get(), kBufferSize)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return names;
      return SystemError("readdir", path, LastSystemError());
    }
    kind = FileIdBothDirectoryInfo;
    for (size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.get() + offset);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(Utf8FromWide(name));
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

// A free name beside the tree's root `root` for a file whose classic
// deletion may stay pending: "<root's name>.deleting-<16 hex>".
std::string AsideName(const std::string& root) {
  const std::string cleaned = CleanPath(root);
  return JoinPath({ParentPath(cleaned), LastElement(cleaned) + ".deleting-" + RandomNameSuffix()});
}

Error LeftInPlace(const std::string& path, const std::string& final_path) {
  return Error("remove " + path + ": left in place: it leads to " + final_path +
                   ", outside the folder being removed",
               Error(), ErrorCode::kPermission);
}

// The root must be the folder its own name holds in its parent, not a
// folder elsewhere that the name leads to.
Error CheckRootInPlace(const std::string& path, const std::string& final_path) {
  KVLN_ASSIGN_OR_RETURN(const bool in_place, IsAtOwnPlace(path, final_path));
  if (!in_place) return LeftInPlace(path, final_path);
  return Error();
}

// A folder of the walk: where it is, what it holds and what is left of it.
struct Level {
  Handle handle;  // closed while the walk is far below it
  FileId id;
  std::string path;
  DWORD attributes = 0;
  std::vector<std::string> names;
  size_t next = 0;
};

// Opens the folder of `level` again by its path; it must be the very folder
// the walk left there, inside the tree whose final path is `root_final`.
Error Reopen(Level& level, const std::string& root_final) {
  Handle handle = OpenForDelete(level.path);
  if (!handle.valid()) {
    if (IsGone(GetLastError())) return MovedDuringRemoval(level.path);
    return SystemError("remove", level.path, LastSystemError());
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) {
    return SystemError("remove", level.path, LastSystemError());
  }
  KVLN_ASSIGN_OR_RETURN(const std::string final_path, FinalPathOfHandle(handle.get(), level.path));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !IsPathInside(final_path, root_final) || !(FileIdOf(handle.get(), info) == level.id)) {
    return MovedDuringRemoval(level.path);
  }
  level.handle = std::move(handle);
  return Error();
}

// One walk from the root down: the folders it is in and the first error
// met, which the walk goes on past.
struct Walk {
  Walk(const std::string& path, const std::string& final_path, const BeforeEnter& hook)
      : root_path(path), root_final(final_path), before_enter(hook) {}

  const std::string& root_path;
  const std::string& root_final;  // the root's final path
  const BeforeEnter& before_enter;
  std::vector<Level> levels;
  size_t first_open = 0;  // the levels from here on hold their folders open
  Error first;

  // Removes the next entry of `level` (the deepest), or enters it when it is
  // a folder that lies in the tree.
  void VisitNext(Level& level);
};

void Walk::VisitNext(Level& level) {
  const std::string& name = level.names[level.next++];
  const std::string child_path = JoinPath({level.path, name});
  if (before_enter) {
    const DWORD listed = GetFileAttributesW(Win32Path(child_path).c_str());
    if (listed != INVALID_FILE_ATTRIBUTES && (listed & FILE_ATTRIBUTE_DIRECTORY)) {
      before_enter(child_path);
    }
  }
  Handle child = OpenChildForDelete(level.handle.get(), name, child_path);
  if (!child.valid()) {
    if (!IsGone(GetLastError())) {
      KeepFirst(first, SystemError("remove", child_path, LastSystemError()));
    }
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(child.get(), &info)) {
    KeepFirst(first, SystemError("remove", child_path, LastSystemError()));
    return;
  }
  const DWORD attributes = info.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    KeepFirst(first, DeleteByHandle(child.get(), attributes, child_path));  // the link only
    return;
  }
  // Whatever the path went through, the object opened must lie in the tree.
  Result<std::string> final_path = FinalPathOfHandle(child.get(), child_path);
  if (!final_path.ok()) {
    KeepFirst(first, final_path.error());
    return;
  }
  if (!IsPathInside(*final_path, root_final) || SameFinalPath(*final_path, root_final)) {
    KeepFirst(first, LeftInPlace(child_path, *final_path));
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // Moved aside only from a folder still at its place: one moved away
    // meanwhile is no longer reached safely by its path.
    const auto aside = [&]() -> std::string {
      const Result<FileId> here = IdentityOf(level.path);
      return here.ok() && *here == level.id ? AsideName(root_path) : std::string();
    };
    KeepFirst(first, DeleteByHandle(child.get(), attributes, child_path, aside));
    return;
  }
  Result<std::vector<std::string>> names = ListFolder(child.get(), child_path);
  if (!names.ok()) {
    KeepFirst(first, names.error());
    return;
  }
  const FileId id = FileIdOf(child.get(), info);
  levels.push_back(  // may move `level`
      {std::move(child), id, child_path, attributes, std::move(names).value(), 0});
  if (levels.size() - first_open > kMostOpenFolders) levels[first_open++].handle.Reset();
}

}  // namespace

Error RemoveTreeWalk(const std::string& path, const BeforeEnter& before_enter) {
  Handle root = OpenForDelete(path);
  if (!root.valid()) {
    if (IsGone(GetLastError())) return Error();
    return SystemError("remove", path, LastSystemError());
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(root.get(), &info)) {
    return SystemError("remove", path, LastSystemError());
  }
  const DWORD root_attributes = info.dwFileAttributes;
  if ((root_attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(root_attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return DeleteByHandle(root.get(), root_attributes, path);
  }
  KVLN_ASSIGN_OR_RETURN(const std::string root_final, FinalPathOfHandle(root.get(), path));
  KVLN_RETURN_IF_ERROR(CheckRootInPlace(path, root_final));

  Walk walk(path, root_final, before_enter);
  {
    KVLN_ASSIGN_OR_RETURN(std::vector<std::string> names, ListFolder(root.get(), path));
    const FileId id = FileIdOf(root.get(), info);
    walk.levels.push_back({std::move(root), id, path, root_attributes, std::move(names), 0});
  }
  while (!walk.levels.empty()) {
    Level& level = walk.levels.back();
    if (!level.handle.valid()) {
      // Back up at a folder closed on the way down: if it is not the one
      // left there, nothing above is reached safely.
      walk.first_open = walk.levels.size() - 1;
      if (Error err = Reopen(level, root_final)) {
        KeepFirst(walk.first, std::move(err));
        return walk.first;
      }
    }
    if (level.next == level.names.size()) {
      KeepFirst(walk.first, DeleteByHandle(level.handle.get(), level.attributes, level.path));
      walk.levels.pop_back();  // the close deletes it
      continue;
    }
    walk.VisitNext(level);
  }
  return walk.first;
}

}  // namespace kvln::fs::internal
