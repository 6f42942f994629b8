#include "cmds/installer/installer.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cmds/installer/options.h"
#include "cmds/installer/places.h"
#include "cmds/installer/run.h"
#include "cmds/installer/target.h"
#include "cmds/installer/uninstall.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/base/quote.h"
#include "libs/platform/file_lock.h"
#include "libs/platform/fs.h"

namespace kvln::installer {
namespace {

constexpr char kSilentOption[] = "silent";

// `env` whose error lines have their control bytes escaped: messages carry
// outside text (entry names, server bodies), which must not drive a terminal.
Environment WithEscapedLines(const Environment& env) {
  Environment shown = env;
  shown.error_line = [line = env.error_line](std::string_view text) {
    line(EscapeControlBytes(text));
  };
  return shown;
}

constexpr char kUninstallOption[] = "uninstall";
constexpr char kInstallFailed[] = "Failed to install KVAD AI Browser: ";

// Shows an error: `line` on standard error, then the error box with
// `box_text`. Where the box is written to the same terminal, the line is
// left out unless the box fails. Returns the box's failure, said on
// standard error too.
Error ShowError(const Environment& env, const std::string& line, const std::string& box_text) {
  if (!env.box_shares_error_lines) env.error_line(line);
  Error box = env.toolkit->ErrorBox(box_text, title);
  if (box) {
    if (env.box_shares_error_lines) env.error_line(line);
    env.error_line(box.message());
  }
  return box;
}

// Shows a failed run's error: a line on standard error, then the error box
// (its text after `what`), which names `log_path` where the environment asks
// for it. Returns the exit status.
int ReportFailure(const Environment& env, const Error& err, const std::string& log_path,
                  std::string_view what = kInstallFailed) {
  try {
    std::string text = std::string(what) + EscapeControlBytes(err.message());
    if (env.box_names_log && !log_path.empty()) text += "\n\nLog: " + log_path;
    if (Error box = ShowError(env, err.message(), text)) {
      env.log->Note("the error box could not be shown: " + box.message());
    }
  } catch (...) {
    // Nothing is left to report with.
  }
  return 1;
}

// Takes the user's run lock in the installer's state folder, making the
// folder first. Fails with kBusy while another run holds it.
Result<fs::FileLock> TakeRunLock(const Environment& env) {
  const std::string state = InstallerStateFolder(env);
  if (state.empty()) {
    return Error(
        "Failed to find the folder for the installer's lock: the user's local application data "
        "folder is not set");
  }
  if (Error err = fs::MakeDirAll(state, 0755)) {
    return Errorf("Failed to make the installer's folder: %w", err);
  }
  const std::string path = JoinPath({state, kLockFile});
  Result<fs::FileLock> lock = fs::TryLockFile(path);
  if (!lock.ok() && !HasCode(lock.error(), ErrorCode::kBusy)) {
    return Errorf("Failed to lock %s: %w", path, lock.error());
  }
  return lock;
}

// Says that another run holds the lock: a line on standard error and, where
// the run may show windows, a box. Returns the exit status.
int ReportAnotherRun(const Environment& env) {
  static_cast<void>(ShowError(env, kAnotherRunMessage, kAnotherRunMessage));
  return 1;
}

// Writes `text` to standard error as the lines it is (without escaping: it
// is ours, and what it quotes from outside is escaped already).
void WriteLines(const Environment& env, std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    env.error_line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Shows the usage after a request for help or a bad option, on standard
// error; in a box when standard error leads nowhere and the run may show
// windows. Returns the exit status.
int ReportUsage(const Environment& env, const ParsedOptions& parsed, bool silent) {
  std::string text = parsed.message.empty() ? parsed.usage : parsed.message + "\n" + parsed.usage;
  if (env.standard_error_connected || silent) {
    WriteLines(env, text);
    return parsed.exit_status;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // A box has no tab stops: the console's tab before each help text goes.
  std::erase(text, '\t');
  const Error box = parsed.exit_status == 0 ? env.toolkit->InfoBox(text, title)
                                            : env.toolkit->ErrorBox(text, title);
  if (box) WriteLines(env, EscapeControlBytes(box.message()));
  return parsed.exit_status;
}

// True when an argument before "--" asks for a quiet run, even if the
// parser stops short of it: a bad option or a leftover argument must not
// open a box in an unattended run.
bool AsksForSilence(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "-silent" || arg == "--silent" || arg == "-silent=true" || arg == "--silent=true") {
      return true;
    }
  }
  return false;
}

// The log's default place; "" when the user's state folder is unknown.
std::string DefaultLogPath(const Environment& env) {
  const std::string folder = InstallerStateFolder(env);
  return folder.empty() ? std::string() : JoinPath({folder, kLogFile});
}

// The options of the run for its log (which drops passwords itself).
std::string OptionsForLog(const RunOptions& options, const std::string& log_path, bool silent) {
  return "-url " + options.url + " -exturl " + options.exturl + " -path \"" + options.path + "\" -target \"" +
         options.target + "\" -log \"" + log_path + "\"" + (silent ? " -silent" : "");
}

// Logs the proxy settings the requests will take from the environment.
void LogProxySettings(const Environment& env, RunLog& log) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                           "no_proxy"}) {
    if (std::string value = env.getenv(name); !value.empty()) {
      log.Setting(name, value);
    }
  }
}

