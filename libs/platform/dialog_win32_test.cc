// Drives real dialogs (under Wine on a private display, or on Windows) and
// looks at them from outside through ui_probe.exe, which sits beside this
// program: the probe reads and presses what a user would see and press.
#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libs/platform/dialog.h"
#include "libs/platform/testing/command_line_win32.h"
#include "libs/platform/testing/temp_dir.h"
#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"

namespace kvln::dialog {
namespace {

using kvln::testing::ReadFileOrMissing;
using kvln::testing::QuotedArgument;
using kvln::testing::TempDir;

// An upper limit, not a delay: a wait on a signaled event returns at once, so a passing test does
// not spend these 30 seconds.
constexpr DWORD kGenerousWaitMs = 30000;

using win32::Handle;

// What one run left behind. `status` is the probe's exit code, except 99 when it could not be
// started and 98 when it was killed for taking too long; `out` and `err` are the texts of its two
// output files.
struct ProbeRun {
  DWORD status = 0;
  std::string out;
  std::string err;
};

// Runs ui_probe.exe with `args` and waits for it; its output through files.
ProbeRun RunProbe(std::initializer_list<std::string> args) {
  // Both statics outlive the call: the folder is shared by later runs, and the counter gives each
  // run its own pair of files, out1 and err1, then out2 and err2. The counter has no lock, so call
  // this from one thread at a time.
  static TempDir scratch;
  static int runs = 0;
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring probe(self, length);
  probe = probe.substr(0, probe.find_last_of(L'\\') + 1) + L"ui_probe.exe";
  // The program's path comes first because the child reads it as its argument zero. The arguments
  // are quoted one by one, since the titles used here contain spaces and must arrive whole.
  std::wstring command_line = QuotedArgument(probe);
  for (const std::string& arg : args) command_line += L" " + QuotedArgument(WideFromUtf8(arg));

  ++runs;
  const std::string out_path = scratch.Sub("out" + std::to_string(runs));
  const std::string err_path = scratch.Sub("err" + std::to_string(runs));
  // TRUE makes the two files' handles inheritable. The child gets them only together with the TRUE
  // passed to CreateProcessW and STARTF_USESTDHANDLES; drop one of the three and its output does
  // not reach the files.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  const auto create = [&](const std::string& path) {
    return CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  ProbeRun run;
  {
    // These handles live in an inner block so that they are gone before the files are read back
    // below it.
    Handle out(create(out_path));
    Handle err(create(err_path));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into its command line, hence the mutable data() of a local string
    // rather than c_str().
    if (!CreateProcessW(probe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
      ADD_FAILURE() << "cannot start " << Utf8FromWide(probe) << ": " << GetLastError();
      // Differs from the 0 and 1 that the tests expect, so a probe that did not start cannot pass
      // for one that refused an action.
      run.status = 99;
      return run;
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 98);
      // TerminateProcess only starts the end of the process. Without this second wait,
      // GetExitCodeProcess could still report it as running instead of giving 98.
      WaitForSingleObject(process.hProcess, INFINITE);
      ADD_FAILURE() << "ui_probe did not finish";
    }
    GetExitCodeProcess(process.hProcess, &run.status);
  }
  run.out = ReadFileOrMissing(out_path);
  run.err = ReadFileOrMissing(err_path);
  return run;
}

// The "key: value" lines of a probe's output.
std::map<std::string, std::string> Fields(const std::string& out) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a newline still counts; `start` then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    // Splits at the first ": " only, so a value may contain the separator itself: "text: Files in
    // use: close them" gives the key "text" and the value "Files in use: close them". Lines
    // without a separator are skipped, and a repeated key keeps its last value.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
    start = end + 1;
  }
  return fields;
}

// What ui_probe reads from the window titled `title`.
std::map<std::string, std::string> Read(const std::string& title) {
  const ProbeRun run = RunProbe({"read", title});
  // Does not stop the test: a failed probe is reported with its error text, and whatever fields it
  // printed are still returned.
  EXPECT_EQ(run.status, 0u) << run.err;
  return Fields(run.out);
}

