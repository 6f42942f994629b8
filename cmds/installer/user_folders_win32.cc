#include "cmds/installer/user_folders.h"

namespace kvln::installer {
namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string LocalAppDataFolder(const Environment& env) { return env.getenv(kLocalAppDataVariable); }

std::string RoamingAppDataFolder(const Environment& env) {
  return env.getenv(kRoamingAppDataVariable);
}

std::string HomeFolder(const Environment& env) { return env.getenv("USERPROFILE"); }

bool SamePathText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace kvln::installer
