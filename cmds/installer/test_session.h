// A user session made up for one installer test: its own environment
// variables (profile folders under a scratch folder), a private registry hive,
// a toolkit double and the lines written to standard error.
#ifndef KVLN_CMDS_INSTALLER_TEST_SESSION_H_
#define KVLN_CMDS_INSTALLER_TEST_SESSION_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmds/installer/installer.h"
#include "libs/base/path.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/fake_toolkit.h"
#include "libs/platform/testing/scratch_registry.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {

// A loopback address that refuses connections: the extension update URL of
// runs that are to fail before they reach the extension phase.
inline constexpr char kRefusedUpdateUrl[] = "http://127.0.0.1:9/refused-updates.xml";

// The extension update URL of runs that are to succeed: a manifest on the
// loopback test server whose codebase leads back to the server's small
// extension archive. Without the server (KVLN_TEST_HTTP unset), the refused
// address, so that no run goes further than loopback.
inline std::string TestExtensionUpdateUrl() {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  if (server.empty()) return kRefusedUpdateUrl;
  return "http://" + server + "/update-manifest?codebase=/extension.crx";
}

struct Session {
  explicit Session(const testing::TempDir& tmp) {
    variables["LOCALAPPDATA"] = JoinPath({tmp.path(), "local"});
    variables["APPDATA"] = JoinPath({tmp.path(), "roaming"});
    variables["HOME"] = JoinPath({tmp.path(), "home"});
    variables["USERPROFILE"] = variables["HOME"];
    env.toolkit = &toolkit;
    env.error_line = [this](std::string_view line) { errors.emplace_back(line); };
    env.getenv = [this](const char* name) {
      auto it = variables.find(name);
      return it == variables.end() ? std::string() : it->second;
    };
    // The user's desktop exists, as it does for a real user. The native lookup
    // finds it under HOME; the Windows shell would give the real user's, so
    // the test session names it.
    desktop = JoinPath({variables["HOME"], "Desktop"});
    if (Error err = fs::MakeDirAll(desktop, 0755); !err.ok()) {
      ADD_FAILURE() << err.message();
    }
#ifdef _WIN32
    env.desktop_folder = [this] { return Result<std::string>(desktop); };
#endif
  }
  // The environment's functions point into this object.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::map<std::string, std::string> variables;
  // What the run writes into the current user's registry lands here.
  testing::ScratchRegistry registry;
  testing::FakeToolkit toolkit;
  std::vector<std::string> errors;
  std::string desktop;
  Environment env;
};

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_TEST_SESSION_H_