// This process's visible top-level window titled `title`, or null.
HWND VisibleWindow(const std::string& title) {
  // Carries the wanted title in and the window out through the LPARAM, because a lambda that
  // captures cannot be passed as a Windows callback.
  struct Search {
    std::wstring title;
    HWND found = nullptr;
  } search{WideFromUtf8(title)};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t text[256];
        GetWindowTextW(hwnd, text, 256);
        // The process check passes over a window of another program that happens to have the same
        // title. The buffer holds 255 characters and a terminator, so a longer title would not
        // match.
        if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd) && s.title == text) {
          s.found = hwnd;
          // FALSE ends the enumeration at the first match. EnumWindows then returns FALSE as well,
          // which is why its result is not used and `found` gives the answer.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Opens a progress dialog; the tests pass -1 as `maximum` for a bar without a known end. A failure
// is recorded here and comes back as null, because googletest's ASSERT macros cannot be used in a
// function that returns a value. Callers therefore stop on null themselves.
std::unique_ptr<ProgressDialog> Open(const std::string& title, int64_t maximum) {
  Result<std::unique_ptr<ProgressDialog>> dialog = SystemToolkit().OpenProgress(title, maximum);
  EXPECT_TRUE(dialog.ok()) << dialog.error().message();
  return dialog.ok() ? std::move(dialog).value() : nullptr;
}

// Counts the cancel hook's calls and where they ran.
struct HookRecord {
  // A manual-reset event that starts unset: once the hook has run it stays set, so a wait that
  // begins later still succeeds.
  HookRecord() : called(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  std::function<void()> Hook() {
    // The function holds a pointer to this record, so the record must stay alive and in place for
    // as long as the dialog can call the hook.
    return [this] {
      thread = GetCurrentThreadId();
      ++calls;
      // Comes last, so that a thread woken by the event finds `thread` and `calls` already
      // written.
      SetEvent(called.get());
    };
  }
  Handle called;
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
};

// Follows one dialog from opening to OK. The value goes 0, 199, 200 against a maximum of 200 to
// show that OK stays disabled one step short of the end and is enabled exactly at it.
TEST(DialogTest, ShowsTextAndValueAndOkEndsItWithoutError) {
  const std::string title = "Dialog test: text, value and OK";
  std::unique_ptr<ProgressDialog> dialog = Open(title, 200);
  ASSERT_NE(dialog, nullptr);
  HookRecord hook;
  dialog->SetCancelHook(hook.Hook());

  // Open has returned: the window is on screen already, centered.
  HWND hwnd = VisibleWindow(title);
  ASSERT_NE(hwnd, nullptr);
  RECT window;
  // The first member is the structure's size, which GetMonitorInfoW requires to be set before the
  // call.
  MONITORINFO monitor = {sizeof monitor};
  ASSERT_TRUE(GetWindowRect(hwnd, &window));
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor));
  const RECT work = monitor.rcWork;
  // Compares midpoints with the work area, which leaves out the taskbar. The 2 pixels absorb
  // integer division: a window from 700 to 1221 has its middle at 960, the same as a work area
  // from 0 to 1920.
  EXPECT_NEAR((window.left + window.right) / 2, (work.left + work.right) / 2, 2);
  EXPECT_NEAR((window.top + window.bottom) / 2, (work.top + work.bottom) / 2, 2);
  // A close button; no minimize, no maximize.
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX));

  const ProbeRun wait = RunProbe({"wait", title, "0"});
  EXPECT_EQ(wait.status, 0u) << wait.err;
  EXPECT_EQ(wait.out, "kind: progress\n");

  std::map<std::string, std::string> seen = Read(title);
  EXPECT_EQ(seen["text"], "");
  EXPECT_EQ(seen["detail"], "");
  EXPECT_EQ(seen["position"], "0");
  EXPECT_EQ(seen["maximum"], "200");
  EXPECT_EQ(seen["marquee"], "no");
  EXPECT_EQ(seen["ok"], "disabled");
  EXPECT_EQ(seen["cancel"], "enabled");

  // The ü is outside ASCII, so this also checks that UTF-8 text survives the way into the window
  // and back out through the probe.
  ASSERT_TRUE(dialog->SetText("Downloading KVAD AI Browser... ü").ok());
  ASSERT_TRUE(dialog->SetValue(199).ok());
  seen = Read(title);
  EXPECT_EQ(seen["text"], "Downloading KVAD AI Browser... ü");
  EXPECT_EQ(seen["position"], "199");
  EXPECT_EQ(seen["ok"], "disabled");
  // Here a failing probe is the expected result: status 1 says that it did not press the disabled
  // button.
  const ProbeRun refused = RunProbe({"press", title, "OK"});
  EXPECT_EQ(refused.status, 1u) << "a disabled OK was pressed";

  ASSERT_TRUE(dialog->SetValue(200).ok());
  seen = Read(title);
  EXPECT_EQ(seen["position"], "200");
  EXPECT_EQ(seen["ok"], "enabled");

  const ProbeRun press = RunProbe({"press", title, "OK"});
  ASSERT_EQ(press.status, 0u) << press.err;
  // Checked without a pause, so the window has to be off the screen by the time the probe's press
  // has returned.
  EXPECT_EQ(VisibleWindow(title), nullptr) << "the dialog stays after OK";
  const ProbeRun gone = RunProbe({"gone", title, "0"});
  EXPECT_EQ(gone.status, 0u) << gone.err;
  // Ended with no error: later calls do nothing and return no error.
  EXPECT_TRUE(dialog->SetValue(10).ok());
  EXPECT_TRUE(dialog->SetText("late").ok());
  EXPECT_TRUE(dialog->Close().ok());
  // OK is not a cancel, and neither is a Close after the dialog has ended, so the hook must not
  // have run.
  EXPECT_EQ(hook.calls, 0);
}

