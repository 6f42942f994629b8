// The installer: its entry, the installation run and its phases.
//
// Everything here runs on the program's main thread; the progress dialogs run
// on threads of their own behind the dialog toolkit.
#ifndef KVLN_CMDS_INSTALLER_INSTALLER_H_
#define KVLN_CMDS_INSTALLER_INSTALLER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "cmds/installer/journal.h"
#include "cmds/installer/run_log.h"
#include "cmds/installer/transfer_figures.h"
#include "libs/base/error.h"
#include "libs/platform/dialog.h"

namespace kvln::installer {

// Product constants.
inline constexpr char title[] = "KVAD AI Browser Installer";
inline constexpr char kProgramName[] = "kvln-ai-browser-installer";
inline constexpr char kDefaultPackageUrl[] =
    "https://" KVLN_DOWNLOAD_HOST "/aibrowser/kvln-ai-browser-windows-x86_64.zip";
inline constexpr char kDefaultExtensionUpdateUrl[] =
    "https://" KVLN_DOWNLOAD_HOST "/aibrowser/extension/kvln-ai-extension-updates.xml";
inline constexpr char kLocalAppDataVariable[] = "LOCALAPPDATA";
inline constexpr char kRoamingAppDataVariable[] = "APPDATA";
inline constexpr char kProgramsFolder[] = "Programs";
inline constexpr char kProductFolder[] = "kvln-ai-browser";
// The extensions folder inside the target folder, and inside the profile.
inline constexpr char kExtensionsFolder[] = "extensions";
inline constexpr char kProfileExtensionsFolder[] = "Extensions";
inline constexpr char kAutologinFolder[] = "kovaline-autologin";
inline constexpr char kAiExtensionFolder[] = KVLN_VENDOR_PREFIX ".app.ai";
inline constexpr char kAiExtensionChecksumFile[] = KVLN_VENDOR_PREFIX ".app.ai.sha256sum";
// The native messaging host, its manifest in the target's extensions folder,
// and the registry key under HKEY_CURRENT_USER that points at the manifest.
inline constexpr char kHostName[] = KVLN_VENDOR_PREFIX ".aibrowser.extension";
inline constexpr char kHostManifestFile[] = KVLN_VENDOR_PREFIX ".aibrowser.extension.json";
inline constexpr char kHostProgram[] = "kvln-ai-browser-extension.exe";
inline constexpr char kNativeMessagingKey[] =
    "Software\\Google\\Chrome\\NativeMessagingHosts\\" KVLN_VENDOR_PREFIX ".aibrowser.extension";
inline constexpr char kBrowserProgram[] = "kvln-ai-browser.exe";
inline constexpr char kShortcutFile[] = "KVAD AI Browser.lnk";
// The entry among the user's installed programs, under HKEY_CURRENT_USER.
inline constexpr char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KVAD AI Browser";
inline constexpr char kDisplayName[] = "KVAD AI Browser";
inline constexpr char kPublisher[] = "KVAD";
// The installer keeps a copy of itself, and a record of each install folder
// (records.h), in this folder of the product folder in local application
// data; the copy is what removes the installation.
inline constexpr char kKeptInstallerFolder[] = "installer";
#ifdef _WIN32
inline constexpr char kKeptInstallerFile[] = "kvln-ai-browser-installer.exe";
#else
inline constexpr char kKeptInstallerFile[] = "kvln-ai-browser-installer";
#endif
inline constexpr char kVersion[] = KVLN_VERSION;
// The log of a run, in the product folder of the user's state folder
// (StateFolder in user_folders.h); the previous run's gets ".1" added.
inline constexpr char kLogFile[] = "installer.log";
// The lock that lets one run at a time work for a user, beside the log.
inline constexpr char kLockFile[] = "installer.lock";
// What a second run says while the first one holds the lock.
inline constexpr char kAnotherRunMessage[] =
    "Another KVAD AI Browser installation is running; wait for it to finish";

// What the installer takes from its surroundings, so that tests can stand in
// for the user's session.
struct Environment {
  // The dialog toolkit (the system's, or a test double).
  dialog::Toolkit* toolkit = nullptr;
  // Writes one line (a newline is added) to standard error.
  std::function<void(std::string_view)> error_line;
  // False when standard error leads nowhere (a Windows program started by a
  // double-click or a shortcut): the usage and option errors then go to a box.
  bool standard_error_connected = true;
  // The boxes are written where the error lines go (natively, standard
  // output and standard error being one terminal): a failure's error line is
  // then left out, so that its message shows once.
  bool box_shares_error_lines = false;
  // The failure box names the log file on a line of its own (Windows, where
  // the box is a window; a console box line stays one line).
  bool box_names_log = false;
  // The run's log; one call per event (run_log.h). Main points it at the
  // log of the run; by default it writes nowhere.
  RunLog* log = &NoLog();
  // Reads an environment variable; unset reads as "".
  std::function<std::string(const char*)> getenv;
  // The bytes free on the volume of an existing path; unset: the system's.
  std::function<Result<uint64_t>(const std::string&)> free_space;
  // The user's desktop folder; when unset, the system's (DesktopFolder in
  // user_folders.h). Tests point it into scratch on Windows, where the shell's
  // desktop is the real user's.
  std::function<Result<std::string>()> desktop_folder;
  // The user's programs menu folder; when unset, the system's
  // (StartMenuFolder in start_menu.h). Tests point it into scratch on
  // Windows, as the desktop.
  std::function<Result<std::string>()> start_menu_folder;
  // The running installer's own file, which a successful run keeps a copy
  // of; when unset, the system's (ExecutablePath in env.h).
  std::function<Result<std::string>()> program_file;
  // Test seams of the run's transaction: a change failed, the process
  // stopped right after a journal line or before an undo step, a journal
  // that cannot be deleted.
  JournalSeams journal_seams;
};

// The option values of one run.
struct RunOptions {
  std::string url;
  std::string exturl;
  std::string path;
  std::string target;
};

// The default install folder: local application data joined with "Programs"
// and "kvln-ai-browser" (on the native build, local application data is
// $LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share).
std::string DefaultTarget(const Environment& env);

// The process entry: parses `args` (without the program name), runs the
// installation, reports the outcome and returns the exit status: 0 after
// success or a cancel, 1 after a failed run or when the final box cannot be
// shown, 2 for a bad option, 0 for help. An exception that escapes the run
// is reported like a failed run; none leaves this function.
int Main(const std::vector<std::string>& args, const Environment& env);

// Progress dialogs that a run opened. They outlive the run: one that a
// failing phase left open stays on screen while the error box is shown.
using OpenDialogs = std::vector<std::unique_ptr<dialog::ProgressDialog>>;

// The installation run: the phases in order (run.h); the first error ends
// it. What the run opens is released when it returns, the last acquired
// first. The run is one transaction (transaction.h): it first undoes an
// earlier run that was killed half way, and when it fails, is cancelled or
// throws, it undoes what it changed; the error then also names what could
// not be restored. One run at a time: Main holds the user's run lock
// around it.
Error runMain(const Environment& env, const RunOptions& options, OpenDialogs& dialogs);

// The write sink that counts the download on the download dialog. The bar
// moves on the first write, then at most every `kInterval`, and at Show():
// each move is a repaint, which per chunk would cost more than the reading.
// The line under the text gives the figures ("48.2 MB of 152.9 MB, 6.1
// MB/s, about 17 s left"), at most every `kDetailInterval`.
struct progress {
  static constexpr std::chrono::milliseconds kInterval{100};
  static constexpr std::chrono::milliseconds kDetailInterval{500};

