/*
 * Provides scratch folders and file helpers for tests. TempDir claims a new randomly named folder
 * and removes the tree when destroyed. The helpers turn failures into something a test can see:
 * preparing a file aborts the program, while reading or listing puts a marker in angle brackets
 * into the result, so that a comparison shows it.
 */
#include "libs/platform/testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#ifdef _WIN32
#include <windows.h>
#endif

#include "libs/platform/fs.h"
#include "libs/base/path.h"

namespace kvln::testing {

namespace stdfs = std::filesystem;

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const stdfs::path base = stdfs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "kvln-test-%016llx",
                  static_cast<unsigned long long>(random()));
    std::error_code ec;
    const stdfs::path candidate = base / name;
    // create_directory returns false for a folder that already exists, so another test's folder is
    // not taken over; a collision or an error leads to another name, up to 100 times.
    if (stdfs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  std::fprintf(stderr, "TempDir: cannot create a scratch folder in %s\n", base.string().c_str());
  std::abort();
}

TempDir::~TempDir() {
  // A failed removal is only reported, so it does not change the outcome of the test.
  Error err = fs::RemoveTree(path_);
  if (err) std::fprintf(stderr, "TempDir: %s\n", err.message().c_str());
}

std::string TempDir::Sub(std::string_view relative) const {
  // The argument must be relative, since joining an absolute path would replace the folder instead
  // of extending it.
  return (stdfs::path(path_) / stdfs::path(std::string(relative)).make_preferred()).string();
}

void WriteFileOrDie(const std::string& path, std::string_view content) {
  Error err = fs::MakeDirAll(ParentPath(path), 0755);
  if (err.ok()) {
    Result<fs::File> file = fs::CreateTruncate(path, 0666);
    // Either step's error ends up in err, so the check below handles a failed folder, open or
    // write alike.
    err = file.ok() ? file->Write(content.data(), content.size()) : file.error();
  }
  if (err) {
    std::fprintf(stderr, "WriteFileOrDie: %s\n", err.message().c_str());
    std::abort();
  }
}

std::string ReadFileOrMissing(const std::string& path) {
  Result<std::string> content = fs::ReadFile(path);
  return content.ok() ? *content : "<missing>";
}

// Lstat looks at the link itself, so a link whose target is gone still counts.
bool Exists(const std::string& path) { return fs::Lstat(path).ok(); }

namespace {

// Appends the entries depth first, each folder ahead of its contents. Folder "a" holding "b" with
// the text "hi" gives "a/" and then "a/b=hi" with content, or "a/b" without.
void AppendTree(const std::string& folder, const std::string& prefix, bool with_content,
                std::vector<std::string>& out) {
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
  if (!entries.ok()) {
    out.push_back("<" + entries.error().message() + ">");
    return;
  }
  for (const fs::DirEntry& e : *entries) {
    const std::string path = JoinPath({folder, e.name});
    if (e.type == fs::FileType::kDirectory) {
      out.push_back(prefix + e.name + "/");
      AppendTree(path, prefix + e.name + "/", with_content, out);
    } else if (e.type == fs::FileType::kSymlink) {
      // Links are printed and not followed, so a link to a parent folder cannot cause endless
      // recursion.
      Result<std::string> target = fs::ReadLink(path);
      out.push_back(prefix + e.name + " -> " +
                    (target.ok() ? *target : "<" + target.error().message() + ">"));
    } else if (with_content) {
      out.push_back(prefix + e.name + "=" + ReadFileOrMissing(path));
    } else {
      out.push_back(prefix + e.name);
    }
  }
}

}  // namespace

std::vector<std::string> ListTree(const std::string& root, bool with_content) {
  std::vector<std::string> out;
  Result<fs::FileInfo> info = fs::Lstat(root);
  // Lstat also means that a root which is itself a link to a folder lists nothing.
  if (info.ok() && info->is_dir()) AppendTree(root, "", with_content, out);
  return out;
}

bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kvln::testing
