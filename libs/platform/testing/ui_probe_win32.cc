// ui_probe: drives our dialogs from test scripts (under Wine or on Windows).
//
//   ui_probe [-kind progress|message] COMMAND [TITLE] [ARG]
//
//   list                   every visible top-level window, "<kind>: <title>"
//   wait TITLE [SECONDS]   waits (10 s by default) until a window titled TITLE
//                          shows; prints "kind: progress" or "kind: message"
//   gone TITLE [SECONDS]   waits until no window titled TITLE shows
//   none TITLE STOPFILE    watches until the file STOPFILE exists: fails if a
//                          window titled TITLE showed meanwhile; prints
//                          "watching" once it watches
//   read TITLE             prints the window's state, one "key: value" a line
//   press TITLE BUTTON     clicks "OK", "Cancel" (or any button by its text)
//   key TITLE Escape|Enter posts the key to the window's focused control;
//                          the effect follows later (see "gone")
//   close TITLE            the window's close button
//   hold FILE STOPFILE     opens FILE sharing reading only (so that it cannot
//                          be renamed, deleted or written meanwhile) until the
//                          file STOPFILE exists; prints "holding" once it holds
//   detached PROGRAM [ARG...]
//                          starts PROGRAM with no standard handles at all, as
//                          a double-click or a shortcut does; waits for it
//                          and exits with its exit status
//
// Windows are matched by their whole title among the visible top-level
// windows; when several match, the frontmost is taken. "-kind" keeps only
// progress dialogs (a #32770 dialog with a progress bar) or message boxes
// (any other #32770 dialog). "read" prints for a progress dialog:
//   kind: progress / title / text / detail / position / minimum / maximum /
//   marquee: yes|no / ok: enabled|disabled / cancel: enabled|disabled
// and for a message box:
//   kind: message / title / text / buttons: OK[, ...]
// Line breaks inside a text are written as "\n". Output is UTF-8 with "\n"
// line ends on standard output. Exit status: 0 done, 1 failed (the reason on
// standard error), 2 bad usage.
#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/system_error.h"
#include "libs/platform/testing/command_line_win32.h"
#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"

namespace {

constexpr UINT kTimeoutMs = 5000;

using kvln::Utf8FromWide;

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void PrintField(const char* key, const std::string& value) {
  Print(std::string(key) + ": " + value);
}

int Fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "ui_probe: %s\n", message.c_str());
  return 1;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[256];
  const int length = GetClassNameW(hwnd, name, 256);
  return std::wstring(name, length > 0 ? static_cast<size_t>(length) : 0);
}

// The text of a window of any process (WM_GETTEXT crosses processes).
std::wstring TextOf(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &length)) {
    return std::wstring();
  }
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_ABORTIFHUNG, kTimeoutMs, &copied)) {
    return std::wstring();
  }
  text.resize(static_cast<size_t>(copied));
  return text;
}

// One line for a "key: value" field: line breaks become "\n".
std::string OneLine(std::wstring_view text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    if (text[i] == L'\r' || text[i] == L'\n') {
      out += L"\\n";
    } else {
      out += text[i];
    }
  }
  return Utf8FromWide(out);
}

// A button's text without its mnemonic marks.
std::wstring Label(std::wstring_view text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'&' && i + 1 < text.size() && text[i + 1] != L'&') continue;
    out += text[i];
  }
  return out;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(
      parent,
      [](HWND hwnd, LPARAM param) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  return children;
}

HWND BarOf(HWND dialog) { return FindWindowExW(dialog, nullptr, PROGRESS_CLASSW, nullptr); }

enum class Kind { kAny, kProgress, kMessage, kOther };

Kind KindOf(HWND hwnd) {
  if (ClassOf(hwnd) != L"#32770") return Kind::kOther;
  return BarOf(hwnd) != nullptr ? Kind::kProgress : Kind::kMessage;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kProgress:
      return "progress";
    case Kind::kMessage:
      return "message";
    default:
      return "other";
  }
}

struct Search {
  const std::wstring* title;  // null: every window
  Kind kind;
  std::vector<HWND> found;  // front to back
};

std::vector<HWND> VisibleWindows(const std::wstring* title, Kind kind) {
  Search search{title, kind, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        if (!IsWindowVisible(hwnd)) return TRUE;
        if (s.title != nullptr && TextOf(hwnd) != *s.title) return TRUE;
        if (s.kind != Kind::kAny && KindOf(hwnd) != s.kind) return TRUE;
        s.found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND FindTitled(const std::wstring& title, Kind kind) {
  const std::vector<HWND> found = VisibleWindows(&title, kind);
  return found.empty() ? nullptr : found.front();
}

// Polls until `done` holds or `seconds` pass.
template <typename Done>
bool WaitFor(double seconds, Done done) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(50);
  }
}

const char* Enabled(HWND hwnd) {
  return hwnd != nullptr && IsWindowEnabled(hwnd) ? "enabled" : "disabled";
}