// Makes the target absolute and expands 8.3 aliases in it. "" and "." stay
// as given, so that the run refuses them rather than the working folder.
Result<std::string> ResolveTarget(const std::string& target) {
  if (IsDotOrEmptyTarget(target)) return target;
  // Everything the run writes (registry, manifest, shortcut) must point at a
  // real place, whatever the working directory is later.
  Result<std::string> absolute = fs::AbsolutePath(target);
  if (!absolute.ok()) {
    return Errorf("Failed to resolve the target folder: %s: %w", target, absolute.error());
  }
  // A previous installation named by its 8.3 alias is replaced under its
  // own name: the alias text would otherwise become the new folder's name.
  if (Result<std::string> expanded = fs::ExpandShortNames(*absolute); expanded.ok()) {
    return *expanded;
  }
  return absolute;
}

// The run, with an exception that escapes it turned into its error, so that
// it is logged and reported like any failure.
Error RunCatchingExceptions(const std::function<Error()>& run) {
  try {
    return run();
  } catch (...) {
    return ErrorFromCurrentException();
  }
}

// Runs one phase between its start and end lines in the log.
Error LoggedPhase(Run& run, std::string_view name, Error (*phase)(Run&)) {
  RunLog& log = *run.env.log;
  log.PhaseStart(name);
  const auto started = std::chrono::steady_clock::now();
  Error err = phase(run);
  log.PhaseEnd(name, std::chrono::steady_clock::now() - started, err);
  return err;
}

