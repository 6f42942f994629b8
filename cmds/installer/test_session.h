// A user session made up for one installer test: its own environment
// variables (profile folders under a scratch folder), a private registry hive,
// a toolkit double and the lines written to standard error.
#ifndef KVLN_CMDS_INSTALLER_TEST_SESSION_H_
#define KVLN_CMDS_INSTALLER_TEST_SESSION_H_

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmds/installer/installer.h"
#include "cmds/installer/places.h"
#include "cmds/installer/run.h"
#include "cmds/installer/transaction.h"
#include "cmds/installer/uninstall.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"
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
// A package builder that holds what every package needs: the browser
// program, the autologin extension and the host manifest.
inline testing::ZipBuilder PackageBuilder() {
  testing::ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = "browser"});
  builder.Add({.name = "extensions/kovaline-autologin/manifest.json", .content = "{}"});
  builder.Add({.name = std::string("extensions/") + kHostManifestFile,
               .content = R"({"name":"host","type":"stdio"})"});
  return builder;
}

inline std::string TestExtensionUpdateUrl() {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  if (server.empty()) return kRefusedUpdateUrl;
  return "http://" + server + "/update-manifest?codebase=/extension.crx";
}

// What a run may change, as text to compare: each file and folder under
// `roots` (a file with its content) but the installer's own state folder
// (`state`: its lock, journal and log), and each level of the native
// messaging host's registry key below "Software" (which every real hive
// has, and the system itself may make in a scratch one) with its default
// value.
inline std::string MachineSnapshot(const std::vector<std::string>& roots,
                                   const std::string& state = std::string()) {
  std::string text;
  std::vector<std::string> pending(roots.rbegin(), roots.rend());
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    if (!state.empty() && path == state) continue;
    Result<fs::FileInfo> info = fs::Lstat(path);
    if (!info.ok()) {
      text += path + ": missing\n";
      continue;
    }
    if (!info->is_dir()) {
      Result<std::string> content = fs::ReadFile(path);
      text += path + ": " + (content.ok() ? *content : content.error().message()) + "\n";
      continue;
    }
    text += path + ": folder\n";
    Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(path);
    if (!entries.ok()) continue;
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      pending.push_back(JoinPath({path, it->name}));
    }
  }
  // Every real hive has the levels above the Uninstall key, which the system
  // may make in a scratch one.
  std::string above_entry = kUninstallKey;
  above_entry.resize(above_entry.rfind('\\'));
  above_entry.resize(above_entry.rfind('\\'));
  for (const std::string key : {kNativeMessagingKey, kUninstallKey}) {
    for (size_t i = 0; i <= key.size(); ++i) {
      if (i != key.size() && key[i] != '\\') continue;
      const std::string level = key.substr(0, i);
      if (level == "Software" || (key == kUninstallKey && above_entry.rfind(level, 0) == 0)) {
        continue;
      }
      Result<bool> exists = registry::KeyExists(level);
      Result<std::optional<std::string>> value = registry::ReadDefaultValue(level);
      text +=
          level + ": " + (exists.ok() ? (*exists ? "key" : "no key") : exists.error().message());
      if (value.ok() && value->has_value()) text += " = " + **value;
      text += "\n";
    }
  }
  for (const std::string& name : UninstallEntryValueNames()) {
    Result<std::optional<registry::Value>> value = registry::ReadValue(kUninstallKey, name);
    if (!value.ok()) {
      text += name + ": " + value.error().message() + "\n";
    } else if (value->has_value()) {
      text += name + ": " + (*value)->text + std::to_string((*value)->number) + "\n";
    }
  }
  return text;
}

struct Session {
  explicit Session(const testing::TempDir& tmp) {
    variables["LOCALAPPDATA"] = JoinPath({tmp.path(), "local"});
    variables["APPDATA"] = JoinPath({tmp.path(), "roaming"});
    variables["HOME"] = JoinPath({tmp.path(), "home"});
    variables["USERPROFILE"] = variables["HOME"];
    // The installer's state (lock, journal, log): natively beside the
    // folders a run changes; on Windows in local application data, which
    // every user has.
    variables["XDG_STATE_HOME"] = JoinPath({tmp.path(), "state"});
    if (Error err = fs::MakeDirAll(variables["LOCALAPPDATA"], 0755); !err.ok()) {
      ADD_FAILURE() << err.message();
    }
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
    start_menu = JoinPath({variables["HOME"], "Start Menu", "Programs"});
#ifdef _WIN32
    env.desktop_folder = [this] { return Result<std::string>(desktop); };
    env.start_menu_folder = [this] { return Result<std::string>(start_menu); };
#else
    // The applications folder of the XDG data folder under HOME.
    start_menu = JoinPath({variables["HOME"], ".local/share/applications"});
#endif
    // The installer that a run keeps a copy of: a small stand-in for the
    // test program, made when a run first asks (so that scratch folders stay
    // as tests list them until then).
    program = JoinPath({tmp.path(), "installer-program"});
    env.program_file = [this]() -> Result<std::string> {
      if (fs::Lstat(program).ok()) return program;
      if (Error err = fs::WriteFileReplacing(program, "the installer", 0755)) return err;
      return program;
    };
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
  // The programs menu folder, made by the first run.
  std::string start_menu;
  std::string program;
  Environment env;
};

// The journal of the session's runs.
inline std::string JournalOf(const Environment& env) {
  return JoinPath({InstallerStateFolder(env), kJournalFile});
}

// Runs one phase as a run of its own would: in a transaction that is
// committed when the phase succeeds and undone when it fails.
inline Error RunOnePhase(const Environment& env, const RunOptions& options, OpenDialogs& dialogs,
                         Error (*phase)(Run&)) {
  const Places places = PlacesFor(env, options.target);
  Transaction transaction(JournalOf(env), places, env.journal_seams);
  // As a run does, an earlier one's journal is finished first.
  Error err = transaction.Recover(
      [&env](const std::string& target,
             const std::optional<RecordedPlaces>& recorded) -> Result<Places> {
        if (!recorded) return PlacesFor(env, target);
        return WithRecordedPlaces(PlacesFor(env, target), *recorded);
      });
  if (err) return err;
  {
    RunScope scope;
    Run run{env, options, places, scope, dialogs, transaction};
    err = phase(run);
  }
  if (err) return WithUndoFailure(err, transaction.Rollback());
  return transaction.Commit();
}

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_TEST_SESSION_H_