void ReadProgress(HWND dialog) {
  HWND bar = BarOf(dialog);
  // The first line of text, then the line under it.
  std::wstring lines[2];
  size_t found = 0;
  for (HWND child : Children(dialog)) {
    if (ClassOf(child) == L"Static" && found < 2) lines[found++] = TextOf(child);
  }
  DWORD_PTR position = 0, minimum = 0, maximum = 0;
  SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &position);
  SendMessageTimeoutW(bar, PBM_GETRANGE, TRUE, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &minimum);
  SendMessageTimeoutW(bar, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &maximum);
  const bool marquee = (GetWindowLongW(bar, GWL_STYLE) & PBS_MARQUEE) != 0;
  PrintField("kind", "progress");
  PrintField("title", OneLine(TextOf(dialog)));
  PrintField("text", OneLine(lines[0]));
  PrintField("detail", OneLine(lines[1]));
  PrintField("position", std::to_string(static_cast<int>(position)));
  PrintField("minimum", std::to_string(static_cast<int>(minimum)));
  PrintField("maximum", std::to_string(static_cast<int>(maximum)));
  PrintField("marquee", marquee ? "yes" : "no");
  PrintField("ok", Enabled(GetDlgItem(dialog, IDOK)));
  PrintField("cancel", Enabled(GetDlgItem(dialog, IDCANCEL)));
}

void ReadMessage(HWND box) {
  std::wstring text;
  std::string buttons;
  for (HWND child : Children(box)) {
    if (GetParent(child) != box || !IsWindowVisible(child)) continue;
    const std::wstring name = ClassOf(child);
    if (name == L"Static" && text.empty() &&
        (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
      text = TextOf(child);
    } else if (name == L"Button") {
      if (!buttons.empty()) buttons += ", ";
      buttons += Utf8FromWide(Label(TextOf(child)));
    }
  }
  PrintField("kind", "message");
  PrintField("title", OneLine(TextOf(box)));
  PrintField("text", OneLine(text));
  PrintField("buttons", buttons);
}

HWND ButtonOf(HWND dialog, const std::wstring& name) {
  int id = 0;
  if (_wcsicmp(name.c_str(), L"OK") == 0) id = IDOK;
  if (_wcsicmp(name.c_str(), L"Cancel") == 0) id = IDCANCEL;
  if (id != 0) {
    HWND button = GetDlgItem(dialog, id);
    if (button != nullptr) return button;
  }
  for (HWND child : Children(dialog)) {
    if (ClassOf(child) == L"Button" && _wcsicmp(Label(TextOf(child)).c_str(), name.c_str()) == 0) {
      return child;
    }
  }
  return nullptr;
}

int Press(HWND dialog, const std::wstring& name) {
  HWND button = ButtonOf(dialog, name);
  if (button == nullptr) return Fail("no button " + Utf8FromWide(name));
  if (!IsWindowEnabled(button)) return Fail("button " + Utf8FromWide(name) + " is disabled");
  const int id = GetDlgCtrlID(button);
  // The command a click sends, handled before this returns.
  DWORD_PTR ignored = 0;
  if (!SendMessageTimeoutW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                           reinterpret_cast<LPARAM>(button), SMTO_ABORTIFHUNG, kTimeoutMs,
                           &ignored)) {
    return Fail("the window did not take the click");
  }
  return 0;
}

int Key(HWND window, const std::wstring& name) {
  UINT key = 0;
  if (_wcsicmp(name.c_str(), L"Escape") == 0) key = VK_ESCAPE;
  if (_wcsicmp(name.c_str(), L"Enter") == 0) key = VK_RETURN;
  if (key == 0) return Fail("unknown key " + Utf8FromWide(name) + " (Escape or Enter)");
  const UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
  const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16);
  const LPARAM up = down | (LPARAM{1} << 30) | (LPARAM{1} << 31);
  // The key goes where the keyboard would deliver it: the focused control of
  // the window's thread, when it lies inside the window. Just after a box
  // opens, that control may still be changing (seen under Wine on a loaded
  // machine): the post is tried again for a while.
  DWORD error = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) Sleep(50);
    HWND target = window;
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) &&
        info.hwndFocus != nullptr &&
        (info.hwndFocus == window || IsChild(window, info.hwndFocus))) {
      target = info.hwndFocus;
    }
    if (PostMessageW(target, WM_KEYDOWN, key, down)) {
      if (!PostMessageW(target, WM_KEYUP, key, up)) return Fail("cannot post the key's release");
      return 0;
    }
    error = GetLastError();
  }
  return Fail("cannot post the key (error " + std::to_string(error) + ")");
}