// Parses the options, runs the installation and reports its outcome. `env`
// writes its error lines as given.
int ParseRunAndReport(const std::vector<std::string>& args, const Environment& env,
                      OpenDialogs& dialogs) {
  const std::string default_log = DefaultLogPath(env);
  const std::vector<OptionSpec> specs = {
      {"url", kDefaultPackageUrl, "KVAD AI Browser Package URL"},
      {"exturl", kDefaultExtensionUpdateUrl, "KVAD AI Browser Extension update URL"},
      {"path", "", "KVAD AI Browser Package Path"},
      {"target", DefaultTarget(env), "Path to install KVAD AI Browser"},
      {"log", default_log,
       "File to write the log of the run to (the previous run's log is kept as " +
           std::string(kLogFile) + ".1 beside the default one)"},
      {kSilentOption, "false",
       "Show no window: no progress, no boxes; the error goes to standard error and the exit "
       "status tells the outcome (0 installed, 1 failed, 2 bad option)",
       /*flag=*/true},
      {kUninstallOption, "false",
       "Remove KVAD AI Browser, its extensions, its registration and its shortcuts (the "
       "installation at -target, else the one the entry among installed programs names); the "
       "browsing data stays",
       /*flag=*/true},
  };
  const ParsedOptions parsed = ParseOptions(kProgramName, specs, args);
  const bool silent = parsed.Value(kSilentOption) == "true" || AsksForSilence(args);
  if (parsed.exit) return ReportUsage(env, parsed, silent);

  Environment run_env = WithEscapedLines(env);
  if (silent) {
    // No box says anything: the error line alone does.
    run_env.toolkit = &dialog::SilentToolkit();
    run_env.box_shares_error_lines = false;
  }
  // One run at a time, taken before anything else: the log below is the
  // running one's, and so is the journal.
  Result<fs::FileLock> lock = TakeRunLock(run_env);
  if (!lock.ok()) {
    if (HasCode(lock.error(), ErrorCode::kBusy)) return ReportAnotherRun(run_env);
    return ReportFailure(run_env, lock.error(), "");
  }
  RunLog log;
  const std::string& log_path = parsed.Value("log");
  if (!log_path.empty()) log.Open(log_path, log_path == default_log, run_env.error_line);
  run_env.log = &log;

  RunOptions options{parsed.Value("url"), parsed.Value("exturl"), parsed.Value("path"),
                     parsed.Value("target")};
  const bool uninstall = parsed.Value(kUninstallOption) == "true";
  // A removal without -target takes the installation the entry names; a
  // -target given names its folder, even when that is the default one.
  if (uninstall && !parsed.Given("target")) {
    if (std::string recorded = RecordedTarget(); !recorded.empty()) options.target = recorded;
  }
  log.Start(kProgramName, kVersion,
            OptionsForLog(options, log.path(), silent) + (uninstall ? " -uninstall" : ""));
  LogProxySettings(run_env, log);
  Error err;
  Removal removal;
  if (Result<std::string> target = ResolveTarget(options.target); target.ok()) {
    options.target = *target;
    log.Folder("target", options.target);
    log.Folder("profile", JoinPath({RoamingAppDataFolder(run_env), kProductFolder}));
    err = RunCatchingExceptions([&] {
      return uninstall ? uninstallMain(run_env, options, dialogs, removal)
                       : runMain(run_env, options, dialogs);
    });
  } else {
    err = target.error();
  }
  log.Outcome(err, uninstall ? "removed" : "installed", DeclinedError());

  if (err.ok()) {
    const std::string done = uninstall ? RemovedText(removal) : "KVAD AI Browser is installed";
    if (Error box = run_env.toolkit->InfoBox(done, title)) {
      log.Note("the information box could not be shown: " + box.message());
      run_env.error_line(box.message());
      return 1;
    }
    return 0;
  }
  if (Is(err, CanceledError())) return 0;
  if (Is(err, NotInstalledError())) return ReportFailure(run_env, err, log.path(), "");
  return ReportFailure(run_env, err, log.path(),
                       uninstall ? "Failed to remove KVAD AI Browser: " : kInstallFailed);
}

// The places a journal of an earlier run may act on, for the install folder
// its header names: one a run would replace, never a user's folder nor a
// relative path (it would be taken against whatever folder this run was
// started in); and the other places where its run was started, as it
// recorded them, when they are ours.
PlacesOfTarget JournalPlaces(const Environment& env) {
  return [&env](const std::string& target,
                const std::optional<RecordedPlaces>& recorded) -> Result<Places> {
    Result<std::string> absolute = fs::AbsolutePath(target);
    if (IsDotOrEmptyTarget(target) || !absolute.ok() || *absolute != target) {
      return Errorf("its install folder %s is not a full path", target);
    }
    if (Error err = CheckNotUsersFolder(env, target)) {
      return Errorf("its install folder: %w", err);
    }
    if (!recorded) return PlacesFor(env, target);
    if (Error err = CheckNotUsersFolder(env, recorded->profile)) {
      return Errorf("its profile folder: %w", err);
    }
    return WithRecordedPlaces(PlacesFor(env, target), *recorded);
  };
}

