// A scripted stand-in for the dialog toolkit, for tests of code that shows
// dialogs: it logs every call and can be told to fail or to be cancelled.
//
// Threads: the "dialog thread" is the caller's. The log and the dialogs'
// states are guarded by one mutex, so a test may cancel (CancelDialog) or read
// the log from another thread while the code under test runs; the cancel hook
// and `on_value` run outside the lock, on the thread that caused them. The
// scripted fields are set before the code under test starts.
#ifndef KVLN_PLATFORM_TESTING_FAKE_TOOLKIT_H_
#define KVLN_PLATFORM_TESTING_FAKE_TOOLKIT_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/dialog.h"

namespace kvln::testing {

class FakeToolkit : public dialog::Toolkit {
 public:
  // One line per call, e.g. `open#1 "title" 100`, `text#1 "..."`,
  // `value#1 42`, `maximum#1 100`, `detail#1 "..."`, `no-cancel#1`, `close#1`,
  // `error-box "title" "text"`; a copy.
  std::vector<std::string> log() const;
  // The log without the value and detail lines, which follow the pace of
  // the work.
  std::vector<std::string> LogWithoutValues() const;

  // Scripted behaviour. Dialogs are numbered from 1 in the order opened.
  Error fail_open;       // OpenProgress returns this when set
  Error fail_error_box;  // ErrorBox returns this when set
  Error fail_info_box;   // InfoBox returns this when set
  // RetryBox's answers in turn (true: Retry); once they run out it cannot
  // ask, as the console cannot. Called with each box's number (from 1).
  std::vector<bool> retry_answers;
  std::function<void(int box)> on_retry_box;
  // YesNoBox's answer (true: Yes); unset, it cannot ask, as the console
  // cannot.
  std::optional<bool> yes_no_answer;
  // The user cancels dialog `dialog` when its value first reaches `at` (the
  // cancel hook runs, later calls see the cancel error). 0: never.
  int cancel_dialog = 0;
  int64_t cancel_at_value = 0;
  // Called on every SetValue of any dialog, after it is logged.
  std::function<void(int dialog, int64_t value)> on_value;

  // Ends dialog `n` now as the user's cancel would; from any thread.
  void CancelDialog(int n);

  Result<std::unique_ptr<dialog::ProgressDialog>> OpenProgress(std::string_view title,
                                                               int64_t maximum) override;
  Error ErrorBox(std::string_view text, std::string_view title) override;
  Error InfoBox(std::string_view text, std::string_view title) override;
  // Logs `retry-box "title" "text"`.
  Result<bool> RetryBox(std::string_view text, std::string_view title) override;
  // Logs `yes-no-box "title" "text"`.
  Result<bool> YesNoBox(std::string_view text, std::string_view title) override;

 private:
  class Dialog;
  struct State {
    Error final_result;
    bool ended = false;
    bool cancelable = true;  // DisableCancel makes CancelDialog do nothing
    std::function<void()> hook;
  };
  void Log(std::string line);

  mutable std::mutex mutex_;
  size_t retry_boxes_ = 0;                       // the run's thread only
  std::vector<std::string> log_;                 // guarded by mutex_
  std::vector<std::shared_ptr<State>> dialogs_;  // guarded by mutex_, as their states
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_FAKE_TOOLKIT_H_