// Runs `args[0]` with the arguments after it and no standard input, output
// or error handle, then waits for it; returns its exit status.
int RunDetached(const std::vector<std::wstring>& args) {
  std::wstring command_line;
  for (const std::wstring& arg : args) {
    if (!command_line.empty()) command_line += L' ';
    command_line += kvln::testing::QuotedArgument(arg);
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // and all three of them null
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(args[0].c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
    return Fail("cannot start " + Utf8FromWide(args[0]) + ": " +
                kvln::SystemErrorText(kvln::LastSystemError()));
  }
  const kvln::win32::Handle process_handle(process.hProcess);
  const kvln::win32::Handle thread_handle(process.hThread);
  DWORD status = 1;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &status)) {
    return Fail("cannot wait for " + Utf8FromWide(args[0]));
  }
  return static_cast<int>(status);
}

int Usage() {
  std::fprintf(stderr,
               "usage: ui_probe [-kind progress|message] COMMAND [TITLE] [ARG]\n"
               "  list | wait TITLE [SECONDS] | gone TITLE [SECONDS] | none TITLE STOPFILE\n"
               "  read TITLE\n"
               "  press TITLE OK|Cancel | key TITLE Escape|Enter | close TITLE\n"
               "  hold FILE STOPFILE | detached PROGRAM [ARG...]\n");
  return 2;
}

int Run(std::vector<std::wstring> args) {
  Kind kind = Kind::kAny;
  if (args.size() >= 2 && args[0] == L"-kind") {
    if (args[1] == L"progress") {
      kind = Kind::kProgress;
    } else if (args[1] == L"message") {
      kind = Kind::kMessage;
    } else {
      return Usage();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::wstring command = args[0];
  if (command == L"detached" && args.size() >= 2) {
    return RunDetached(std::vector<std::wstring>(args.begin() + 1, args.end()));
  }

  if (command == L"list" && args.size() == 1) {
    for (HWND hwnd : VisibleWindows(nullptr, kind)) {
      Print(std::string(KindName(KindOf(hwnd))) + ": " + OneLine(TextOf(hwnd)));
    }
    return 0;
  }
  if (args.size() < 2) return Usage();
  const std::wstring& title = args[1];
  std::optional<std::wstring> arg;
  if (args.size() == 3) arg = args[2];
  if (args.size() > 3) return Usage();

  if (command == L"wait" || command == L"gone") {
    double seconds = 10;
    if (arg) {
      wchar_t* end = nullptr;
      seconds = std::wcstod(arg->c_str(), &end);
      if (end == arg->c_str() || *end != L'\0' || !(seconds >= 0)) return Usage();
    }
    HWND found = nullptr;
    const bool want = command == L"wait";
    const bool done = WaitFor(seconds, [&] {
      found = FindTitled(title, kind);
      return (found != nullptr) == want;
    });
    if (!done) {
      return Fail(want ? "no window titled \"" + Utf8FromWide(title) + "\" showed"
                       : "the window titled \"" + Utf8FromWide(title) + "\" is still there");
    }
    if (want) PrintField("kind", KindName(KindOf(found)));
    return 0;
  }

  if (command == L"hold" && arg) {
    // As a program that has a file open and shares nothing but reading.
    const kvln::win32::Handle held(CreateFileW(title.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
    if (!held.valid()) return Fail("cannot open " + Utf8FromWide(title));
    Print("holding");
    std::fflush(stdout);
    while (GetFileAttributesW(arg->c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    return 0;
  }

  if (command == L"none" && arg) {
    Print("watching");
    std::fflush(stdout);
    while (GetFileAttributesW(arg->c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (HWND shown = FindTitled(title, kind)) {
        return Fail("a window titled \"" + Utf8FromWide(title) + "\" showed: " +
                    KindName(KindOf(shown)));
      }
      Sleep(20);
    }
    return 0;
  }

  HWND window = FindTitled(title, kind);
  if (window == nullptr) return Fail("no window titled \"" + Utf8FromWide(title) + "\"");
  if (command == L"read" && !arg) {
    switch (KindOf(window)) {
      case Kind::kProgress:
        ReadProgress(window);
        return 0;
      case Kind::kMessage:
        ReadMessage(window);
        return 0;
      default:
        PrintField("kind", "other");
        PrintField("title", OneLine(TextOf(window)));
        return 0;
    }
  }
  if (command == L"press" && arg) return Press(window, *arg);
  if (command == L"key" && arg) return Key(window, *arg);
  if (command == L"close" && !arg) {
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(window, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_ABORTIFHUNG, kTimeoutMs,
                             &ignored)) {
      return Fail("the window did not take the close request");
    }
    return 0;
  }
  return Usage();
}

}  // namespace

int main() {
  // "\n" line ends for the shell scripts that read the output.
  _setmode(_fileno(stdout), _O_BINARY);
  int status = 2;
  try {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    const kvln::win32::LocalMemory owner(argv);
    if (argv == nullptr) return Fail("cannot read the command line");
    status = Run(std::vector<std::wstring>(argv + 1, argv + count));
  } catch (...) {
    status = Fail("out of memory");
  }
  std::fflush(stdout);
  return status;
}
