// The Win32 dialog toolkit: a progress dialog (#32770 from an in-memory
// template) on a UI thread of its own, and MessageBoxW.
//
// Threads. OpenProgress starts the dialog's thread, which makes the window,
// shows it, signals an event and then runs the message loop. The run's thread
// reaches the window only through SendMessageW with the private messages
// below, so each call returns after the dialog has handled it; the handlers
// write their answer into the caller's request. The window lives until Close
// (or the destructor): when the user ends the dialog it is hidden at once and
// later requests are answered with the final result, so the run's thread
// never sends to a window handle that might have been reused.
#include <windows.h>
// After windows.h:
#include <commctrl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/platform/dialog.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"

namespace kvln::dialog {
namespace {

// Requests from the run's thread; lParam points at a Request.
constexpr UINT kSetTextMessage = WM_APP + 1;
constexpr UINT kSetValueMessage = WM_APP + 2;
constexpr UINT kSetHookMessage = WM_APP + 3;
constexpr UINT kCloseMessage = WM_APP + 4;
constexpr UINT kSetMaximumMessage = WM_APP + 5;
constexpr UINT kSetDetailMessage = WM_APP + 6;
constexpr UINT kDisableCancelMessage = WM_APP + 7;
constexpr UINT kFirstRequest = kSetTextMessage;
constexpr UINT kLastRequest = kDisableCancelMessage;

constexpr int kTextId = 100;
constexpr int kBarId = 101;
constexpr int kDetailId = 102;

// Owns a window of the calling thread; destroys it unless it is gone already.
class ScopedWindow {
 public:
  explicit ScopedWindow(HWND hwnd) : hwnd_(hwnd) {}
  ~ScopedWindow() {
    if (hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
  ScopedWindow(const ScopedWindow&) = delete;
  ScopedWindow& operator=(const ScopedWindow&) = delete;

 private:
  HWND hwnd_;
};

// Builds an extended dialog template (DLGTEMPLATEEX and DLGITEMTEMPLATEEX
// records) in a buffer of 16-bit words; every item starts on a 32-bit boundary.
class TemplateWriter {
 public:
  void Word(WORD value) { words_.push_back(value); }
  void Dword(DWORD value) {
    Word(LOWORD(value));
    Word(HIWORD(value));
  }
  void Text(std::wstring_view text) {
    for (wchar_t c : text) Word(static_cast<WORD>(c));
    Word(0);
  }
  void AlignDword() {
    if (words_.size() % 2 != 0) Word(0);
  }

  // The dialog header: no menu, the default dialog class, a font.
  void Header(DWORD style, WORD items, short width, short height, std::wstring_view title,
              WORD point_size, std::wstring_view face) {
    Word(1);       // dlgVer
    Word(0xFFFF);  // signature of the extended form
    Dword(0);      // helpID
    Dword(0);      // exStyle
    Dword(style);
    Word(items);
    Word(0);  // x, y: DS_CENTER places the window
    Word(0);
    Word(static_cast<WORD>(width));
    Word(static_cast<WORD>(height));
    Word(0);  // menu
    Word(0);  // window class
    Text(title);
    Word(point_size);
    Word(FW_NORMAL);
    Word(MAKEWORD(FALSE, DEFAULT_CHARSET));  // italic, charset
    Text(face);
  }

  // One control; `atom` names a predefined class, else `class_name` is used.
  void Item(DWORD style, short x, short y, short width, short height, DWORD id, WORD atom,
            std::wstring_view class_name, std::wstring_view text) {
    AlignDword();
    Dword(0);  // helpID
    Dword(0);  // exStyle
    Dword(style);
    Word(static_cast<WORD>(x));
    Word(static_cast<WORD>(y));
    Word(static_cast<WORD>(width));
    Word(static_cast<WORD>(height));
    Dword(id);
    if (atom != 0) {
      Word(0xFFFF);
      Word(atom);
    } else {
      Text(class_name);
    }
    Text(text);
    Word(0);  // no creation data
  }

  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  std::vector<WORD> words_;
};

constexpr WORD kButtonAtom = 0x0080;
constexpr WORD kStaticAtom = 0x0082;

// The layout, in dialog units.
constexpr short kMargin = 7;
constexpr short kWidth = 260;
constexpr short kInner = kWidth - 2 * kMargin;
constexpr short kTextTop = kMargin;
constexpr short kTextHeight = 9;
constexpr short kDetailTop = kTextTop + kTextHeight + 2;
constexpr short kBarTop = kDetailTop + kTextHeight + 4;
constexpr short kBarHeight = 10;
constexpr short kButtonTop = kBarTop + kBarHeight + kMargin + 2;
constexpr short kButtonWidth = 50;
constexpr short kButtonHeight = 14;
constexpr short kButtonGap = 4;
constexpr short kHeight = kButtonTop + kButtonHeight + kMargin;

TemplateWriter ProgressTemplate(std::wstring_view title, bool indeterminate) {
  TemplateWriter t;
  // A close button, but no minimize or maximize: the dialog is a step of
  // the installation, not a window to keep aside.
  t.Header(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SHELLFONT | DS_CENTER,
           5, kWidth, kHeight, title, 8, L"MS Shell Dlg");
  t.Item(WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, kMargin, kTextTop, kInner,
         kTextHeight, kTextId, kStaticAtom, {}, L"");
  t.Item(WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, kMargin, kDetailTop,
         kInner, kTextHeight, kDetailId, kStaticAtom, {}, L"");
  t.Item(WS_CHILD | WS_VISIBLE | (indeterminate ? PBS_MARQUEE : 0), kMargin, kBarTop, kInner,
         kBarHeight, kBarId, 0, PROGRESS_CLASSW, L"");
  const short cancel_x = kWidth - kMargin - kButtonWidth;
  const short ok_x = cancel_x - kButtonGap - kButtonWidth;
  t.Item(WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON, ok_x, kButtonTop,
         kButtonWidth, kButtonHeight, IDOK, kButtonAtom, {}, L"OK");
  t.Item(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, cancel_x, kButtonTop, kButtonWidth,
         kButtonHeight, IDCANCEL, kButtonAtom, {}, L"Cancel");
  return t;
}

// A call from the run's thread, answered by the dialog's thread.
struct Request {
  std::wstring text;
  int64_t value = 0;
  std::function<void()> hook;
  // Stays as it is when the window never handled the request.
  Error answer = Errorf("the progress dialog stopped answering");
};

class Win32ProgressDialog final : public ProgressDialog {
 public:
  Win32ProgressDialog(std::wstring title, int64_t maximum)
      : title_(std::move(title)), opened_indeterminate_(maximum < 0) {
    TakeMaximum(maximum);
  }

  ~Win32ProgressDialog() override {
    if (thread_) static_cast<void>(Close());
  }

  // Starts the dialog's thread and waits until the window shows or could
  // not be made. Fails only when the thread cannot be started.
  Error Start() {
    ready_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ready_) {
      return SystemError("CreateEvent", "progress dialog", LastSystemError());
    }
    thread_.Reset(CreateThread(nullptr, 0, &Win32ProgressDialog::ThreadMain, this, 0, nullptr));
    if (!thread_) {
      return SystemError("CreateThread", "progress dialog", LastSystemError());
    }
    const HANDLE waits[] = {ready_.get(), thread_.get()};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (!shown_ && result_.ok()) result_ = Errorf("progress dialog thread ended before showing");
    return Error();
  }

  Error SetText(std::string_view text) override {
    Request request;
    request.text = WideFromUtf8(text);
    return Send(kSetTextMessage, request);
  }

  Error SetValue(int64_t value) override {
    Request request;
    request.value = value;
    return Send(kSetValueMessage, request);
  }

  Error SetMaximum(int64_t maximum) override {
    Request request;
    request.value = maximum;
    return Send(kSetMaximumMessage, request);
  }

  Error SetDetail(std::string_view text) override {
    Request request;
    request.text = WideFromUtf8(text);
    return Send(kSetDetailMessage, request);
  }

  Error Close() override {
    if (thread_) {
      if (window_ != nullptr) {
        Request request;
        static_cast<void>(Send(kCloseMessage, request));
      }
      WaitForSingleObject(thread_.get(), INFINITE);
      thread_.Reset();
      window_ = nullptr;
    }
    // The thread has ended: its final result can be read directly.
    if (Is(result_, CanceledError())) return Error();
    return result_;
  }

  Error DisableCancel() override {
    Request request;
    return Send(kDisableCancelMessage, request);
  }

  void SetCancelHook(std::function<void()> hook) override {
    if (window_ == nullptr) {
      hook_ = std::move(hook);  // no thread reads it any more
      return;
    }
    Request request;
    request.hook = std::move(hook);
    static_cast<void>(Send(kSetHookMessage, request));
  }

 private:
  Error Send(UINT message, Request& request) {
    if (window_ == nullptr) return result_;  // closed, or never made
    pending_ = &request;
    SendMessageW(window_, message, 0, reinterpret_cast<LPARAM>(&request));
    return std::move(request.answer);
  }

  static DWORD WINAPI ThreadMain(void* param) {
    auto* self = static_cast<Win32ProgressDialog*>(param);
    try {
      self->RunUi();
    } catch (...) {
      // Making the window failed to allocate. The window is gone with the
      // loop, so the dialog has ended; unless the user had ended it, with a
      // failure.
      if (!self->ended_) {
        self->ended_ = true;
        self->result_ = ErrorFromCurrentException();
      }
      if (!self->shown_) SetEvent(self->ready_.get());
    }
    return 0;
  }

  // The dialog's thread: makes the window, signals `ready_`, runs the loop.
  void RunUi() {
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    const TemplateWriter dialog_template = ProgressTemplate(title_, opened_indeterminate_);
    HWND hwnd = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), dialog_template.get(),
                                           nullptr, &Win32ProgressDialog::DialogProc,
                                           reinterpret_cast<LPARAM>(this));
    if (hwnd == nullptr) {
      result_ = SystemError("CreateDialogIndirectParam", Utf8FromWide(title_), LastSystemError());
      SetEvent(ready_.get());
      return;
    }
    ScopedWindow owner(hwnd);
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    SetForegroundWindow(hwnd);
    window_ = hwnd;
    shown_ = true;
    SetEvent(ready_.get());

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (!IsDialogMessageW(hwnd, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  }

  // No exception may unwind through the system's frames above this one: one
  // thrown here (the cancel hook's, say) ends the dialog with it instead.
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
      reinterpret_cast<Win32ProgressDialog*>(lparam)->InitWindow(hwnd);
      return TRUE;
    }
    auto* self = reinterpret_cast<Win32ProgressDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (self == nullptr) return FALSE;
    try {
      return self->Handle(hwnd, message, wparam, lparam);
    } catch (...) {
      self->Fail(hwnd, ErrorFromCurrentException());
      return TRUE;
    }
  }

