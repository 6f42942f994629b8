// A scripted stand-in for the dialog toolkit, for tests of code that shows
// dialogs: it logs every call and can be told to fail or to be cancelled.
// Single-threaded: the "dialog thread" is the caller's.
#ifndef KVLN_PLATFORM_TESTING_FAKE_TOOLKIT_H_
#define KVLN_PLATFORM_TESTING_FAKE_TOOLKIT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/platform/dialog.h"

namespace kvln::testing {

class FakeToolkit : public dialog::Toolkit {
 public:
  // One line per call, e.g. `open#1 "title" 100`, `text#1 "..."`,
  // `value#1 42`, `close#1`, `error-box "title" "text"`.
  const std::vector<std::string>& log() const { return log_; }
  // The log without the per-chunk value lines of dialog `n`.
  std::vector<std::string> LogWithoutValues() const;

  // Scripted behaviour. Dialogs are numbered from 1 in the order opened.
  Error fail_open;       // OpenProgress returns this when set
  Error fail_error_box;  // ErrorBox returns this when set
  Error fail_info_box;   // InfoBox returns this when set
  // The user cancels dialog `dialog` when its value first reaches `at` (the
  // cancel hook runs, later calls see the cancel error). 0: never.
  int cancel_dialog = 0;
  int64_t cancel_at_value = 0;
  // Called on every SetValue of any dialog, after it is logged.
  std::function<void(int dialog, int64_t value)> on_value;

  // Ends dialog `n` now as the user's cancel would.
  void CancelDialog(int n);

  Result<std::unique_ptr<dialog::ProgressDialog>> OpenProgress(std::string_view title,
                                                               int64_t maximum) override;
  Error ErrorBox(std::string_view text, std::string_view title) override;
  Error InfoBox(std::string_view text, std::string_view title) override;

 private:
  class Dialog;
  struct State {
    Error final_result;
    bool ended = false;
    std::function<void()> hook;
  };
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<State>> dialogs_;
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_FAKE_TOOLKIT_H_
