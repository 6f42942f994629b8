// The dialog toolkit: a progress dialog running on a UI thread of its own,
// and modal error and information boxes.
//
// Windows: a native dialog (#32770) from a template with a text line, a
// progress bar, "OK" and "Cancel", and MessageBoxW. Native build: progress on
// /dev/tty only (nothing when there is none), and boxes as one line
// "<title>: <text>" on standard output.
#ifndef KVLN_PLATFORM_DIALOG_H_
#define KVLN_PLATFORM_DIALOG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "libs/base/error.h"

namespace kvln::dialog {

// An open progress dialog. Its operations may be called from one thread (the
// run's) and each returns after the dialog's own thread has handled it.
//
// The final result: the user ends the dialog with "Cancel", Escape or its
// close button (the cancel error, CanceledError()), or with "OK" once it is
// enabled (no error); a window that could not be made is a failure of its own.
class ProgressDialog {
 public:
  virtual ~ProgressDialog() = default;

  // While open: shows `text` as the line of text; no error. Once ended: does
  // nothing and returns the final result.
  virtual Error SetText(std::string_view text) = 0;
  // While open: moves the bar to `value`; at or above the maximum "OK" is
  // enabled; no error. Once ended: does nothing, returns the final result.
  virtual Error SetValue(int64_t value) = 0;
  // While open: the bar's maximum becomes `maximum` (as OpenProgress takes
  // it; an indeterminate bar becomes a determinate one and back); no error.
  // Once ended: does nothing, returns the final result.
  virtual Error SetMaximum(int64_t maximum) = 0;
  // While open: shows `text` on the line under the text (figures of the
  // work, say); no error. Once ended: does nothing, returns the final result.
  virtual Error SetDetail(std::string_view text) = 0;
  // Asks the window to close and waits for its thread to finish; returns at
  // once for a dialog that has ended. No error when it ended through a
  // cancel (the user's or this request) or "OK"; else the dialog's failure.
  virtual Error Close() = 0;
  // While open: Cancel is disabled, and Escape and the close button do
  // nothing, for work that must not be interrupted; no error. Once ended:
  // does nothing and returns the final result.
  virtual Error DisableCancel() = 0;
  // `hook` is called on the dialog's own thread the moment the user cancels
  // (for example to abort a blocked network read). Set it before it can be
  // needed; it must be safe to call from that thread.
  virtual void SetCancelHook(std::function<void()> hook) = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Shows a progress dialog with `title`, empty lines of text, a bar from 0
  // to `maximum` (0 shows as 100, below 0 an indeterminate bar), "OK"
  // (disabled) and "Cancel"; returns once the window shows. Fails only when
  // the dialog cannot be started at all.
  virtual Result<std::unique_ptr<ProgressDialog>> OpenProgress(std::string_view title,
                                                               int64_t maximum) = 0;
  // A modal box with the error icon, one OK button and `title`, brought to
  // the foreground. No error once dismissed; an error when it cannot be shown.
  virtual Error ErrorBox(std::string_view text, std::string_view title) = 0;
  // The same with the information icon.
  virtual Error InfoBox(std::string_view text, std::string_view title) = 0;
  // A modal box with the warning icon, "Retry" and "Cancel", and `title`:
  // true when the user chose Retry, false for Cancel. An error where no box
  // can ask (the console, an unattended run): the caller then fails as it
  // would without asking.
  virtual Result<bool> RetryBox(std::string_view text, std::string_view title);
  // A modal box with the question icon, "Yes" and "No", and `title`: true
  // for Yes. An error where no box can ask, as for RetryBox.
  virtual Result<bool> YesNoBox(std::string_view text, std::string_view title);
};

// The platform's toolkit (Win32, or the console on the native build).
Toolkit& SystemToolkit();

// A toolkit that shows nothing, for unattended runs: its progress dialogs
// take every call and are never cancelled, its boxes return at once with no
// error, and its Yes/No box answers Yes. Any thread.
Toolkit& SilentToolkit();

// Ends the line of a console progress dialog left drawn on the terminal, so
// that what is written next starts on a line of its own; the boxes do it
// themselves. Does nothing where dialogs are windows. The run's thread only.
void EndProgressLine();

}  // namespace kvln::dialog

#endif  // KVLN_PLATFORM_DIALOG_H_