  dialog::ProgressDialog* dialog = nullptr;
  int64_t n = 0;
  // Bytes that have come and that a read under way has not handed out yet
  // (http::Canceler::InFlight); shown with `n`, and taken back by the next
  // Write, which counts them.
  int64_t arriving = 0;
  int64_t total = -1;  // the declared length; -1 when there is none
  // Said after the figures ("reusing 2,804 of 3,076 files"); empty: nothing.
  std::string note;
  TransferRate rate;
  // When the bar and the figures last moved; empty before the first time.
  std::optional<std::chrono::steady_clock::time_point> shown;
  std::optional<std::chrono::steady_clock::time_point> detailed;
  // The counts they last showed; -1 before the first time.
  int64_t shown_value = -1;
  int64_t detailed_value = -1;

  // Starts the count from zero for a body of `length` bytes (-1: not
  // declared), which becomes the bar's maximum (0 when not declared). Fails
  // as Write.
  Error Begin(int64_t length);
  // Counts `size` more bytes and moves the bar when it is due. Fails with
  // "failed to set dialog value: %w" once the dialog has ended by a cancel.
  Error Write(size_t size);
  // What has come: the bytes counted and those arriving.
  int64_t Came() const { return n + arriving; }
  // Moves the bar to the count now, as at the end of the download; the same
  // error.
  Error Show();
  // Says `text` under the text in place of the figures, until the next
  // bytes bring them back.
  void Say(std::string_view text);
  // Says under the text that the download waits to ask again: "Reconnecting
  // (2 of 5)...".
  void Reconnecting(int retry, int most);
};

progress newProgress(dialog::ProgressDialog* dialog);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_INSTALLER_H_