  void InitWindow(HWND hwnd) { ShowMaximum(hwnd); }

  // Keeps `maximum` as the bar shows it: 100 for 0, below 0 indeterminate.
  void TakeMaximum(int64_t maximum) {
    maximum_ = maximum == 0 ? 100 : maximum;
    bar_shift_ = 0;
    while ((maximum_ >> bar_shift_) > INT32_MAX) ++bar_shift_;
  }

  // The bar as `maximum_` asks: a moving marquee, or a range from 0.
  void ShowMaximum(HWND hwnd) {
    HWND bar = GetDlgItem(hwnd, kBarId);
    const LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
    if (maximum_ < 0) {
      SetWindowLongPtrW(bar, GWL_STYLE, style | PBS_MARQUEE);
      SendMessageW(bar, PBM_SETMARQUEE, TRUE, 30);
    } else {
      if (style & PBS_MARQUEE) {
        SendMessageW(bar, PBM_SETMARQUEE, FALSE, 0);
        SetWindowLongPtrW(bar, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
      }
      SendMessageW(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(maximum_ >> bar_shift_));
      SendMessageW(bar, PBM_SETPOS, 0, 0);
    }
  }

  INT_PTR Handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message >= kFirstRequest && message <= kLastRequest) {
      // Only the request that the run's thread is waiting on is honoured.
      auto* request = reinterpret_cast<Request*>(lparam);
      if (request == nullptr || request != pending_) return FALSE;
      HandleRequest(hwnd, message, *request);
      return TRUE;
    }
    switch (message) {
      case WM_COMMAND:
        if (LOWORD(wparam) == IDOK && !ended_ && IsWindowEnabled(GetDlgItem(hwnd, IDOK))) {
          End(hwnd, Error());
        } else if (LOWORD(wparam) == IDCANCEL && !ended_ && cancelable_) {
          End(hwnd, CanceledError());
        }
        return TRUE;
      case WM_CLOSE:  // the window's close button
        if (!ended_ && cancelable_) End(hwnd, CanceledError());
        return TRUE;
      default:
        return FALSE;
    }
  }