// Undoes the run's changes with a dialog on screen that says so, without
// Cancel: the undo of a large tree takes a while, and the machine is not as
// it was until it ends. A dialog that cannot be shown changes nothing.
Error RollbackInView(const Environment& env, Transaction& transaction) {
  std::unique_ptr<dialog::ProgressDialog> shown;
  if (transaction.has_changes()) {
    if (Result<std::unique_ptr<dialog::ProgressDialog>> opened =
            env.toolkit->OpenProgress(title, -1);
        opened.ok()) {
      shown = std::move(opened).value();
      static_cast<void>(shown->DisableCancel());
      static_cast<void>(shown->SetText("Undoing the changes..."));
    }
  }
  Error undone = transaction.Rollback();
  if (shown) static_cast<void>(shown->Close());
  return undone;
}

// Tells the retries of files held by other programs to the run's log while
// it lives.
class RetriesLogged {
 public:
  explicit RetriesLogged(RunLog& log) {
    fs::SetRetryNote([&log](std::string_view line) { log.Note(line); });
  }
  ~RetriesLogged() { fs::SetRetryNote(nullptr); }
  RetriesLogged(const RetriesLogged&) = delete;
  RetriesLogged& operator=(const RetriesLogged&) = delete;
};

// The phases in their order; the first error ends the run.
Error runPhases(Run& run) {
  KVLN_RETURN_IF_ERROR(LoggedPhase(run, "browser package", browserPackagePhase));
  KVLN_RETURN_IF_ERROR(LoggedPhase(run, "extensions", extensionPhase));
  KVLN_RETURN_IF_ERROR(LoggedPhase(run, "registration", registrationPhase));
  KVLN_RETURN_IF_ERROR(LoggedPhase(run, "shortcut", shortcutPhase));
  KVLN_RETURN_IF_ERROR(LoggedPhase(run, "uninstall entry", uninstallEntryPhase));
  return Error();
}

}  // namespace

std::string DefaultTarget(const Environment& env) {
  return JoinPath({LocalAppDataFolder(env), kProgramsFolder, kProductFolder});
}

Error RunTransaction(const Environment& env, const RunOptions& options, OpenDialogs& dialogs,
                     const std::function<Error(Run&)>& body) {
  const std::string state = InstallerStateFolder(env);
  if (state.empty()) {
    return Error(
        "Failed to find the folder for the installer's journal: the user's local application "
        "data folder is not set");
  }
  const Places places = PlacesFor(env, options.target);
  const RetriesLogged retries(*env.log);
  Transaction transaction(JoinPath({state, kJournalFile}), places, env.journal_seams, env.log);
  if (Error err = transaction.Recover(JournalPlaces(env))) {
    return Errorf("Failed to undo an interrupted earlier installation: %w", err);
  }
  Error err;
  {
    // Released before the undo or the commit: on Windows an open file keeps
    // its folder from being moved.
    RunScope scope;
    Run run{env, options, places, scope, dialogs, transaction};
    err = body(run);
  }
  if (err) return WithUndoFailure(err, RollbackInView(env, transaction));
  if (Error commit = transaction.Commit()) {
    return WithUndoFailure(Errorf("Failed to finish the installation: %w", commit),
                           RollbackInView(env, transaction));
  }
  return Error();
}

Error runMain(const Environment& env, const RunOptions& options, OpenDialogs& dialogs) {
  return RunTransaction(env, options, dialogs, runPhases);
}

int Main(const std::vector<std::string>& args, const Environment& env) {
  // Dialogs a failing run left open stay on screen until its box is shown.
  OpenDialogs dialogs;
  try {
    return ParseRunAndReport(args, env, dialogs);
  } catch (...) {
    return ReportFailure(WithEscapedLines(env), ErrorFromCurrentException(), "");
  }
}

}  // namespace kvln::installer
