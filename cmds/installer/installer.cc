#include "cmds/installer/installer.h"

#include <exception>
#include <functional>
#include <utility>

#include "cmds/installer/journal.h"
#include "cmds/installer/options.h"
#include "cmds/installer/run.h"
#include "cmds/installer/target.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/base/quote.h"
#include "libs/platform/fs.h"

namespace kvln::installer {
namespace {

// Shows a failed run's error: a line on standard error, then the error box.
// Returns the exit status.
int ReportFailure(const Environment& env, const Error& err) {
  try {
    env.error_line(err.message());
    if (Error box = env.toolkit->ErrorBox(
            "Failed to install KVAD AI Browser: " + EscapeControlBytes(err.message()), title)) {
      env.error_line(box.message());
    }
  } catch (...) {
    // Nothing is left to report with.
  }
  return 1;
}

// Parses the options, runs the installation and reports its outcome.
int ParseRunAndReport(const std::vector<std::string>& args, const Environment& env,
                      OpenDialogs& dialogs) {
  const std::vector<OptionSpec> specs = {
      {"url", kDefaultPackageUrl, "KVAD AI Browser Package URL"},
      {"exturl", kDefaultExtensionUpdateUrl, "KVAD AI Browser Extension update URL"},
      {"path", "", "KVAD AI Browser Package Path"},
      {"target", DefaultTarget(env), "Path to install KVAD AI Browser"},
  };
  const ParsedOptions parsed = ParseOptions(kProgramName, specs, args);
  if (parsed.exit) {
    std::string output = parsed.error_output;
    if (!output.empty() && output.back() == '\n') output.pop_back();
    env.error_line(output);
    return parsed.exit_status;
  }
  RunOptions options{parsed.Value("url"), parsed.Value("exturl"), parsed.Value("path"),
                     parsed.Value("target")};
  // Everything the run writes (registry, manifest, shortcut) must point at a
  // real place, whatever the working directory is later. "" and "." stay as
  // given, so that the run refuses them rather than the working folder.
  if (!IsDotOrEmptyTarget(options.target)) {
    if (Result<std::string> absolute = fs::AbsolutePath(options.target); absolute.ok()) {
      options.target = *absolute;
    }
    // A previous installation named by its 8.3 alias is replaced under its
    // own name: the alias text would otherwise become the new folder's name.
    if (Result<std::string> expanded = fs::ExpandShortNames(options.target); expanded.ok()) {
      options.target = *expanded;
    }
  }

  const Error err = runMain(env, options, dialogs);
  if (err.ok()) {
    if (Error box = env.toolkit->InfoBox("KVAD AI Browser is installed", title)) {
      env.error_line(box.message());
      return 1;
    }
    return 0;
  }
  if (Is(err, CanceledError())) return 0;
  return ReportFailure(env, err);
}

// The phases in their order; the first error ends the run.
Error runPhases(Run& run) {
  KVLN_RETURN_IF_ERROR(browserPackagePhase(run));
  KVLN_RETURN_IF_ERROR(extensionPhase(run));
  KVLN_RETURN_IF_ERROR(registrationPhase(run));
  KVLN_RETURN_IF_ERROR(shortcutPhase(run));
  return Error();
}

}  // namespace

std::string DefaultTarget(const Environment& env) {
  return JoinPath({LocalAppDataFolder(env), kProgramsFolder, kProductFolder});
}

Error runMain(const Environment& env, const RunOptions& options, OpenDialogs& dialogs) {
  // "" and "." are refused before anything changes; they get no journal.
  const bool named_target = !IsDotOrEmptyTarget(options.target);
  std::function<Error(const Change&)> before_change;
  if (env.before_change) {
    before_change = [&env](const Change& change) { return env.before_change(EncodeChange(change)); };
  }
  Transaction transaction(named_target ? JournalPathFor(options.target) : std::string(),
                          std::move(before_change));
  if (named_target) {
    if (Error err = transaction.Recover()) {
      return Errorf("Failed to undo an interrupted earlier installation: %w", err);
    }
  }
  Error err;
  {
    // Released before the undo or the commit: on Windows an open file keeps
    // its folder from being moved.
    RunScope scope;
    Run run{env, options, scope, dialogs, transaction};
    err = runPhases(run);
  }
  if (err) return WithUndoFailure(err, transaction.Rollback());
  if (Error commit = transaction.Commit()) {
    return WithUndoFailure(Errorf("Failed to finish the installation: %w", commit),
                           transaction.Rollback());
  }
  return Error();
}

int Main(const std::vector<std::string>& args, const Environment& env) {
  // Messages carry outside text (entry names, server bodies): no control
  // byte of it reaches the terminal.
  Environment shown = env;
  shown.error_line = [&env](std::string_view line) { env.error_line(EscapeControlBytes(line)); };
  // Dialogs a failing run left open stay on screen until its box is shown.
  OpenDialogs dialogs;
  try {
    return ParseRunAndReport(args, shown, dialogs);
  } catch (const std::exception& e) {
    return ReportFailure(shown, Errorf("internal error: %s", e.what()));
  } catch (...) {
    return ReportFailure(shown, Error("internal error: an unknown exception"));
  }
}

}  // namespace kvln::installer