  // Answers with the final result once the dialog has ended, else no error.
  void HandleRequest(HWND hwnd, UINT message, Request& request) {
    switch (message) {
      case kSetTextMessage:
        if (!ended_) SetDlgItemTextW(hwnd, kTextId, request.text.c_str());
        break;
      case kSetValueMessage:
        if (!ended_) ShowValue(hwnd, request.value);
        break;
      case kSetMaximumMessage:
        if (!ended_) {
          TakeMaximum(request.value);
          ShowMaximum(hwnd);
        }
        break;
      case kSetDetailMessage:
        if (!ended_) SetDlgItemTextW(hwnd, kDetailId, request.text.c_str());
        break;
      case kSetHookMessage:
        hook_ = std::move(request.hook);
        break;
      case kDisableCancelMessage:
        if (!ended_) {
          cancelable_ = false;
          EnableWindow(GetDlgItem(hwnd, IDCANCEL), FALSE);
          EnableMenuItem(GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
        }
        break;
      case kCloseMessage:
        // The close request ends an open dialog the way a cancel does.
        if (!ended_) {
          ended_ = true;
          result_ = CanceledError();
        }
        DestroyWindow(hwnd);
        PostQuitMessage(0);
        break;
    }
    request.answer = result_;
  }

  void ShowValue(HWND hwnd, int64_t value) {
    if (maximum_ >= 0) {
      const int64_t clamped = std::clamp<int64_t>(value, 0, maximum_);
      SendDlgItemMessageW(hwnd, kBarId, PBM_SETPOS, static_cast<WPARAM>(clamped >> bar_shift_), 0);
    }
    HWND ok = GetDlgItem(hwnd, IDOK);
    if (value >= maximum_ && !IsWindowEnabled(ok)) {
      EnableWindow(ok, TRUE);
      SendMessageW(hwnd, DM_SETDEFID, IDOK, 0);
      SendMessageW(hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(ok), TRUE);
    }
  }

  // The user ended the dialog: a cancel calls the hook first (hiding a
  // window may wait for the window manager), then the window disappears.
  void End(HWND hwnd, Error result) {
    ended_ = true;
    result_ = std::move(result);
    if (Is(result_, CanceledError()) && hook_) hook_();
    ShowWindow(hwnd, SW_HIDE);
  }

  // Something failed on the dialog's thread: the dialog ends with `err`,
  // whatever ended it before, and later requests are answered with it.
  void Fail(HWND hwnd, Error err) {
    ended_ = true;
    result_ = std::move(err);
    ShowWindow(hwnd, SW_HIDE);
  }

  // Fixed at construction.
  const std::wstring title_;
  const bool opened_indeterminate_;

  // Set at construction, then the dialog's thread's.
  int64_t maximum_ = 100;  // 100 for a maximum of 0; below 0: indeterminate
  int bar_shift_ = 0;      // maximum_ >> bar_shift_ fits the bar's 32-bit range

  // Set by the dialog's thread before `ready_` is signaled, then read by the
  // run's thread; cleared by the run's thread once the thread has ended.
  HWND window_ = nullptr;
  bool shown_ = false;

  // The dialog's thread owns these while it runs; the run's thread reads them
  // only after `ready_` (when no window was made) or after the thread ended.
  bool ended_ = false;
  bool cancelable_ = true;  // Cancel, Escape and the close button end it
  Error result_;
  std::function<void()> hook_;

  // The run's thread: the request it is waiting on, read by the dialog's
  // thread while it handles the request.
  Request* pending_ = nullptr;
  win32::Handle ready_;
  win32::Handle thread_;
};

class Win32Toolkit final : public Toolkit {
 public:
  Result<std::unique_ptr<ProgressDialog>> OpenProgress(std::string_view title,
                                                       int64_t maximum) override {
    auto dialog = std::make_unique<Win32ProgressDialog>(WideFromUtf8(title), maximum);
    KVLN_RETURN_IF_ERROR(dialog->Start());
    return std::unique_ptr<ProgressDialog>(std::move(dialog));
  }

