/*
 * Redirects XDG_CONFIG_HOME to a temporary folder and treats a tree of folders and files there as
 * registry keys and values. Reading and writing both derive a file's path through KeyFolder and
 * ValueFileName, so they agree on where a value lies. The folder and the variable's previous value
 * share one State, which lasts until the destructor has put the variable back.
 */
#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/scratch_registry.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::testing {
namespace {

constexpr char kVariable[] = "XDG_CONFIG_HOME";

// The folder of key `path` in the stand-in under `root`, spelled out here
// independently of the registry code.
std::string KeyFolder(const std::string& root, std::string_view path) {
  std::string folder = JoinPath({root, "kvln-ai-browser-registry", "HKEY_CURRENT_USER"});
  size_t start = 0;
  for (;;) {
    // Each backslash starts a deeper folder: "Software\kvln" gives HKEY_CURRENT_USER/Software/kvln
    // under the root.
    const size_t end = path.find('\\', start);
    folder =
        JoinPath({folder, path.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                           : end - start)});
    if (end == std::string_view::npos) return folder;
    start = end + 1;
  }
}

// The file of value `name` in its key's folder, as the stand-in names it.
std::string ValueFileName(std::string_view name) {
  if (name.empty()) return "(Default)";
  // The extra bracket keeps a value really named "(Default)" apart from the default value: it
  // becomes "((Default)".
  if (name.front() == '(') return "(" + std::string(name);
  return std::string(name);
}

}  // namespace

struct ScratchRegistry::State {
  TempDir folder;
  std::optional<std::string> previous;
};

ScratchRegistry::ScratchRegistry() : state_(std::make_unique<State>()) {
  // Copied before setenv, which may invalidate the pointer getenv returned.
  if (const char* value = ::getenv(kVariable)) state_->previous = value;
  if (::setenv(kVariable, state_->folder.path().c_str(), 1) != 0) {
    std::perror("ScratchRegistry: setenv");
    std::abort();
  }
}

ScratchRegistry::~ScratchRegistry() {
  // This runs before state_ is destroyed, so the variable stops naming the folder before TempDir
  // removes it.
  if (state_->previous) {
    ::setenv(kVariable, state_->previous->c_str(), 1);
  } else {
    ::unsetenv(kVariable);
  }
}

Result<std::string> ScratchRegistry::ReadStringValue(std::string_view path,
                                                     std::string_view name) const {
  return fs::ReadFile(JoinPath({KeyFolder(state_->folder.path(), path), ValueFileName(name)}));
}

Error ScratchRegistry::WriteStringValue(std::string_view path, std::string_view name,
                                        std::string_view text) const {
  const std::string file = JoinPath({KeyFolder(state_->folder.path(), path), ValueFileName(name)});
  KVLN_RETURN_IF_ERROR(fs::MakeDirAll(ParentPath(file), 0700));
  KVLN_ASSIGN_OR_RETURN(fs::File out, fs::CreateTruncate(file, 0666));
  KVLN_RETURN_IF_ERROR(out.Write(text.data(), text.size()));
  // Closing is part of the result, so an error reported only at that point still reaches the
  // caller.
  return out.Close();
}

}  // namespace kvln::testing