// One way for a user to cancel. `probe` holds the command and, if there is one, its argument; the
// title goes between them, so {"press", "Cancel"} runs as press, title, Cancel, and {"close"} as
// close, title.
struct CancelCase {
  const char* name;
  std::vector<std::string> probe;  // after the title
};

// googletest finds this overload by argument type and prints the name in its messages instead of
// the raw bytes of the structure.
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelTest : public ::testing::TestWithParam<CancelCase> {};

// Runs once for each way to cancel. The probe acts from another process, the hook reports through
// its event, and the dialog must then answer its setters with the cancel error.
TEST_P(CancelTest, EndsWithCancelErrorAndCallsHookOnDialogThread) {
  const std::string title = std::string("Dialog test: cancel by ") + GetParam().name;
  std::unique_ptr<ProgressDialog> dialog = Open(title, 100);
  ASSERT_NE(dialog, nullptr);
  HookRecord hook;
  dialog->SetCancelHook(hook.Hook());
  ASSERT_TRUE(dialog->SetValue(30).ok());

  const std::vector<std::string>& action = GetParam().probe;
  // RunProbe takes an initializer list, whose length is fixed when compiling, so the one-word and
  // two-word actions need a call each.
  const ProbeRun run =
      action.size() == 1 ? RunProbe({action[0], title}) : RunProbe({action[0], title, action[1]});
  ASSERT_EQ(run.status, 0u) << run.err;
  ASSERT_EQ(WaitForSingleObject(hook.called.get(), kGenerousWaitMs), WAIT_OBJECT_0);
  // The recorded thread can be compared only after the wait above; before the hook has run it is
  // still 0 and would differ from this thread too.
  EXPECT_NE(hook.thread, GetCurrentThreadId());
  // The hook may signal before the window has gone, so the probe gets the argument 10 here, not
  // the 0 used after OK.
  const ProbeRun gone = RunProbe({"gone", title, "10"});
  EXPECT_EQ(gone.status, 0u) << gone.err;

  const Error text = dialog->SetText("after the cancel");
  EXPECT_TRUE(Is(text, CanceledError())) << text.message();
  const Error value = dialog->SetValue(50);
  EXPECT_TRUE(Is(value, CanceledError())) << value.message();
  EXPECT_EQ(value.message(), "dialog canceled");

  EXPECT_TRUE(dialog->Close().ok());
  // Close returns no error after a cancel, yet it does not wipe the cancel out: setters keep
  // returning it, and a second Close is harmless.
  EXPECT_TRUE(Is(dialog->SetValue(60), CanceledError()));
  EXPECT_TRUE(dialog->Close().ok());
  EXPECT_EQ(hook.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(UserActions, CancelTest,
                         ::testing::Values(CancelCase{"the Cancel button", {"press", "Cancel"}},
                                           CancelCase{"Escape", {"key", "Escape"}},
                                           CancelCase{"the close button", {"close"}}),
                         [](const ::testing::TestParamInfo<CancelCase>& param_info) {
                           // googletest wants parameter names without spaces, so other characters
                           // become underscores: "the Cancel button" turns into the_Cancel_button.
                           std::string name;
                           for (char c : std::string(param_info.param.name))
                             name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// Once Cancel is disabled, none of the ways a user cancels ends the dialog.
TEST(DialogTest, DisabledCancelLeavesTheDialogOpen) {
  const std::string title = "Dialog test: cancel disabled";
  std::unique_ptr<ProgressDialog> dialog = Open(title, -1);
  ASSERT_NE(dialog, nullptr);
  HookRecord hook;
  dialog->SetCancelHook(hook.Hook());
  ASSERT_TRUE(dialog->DisableCancel().ok());
  for (const CancelCase& c : {CancelCase{"the Cancel button", {"press", "Cancel"}},
                              CancelCase{"Escape", {"key", "Escape"}},
                              CancelCase{"the close button", {"close"}}}) {
    const std::vector<std::string>& action = c.probe;
    // The probe's status is dropped on purpose: whether it can carry out the action on a disabled
    // control is not what is tested, only that the dialog survives the attempt.
    static_cast<void>(action.size() == 1 ? RunProbe({action[0], title})
                                         : RunProbe({action[0], title, action[1]}));
    // There is no event to wait for when nothing should happen. The pause gives a wrongly accepted
    // cancel time to take effect before the checks.
    Sleep(300);
    EXPECT_TRUE(dialog->SetText("still open").ok()) << c.name;
    EXPECT_NE(VisibleWindow(title), nullptr) << c.name;
  }
  EXPECT_EQ(hook.calls, 0);
  EXPECT_TRUE(dialog->Close().ok());
  // FindWindowW finds hidden windows too, unlike VisibleWindow, so null here means that the window
  // was destroyed and not merely hidden.
  EXPECT_EQ(FindWindowW(nullptr, WideFromUtf8(title).c_str()), nullptr) << "window not destroyed";
}

// The hook runs on the dialog's thread, where an exception that escaped would end the whole
// process. The test expects it to come back as an error from later calls.
TEST(DialogTest, AThrowingCancelHookEndsTheDialogWithItsError) {
  const std::string title = "Dialog test: a cancel hook that throws";
  std::unique_ptr<ProgressDialog> dialog = Open(title, 100);
  ASSERT_NE(dialog, nullptr);
  dialog->SetCancelHook([] { throw std::runtime_error("hook broke"); });
  ASSERT_TRUE(dialog->SetValue(30).ok());

  const ProbeRun press = RunProbe({"press", title, "Cancel"});
  ASSERT_EQ(press.status, 0u) << press.err;
  const ProbeRun gone = RunProbe({"gone", title, "10"});
  EXPECT_EQ(gone.status, 0u) << gone.err;
  // The process lives on, and the run learns what happened instead of a cancel.
  EXPECT_EQ(dialog->SetValue(50).message(), "internal error: hook broke");
  // Close returns the hook's error too, whereas after a plain cancel it returns none.
  EXPECT_EQ(dialog->Close().message(), "internal error: hook broke");
  EXPECT_EQ(FindWindowW(nullptr, WideFromUtf8(title).c_str()), nullptr) << "window not destroyed";
}

// Close from the program differs from a user's cancel in one point: the hook is not called.
// Setters called afterwards still get the cancel error.
TEST(DialogTest, CloseEndsAnOpenDialogWithoutErrorOrHook) {
  const std::string title = "Dialog test: close while open";
  std::unique_ptr<ProgressDialog> dialog = Open(title, 100);
  ASSERT_NE(dialog, nullptr);
  HookRecord hook;
  dialog->SetCancelHook(hook.Hook());
  ASSERT_TRUE(dialog->SetValue(10).ok());
  // Without a window to begin with, "no window afterwards" would prove nothing.
  ASSERT_NE(VisibleWindow(title), nullptr) << "the dialog never showed";

  EXPECT_TRUE(dialog->Close().ok());
  EXPECT_EQ(FindWindowW(nullptr, WideFromUtf8(title).c_str()), nullptr) << "window not destroyed";
  EXPECT_EQ(hook.calls, 0);
  // The close request ended it as a cancel.
  EXPECT_TRUE(Is(dialog->SetText("after close"), CanceledError()));
  EXPECT_TRUE(dialog->Close().ok());
}

TEST(DialogTest, DestroyingAnOpenDialogRemovesItsWindow) {
  const std::string title = "Dialog test: destroyed while open";
  std::unique_ptr<ProgressDialog> dialog = Open(title, 100);
  ASSERT_NE(dialog, nullptr);
  ASSERT_NE(VisibleWindow(title), nullptr) << "the dialog never showed";
  // No Close before it: the destructor alone has to take the window down, and has to finish doing
  // so before it returns, as the next line looks at once.
  dialog.reset();
  EXPECT_EQ(FindWindowW(nullptr, WideFromUtf8(title).c_str()), nullptr) << "window not destroyed";
}

// Input and expected display of one bar. The expected values are strings because they are compared
// with the probe's text; a null `position` also skips the minimum and maximum checks, and a null
// `ok` skips the button.
struct BarCase {
  const char* name;
  int64_t maximum;
  int64_t value;
  const char* position;  // null: not checked (indeterminate)
  const char* bar_maximum;
  const char* ok;
  const char* marquee;
};

void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

class BarTest : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarTest, ShowsValueOnBar) {
  const BarCase& c = GetParam();
  const std::string title = std::string("Dialog test: bar ") + c.name;
  std::unique_ptr<ProgressDialog> dialog = Open(title, c.maximum);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->SetValue(c.value).ok());
  std::map<std::string, std::string> seen = Read(title);
  EXPECT_EQ(seen["marquee"], c.marquee);
  if (c.position != nullptr) {
    EXPECT_EQ(seen["position"], c.position);
    EXPECT_EQ(seen["minimum"], "0");
    EXPECT_EQ(seen["maximum"], c.bar_maximum);
  }
  if (c.ok != nullptr) {
    EXPECT_EQ(seen["ok"], c.ok);
  }
  EXPECT_TRUE(dialog->Close().ok());
}

// A maximum of 5,000,000,000 does not fit a 32-bit bar, so the expected figures are the inputs
// divided by 4: 2,500,000,000 shows as 625,000,000 of 1,250,000,000. The value 4,999,999,999 gives
// 1,249,999,999.75 and must round down, or the bar would look full while OK is still disabled.
// Values outside the range stop at its ends: with a maximum of 7, -5 shows as 0 and 1000 as 7.
INSTANTIATE_TEST_SUITE_P(
    Values, BarTest,
    ::testing::Values(BarCase{"zero_maximum_shows_as_100", 0, 99, "99", "100", "disabled", "no"},
                      BarCase{"zero_maximum_full_at_100", 0, 100, "100", "100", "enabled", "no"},
                      BarCase{"beyond_32_bits_halfway", 5'000'000'000, 2'500'000'000, "625000000",
                              "1250000000", "disabled", "no"},
                      BarCase{"beyond_32_bits_almost", 5'000'000'000, 4'999'999'999, "1249999999",
                              "1250000000", "disabled", "no"},
                      BarCase{"beyond_32_bits_full", 5'000'000'000, 5'000'000'000, "1250000000",
                              "1250000000", "enabled", "no"},
                      BarCase{"below_zero_clamped", 7, -5, "0", "7", "disabled", "no"},
                      BarCase{"above_maximum_clamped", 7, 1000, "7", "7", "enabled", "no"},
                      BarCase{"indeterminate", -1, 0, nullptr, nullptr, nullptr, "yes"}),
    [](const ::testing::TestParamInfo<BarCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A bar opened without a maximum (while a download waits for its answer)
// takes one later, and the line under the text shows the figures.
TEST(DialogTest, MaximumAndDetailSetWhileOpen) {
  const std::string title = "Dialog test: maximum and detail";
  std::unique_ptr<ProgressDialog> dialog = Open(title, -1);
  ASSERT_NE(dialog, nullptr);
  std::map<std::string, std::string> seen = Read(title);
  EXPECT_EQ(seen["marquee"], "yes");
  EXPECT_EQ(seen["detail"], "");

  ASSERT_TRUE(dialog->SetText("Downloading KVAD AI Browser...").ok());
  // The maximum is set before the value, and the running marquee must turn into a measured bar
  // without reopening the dialog.
  ASSERT_TRUE(dialog->SetMaximum(5'000'000'000).ok());
  ASSERT_TRUE(dialog->SetValue(2'500'000'000).ok());
  ASSERT_TRUE(dialog->SetDetail("2.5 GB of 5.0 GB, 6.1 MB/s, about 7 min left").ok());
  seen = Read(title);
  EXPECT_EQ(seen["marquee"], "no");
  EXPECT_EQ(seen["maximum"], "1250000000");
  EXPECT_EQ(seen["position"], "625000000");
  EXPECT_EQ(seen["text"], "Downloading KVAD AI Browser...");
  EXPECT_EQ(seen["detail"], "2.5 GB of 5.0 GB, 6.1 MB/s, about 7 min left");
  EXPECT_EQ(seen["ok"], "disabled");

  // And back to a moving bar; a maximum of 0 shows as 100.
  ASSERT_TRUE(dialog->SetMaximum(-1).ok());
  EXPECT_EQ(Read(title)["marquee"], "yes");
  ASSERT_TRUE(dialog->SetMaximum(0).ok());
  // With the maximum of 0 shown as 100, the value 100 is the full bar and so enables OK.
  ASSERT_TRUE(dialog->SetValue(100).ok());
  seen = Read(title);
  EXPECT_EQ(seen["marquee"], "no");
  EXPECT_EQ(seen["maximum"], "100");
  EXPECT_EQ(seen["ok"], "enabled");
  EXPECT_TRUE(dialog->Close().ok());
  // Ended by the close request: later calls do nothing and return the cancel.
  EXPECT_TRUE(Is(dialog->SetMaximum(7), CanceledError()));
  EXPECT_TRUE(Is(dialog->SetDetail("late"), CanceledError()));
}

// One way to dismiss a box that has just an OK button, with the probe's command and optional
// argument as in CancelCase.
struct BoxCase {
  const char* name;
  bool error;                      // ErrorBox, else InfoBox
  std::vector<std::string> probe;  // after the title
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class BoxTest : public ::testing::TestWithParam<BoxCase> {};

// Shows a box on a thread of its own, as boxes are modal on their thread.
// Whatever a test does, the destructor makes the box go away and ends the
// thread.
class BoxOnThread {
 public:
  // Hands over to the general constructor. The lambda copies both strings, since the box's thread
  // may still use them after the caller's arguments are gone.
  BoxOnThread(bool error, const std::string& text, const std::string& title)
      : BoxOnThread([=](Toolkit& toolkit) {
          return error ? toolkit.ErrorBox(text, title) : toolkit.InfoBox(text, title);
        }) {}
  // `show` shows the box through the toolkit and returns its result.
  explicit BoxOnThread(std::function<Error(Toolkit&)> show)
      : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), thread_([this, show] {
          // Stored before the box is shown, so that the destructor can find this thread's windows.
          thread_id_ = GetCurrentThreadId();
          result_ = show(SystemToolkit());
          // Set after `result_` is written: the event is what makes it valid for another thread to
          // read the result.
          SetEvent(done_.get());
        }) {}

  ~BoxOnThread() {
    // Repeats every 100 ms, because the box may not exist yet on the first pass and a single
    // message would then be lost. The loop ends once the box has returned, or at once if a test
    // already dismissed it.
    while (WaitForSingleObject(done_.get(), 100) != WAIT_OBJECT_0) {
      EnumThreadWindows(
          thread_id_,
          [](HWND hwnd, LPARAM) -> BOOL {
            // Posts what a press of the button would send. Posting does not wait for the box's
            // thread to handle the message.
            PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
            PostMessageW(hwnd, WM_COMMAND, IDCANCEL, 0);  // a box without OK
            return TRUE;
          },
          0);
    }
    // The thread uses the members, so it must end before they are destroyed; destroying a
    // std::thread that was not joined would also end the program.
    thread_.join();
  }

  // True once the box has returned, within a generous wait.
  bool Returned() { return WaitForSingleObject(done_.get(), kGenerousWaitMs) == WAIT_OBJECT_0; }
  // What the box returned; read after Returned().
  const Error& result() const { return result_; }

 private:
  Handle done_;
  std::atomic<DWORD> thread_id_{0};
  // Reading the result too early thus yields an error, not a false success.
  Error result_ = Errorf("the box has not returned");
  // Declared last so that the event, the id and the result exist before the thread starts and uses
  // them.
  std::thread thread_;
};

// The icon of a message box of this process.
HICON IconOf(HWND box) {
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    // A message box shows its icon in a static child window. The mask strips the other style bits,
    // leaving the control type to compare.
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      return reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
    }
  }
  return nullptr;
}

TEST_P(BoxTest, ShowsTextAndReturnsOnceDismissed) {
  const BoxCase& c = GetParam();
  const std::string title = std::string("Dialog test: box ") + c.name;
  // Contains a non-ASCII letter, backslashes and a ": ", which Fields must leave in the value.
  const std::string text = "Installed into C:\\Users\\Zoë\\KVAD: ready";
  BoxOnThread box(c.error, text, title);

  const ProbeRun wait = RunProbe({"wait", title, "30"});
  ASSERT_EQ(wait.status, 0u) << wait.err;
  EXPECT_EQ(wait.out, "kind: message\n");
  std::map<std::string, std::string> seen = Read(title);
  EXPECT_EQ(seen["kind"], "message");
  EXPECT_EQ(seen["text"], text);
  EXPECT_EQ(seen["buttons"], "OK");
  HWND hwnd = VisibleWindow(title);
  ASSERT_NE(hwnd, nullptr);
  // For the system's own icons LoadIconW returns a shared handle, so equal handles mean the same
  // icon.
  EXPECT_EQ(IconOf(hwnd), LoadIconW(nullptr, c.error ? IDI_ERROR : IDI_INFORMATION));

  const std::vector<std::string>& action = c.probe;
  const ProbeRun run =
      action.size() == 1 ? RunProbe({action[0], title}) : RunProbe({action[0], title, action[1]});
  ASSERT_EQ(run.status, 0u) << run.err;
  ASSERT_TRUE(box.Returned());
  EXPECT_TRUE(box.result().ok()) << box.result().message();
}

INSTANTIATE_TEST_SUITE_P(Dismissals, BoxTest,
                         ::testing::Values(BoxCase{"error_OK", true, {"press", "OK"}},
                                           BoxCase{"info_OK", false, {"press", "OK"}},
                                           BoxCase{"error_Escape", true, {"key", "Escape"}},
                                           BoxCase{"info_close_button", false, {"close"}}),
                         [](const ::testing::TestParamInfo<BoxCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The box that asks whether to try again: Retry and Cancel, each giving its
// answer; the other ways of dismissing a box count as Cancel.
TEST(DialogTest, RetryBoxAnswersWithTheButtonPressed) {
  struct Case {
    const char* name;
    std::vector<std::string> probe;  // after the title
    bool retry;
  };
  const Case cases[] = {
      {"Retry", {"press", "Retry"}, true},
      {"Cancel", {"press", "Cancel"}, false},
      {"Escape", {"key", "Escape"}, false},
  };
  for (const Case& c : cases) {
    const std::string title = std::string("Dialog test: retry box ") + c.name;
    // Starts at neither answer, so a box that failed or did not return cannot pass for Retry (1)
    // or Cancel (0).
    std::atomic<int> answer{-1};
    // The lambda refers to `answer` and `title`. Both are declared before `box`, so its destructor
    // has joined the thread before they go away.
    BoxOnThread box([&](Toolkit& toolkit) {
      Result<bool> chosen = toolkit.RetryBox("Files in use: close them, then press Retry.", title);
      if (!chosen.ok()) return chosen.error();
      answer = *chosen ? 1 : 0;
      return Error();
    });
    ASSERT_EQ(RunProbe({"wait", title, "30"}).status, 0u) << c.name;
    std::map<std::string, std::string> seen = Read(title);
    EXPECT_EQ(seen["text"], "Files in use: close them, then press Retry.") << c.name;
    EXPECT_EQ(seen["buttons"], "Retry, Cancel") << c.name;
    HWND hwnd = VisibleWindow(title);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(IconOf(hwnd), LoadIconW(nullptr, IDI_WARNING)) << c.name;
    // Both words can be read without a size check because the three cases above have two each.
    const ProbeRun run = RunProbe({c.probe[0], title, c.probe[1]});
    ASSERT_EQ(run.status, 0u) << c.name << ": " << run.err;
    ASSERT_TRUE(box.Returned()) << c.name;
    EXPECT_TRUE(box.result().ok()) << box.result().message();
    EXPECT_EQ(answer, c.retry ? 1 : 0) << c.name;
  }
}

// A failing run shows its error box while the progress dialog that it left
// open stays on screen, both with the same title.
TEST(DialogTest, ErrorBoxInFrontOfOpenProgressDialogWithSameTitle) {
  const std::string title = "Dialog test: one title, two windows";
  std::unique_ptr<ProgressDialog> dialog = Open(title, 100);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->SetValue(30).ok());
  BoxOnThread box(true, "Failed to read response body", title);

  // Both windows carry this title, so the kind must be named: a plain wait could be satisfied by
  // the progress dialog before the box is up.
  const ProbeRun wait = RunProbe({"-kind", "message", "wait", title, "30"});
  ASSERT_EQ(wait.status, 0u) << wait.err;
  // Asked without a kind, the probe is expected to read the window in front, which must be the
  // box.
  EXPECT_EQ(Fields(RunProbe({"read", title}).out)["kind"], "message") << "not the frontmost";
  std::map<std::string, std::string> progress =
      Fields(RunProbe({"-kind", "progress", "read", title}).out);
  EXPECT_EQ(progress["kind"], "progress");
  EXPECT_EQ(progress["position"], "30");
  // The dialog's own thread still serves it while the box is up.
  ASSERT_TRUE(dialog->SetValue(60).ok());
  EXPECT_EQ(Fields(RunProbe({"-kind", "progress", "read", title}).out)["position"], "60");

  const ProbeRun press = RunProbe({"-kind", "message", "press", title, "OK"});
  ASSERT_EQ(press.status, 0u) << press.err;
  ASSERT_TRUE(box.Returned());
  EXPECT_TRUE(box.result().ok()) << box.result().message();
  // With the box gone, the same title leads to the progress dialog again, so the OK pressed on the
  // box did not end the dialog behind it.
  const ProbeRun still = RunProbe({"wait", title, "0"});
  EXPECT_EQ(still.out, "kind: progress\n");
  EXPECT_TRUE(dialog->Close().ok());
}

TEST(DialogTest, ProgramResourcesCarryManifestAndVersion) {
  // Common Controls 6 through the manifest: the side-by-side assembly's
  // comctl32.dll, not the one in the system folder.
  HMODULE comctl = GetModuleHandleW(L"comctl32.dll");
  ASSERT_NE(comctl, nullptr);
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(comctl, path, MAX_PATH);
  std::wstring lower(path, length);
  // Paths on Windows may come in any mix of cases, so the search is done in lower case.
  CharLowerW(lower.data());
  EXPECT_NE(lower.find(L"microsoft.windows.common-controls"), std::wstring::npos)
      << Utf8FromWide(lower);

  // The thread has not set an awareness of its own here, so this reads the one that the process
  // runs with.
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);

  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
  ASSERT_NE(info, nullptr);
  // Resource data stays mapped as long as the module is loaded, so there is nothing to free.
  const auto* data = static_cast<const wchar_t*>(LockResource(LoadResource(nullptr, info)));
  const std::wstring blob(data, SizeofResource(nullptr, info) / sizeof(wchar_t));
  const size_t key = blob.find(L"ProductName");
  ASSERT_NE(key, std::wstring::npos);
  // "ProductName" has 11 characters and a terminator, so key + 12 is the first position after it.
  // Zero padding may follow, and the first character that is not zero must be where the expected
  // value begins.
  EXPECT_EQ(blob.find(L"KVAD AI Browser Installer", key), blob.find_first_not_of(L'\0', key + 12))
      << "the product name is not the value of ProductName";
}

// Not a test: shows the dialog for a screenshot until it is cancelled, e.g.
//   dialog_test.exe --gtest_also_run_disabled_tests --gtest_filter=*Screenshot*
TEST(DialogTest, DISABLED_ShowForScreenshot) {
  std::unique_ptr<ProgressDialog> dialog = Open("KVAD AI Browser Installer", 1000);
  ASSERT_NE(dialog, nullptr);
  HookRecord hook;
  dialog->SetCancelHook(hook.Hook());
  ASSERT_TRUE(dialog->SetText("Downloading KVAD AI Browser...").ok());
  ASSERT_TRUE(dialog->SetValue(400).ok());
  // Gives up after 300,000 ms, five minutes, so a forgotten dialog does not hold the program
  // forever.
  WaitForSingleObject(hook.called.get(), 300000);
  EXPECT_TRUE(dialog->Close().ok());
}

}  // namespace
}  // namespace kvln::dialog