  Error ErrorBox(std::string_view text, std::string_view title) override {
    return Box(text, title, MB_ICONERROR);
  }

  Error InfoBox(std::string_view text, std::string_view title) override {
    return Box(text, title, MB_ICONINFORMATION);
  }

  Result<bool> RetryBox(std::string_view text, std::string_view title) override {
    int chosen = 0;
    KVLN_RETURN_IF_ERROR(Box(text, title, MB_RETRYCANCEL | MB_ICONWARNING, &chosen));
    return chosen == IDRETRY;
  }

  Result<bool> YesNoBox(std::string_view text, std::string_view title) override {
    int chosen = 0;
    KVLN_RETURN_IF_ERROR(Box(text, title, MB_YESNO | MB_ICONQUESTION, &chosen));
    return chosen == IDYES;
  }

 private:
  // A box that fails to open is tried again a few times: the first window
  // of a process can fail while the desktop is still starting (seen under
  // Wine), and a lost box may be all the user would see of a failure.
  // `buttons_and_icon` as MessageBoxW takes them (MB_OK is 0); the button
  // chosen goes to `chosen` when given.
  static Error Box(std::string_view text, std::string_view title, UINT buttons_and_icon,
                   int* chosen = nullptr) {
    constexpr int kAttempts = 4;
    constexpr DWORD kPauseMs = 500;
    const std::wstring wide_text = WideFromUtf8(text);
    const std::wstring wide_title = WideFromUtf8(title);
    uint32_t code = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) Sleep(kPauseMs);
      const int button = MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(),
                                     buttons_and_icon | MB_SETFOREGROUND | MB_TOPMOST);
      if (button != 0) {
        if (chosen != nullptr) *chosen = button;
        return Error();
      }
      code = LastSystemError();
    }
    return SystemError("MessageBox", title, code);
  }
};

}  // namespace

Toolkit& SystemToolkit() {
  static Win32Toolkit toolkit;
  return toolkit;
}

// Windowed dialogs leave nothing on a terminal.
void EndProgressLine() {}

}  // namespace kvln::dialog
