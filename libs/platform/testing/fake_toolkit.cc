/*
 * Logs toolkit and dialog calls as lines of text and answers them from the scripted fields.
 * OpenProgress creates a State that the toolkit and the returned Dialog share, so CancelDialog can
 * end a dialog by number while the code under test still holds it. From then on the dialog's calls
 * answer with the stored final_result, except that Close reports a cancel as success. Callbacks
 * run with mutex_ released, so they may call back into the toolkit.
 */
#include "libs/platform/testing/fake_toolkit.h"

namespace kvln::testing {
namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// Keeps a plain reference to the toolkit, whose mutex and log each call uses, so the toolkit must
// outlive it.
class FakeToolkit::Dialog : public dialog::ProgressDialog {
 public:
  Dialog(FakeToolkit& toolkit, int number, std::shared_ptr<State> state)
      : toolkit_(toolkit), number_(number), state_(std::move(state)) {}

  Error SetText(std::string_view text) override {
    std::lock_guard<std::mutex> lock(toolkit_.mutex_);
    toolkit_.log_.push_back(Tag("text") + " " + Quoted(text));
    return Answer();
  }

  Error SetValue(int64_t value) override {
    bool cancel = false;
    {
      std::lock_guard<std::mutex> lock(toolkit_.mutex_);
      toolkit_.log_.push_back(Tag("value") + " " + std::to_string(value));
      // Decided under the lock but acted on after it, because CancelDialog takes the same
      // non-recursive mutex. With cancel_dialog 1 and cancel_at_value 50, the values 20, 60, 70
      // cancel dialog 1 at 60; at 70 it has already ended. Dialog numbers start at 1, so 0 matches
      // none.
      cancel =
          !state_->ended && toolkit_.cancel_dialog == number_ && value >= toolkit_.cancel_at_value;
    }
    if (cancel) toolkit_.CancelDialog(number_);
    if (toolkit_.on_value) toolkit_.on_value(number_, value);
    // Locked again only now, so the answer includes a cancel made just above or by on_value.
    std::lock_guard<std::mutex> lock(toolkit_.mutex_);
    return Answer();
  }

  Error SetMaximum(int64_t maximum) override {
    std::lock_guard<std::mutex> lock(toolkit_.mutex_);
    toolkit_.log_.push_back(Tag("maximum") + " " + std::to_string(maximum));
    return Answer();
  }

  Error SetDetail(std::string_view text) override {
    std::lock_guard<std::mutex> lock(toolkit_.mutex_);
    toolkit_.log_.push_back(Tag("detail") + " " + Quoted(text));
    return Answer();
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(toolkit_.mutex_);
    toolkit_.log_.push_back(Tag("close"));
    // Read before the dialog is marked ended. Setting ended also turns a later CancelDialog into a
    // no-op, so closing and cancelling cannot both take effect.
    const bool was_canceled = Is(state_->final_result, CanceledError());
    state_->ended = true;
    return was_canceled ? Error() : state_->final_result;
  }

  Error DisableCancel() override {
    std::lock_guard<std::mutex> lock(toolkit_.mutex_);
    toolkit_.log_.push_back(Tag("no-cancel"));
    if (!state_->ended) state_->cancelable = false;
    return Answer();
  }

  void SetCancelHook(std::function<void()> hook) override {
    std::lock_guard<std::mutex> lock(toolkit_.mutex_);
    state_->hook = std::move(hook);
  }

 private:
  std::string Tag(const char* what) const {
    return what + std::string("#") + std::to_string(number_);
  }
  // The answer of a call: the final result once the dialog ended. Under the lock.
  Error Answer() const { return state_->ended ? state_->final_result : Error(); }

  FakeToolkit& toolkit_;
  int number_;
  std::shared_ptr<State> state_;
};

std::vector<std::string> FakeToolkit::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<std::string> FakeToolkit::LogWithoutValues() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const std::string& line : log_) {
    // rfind from position 0 matches at the start of the line only, so a title that contains
    // "value#" does not drop its line.
    if (line.rfind("value#", 0) != 0 && line.rfind("detail#", 0) != 0) out.push_back(line);
  }
  return out;
}

void FakeToolkit::Log(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(std::move(line));
}

void FakeToolkit::CancelDialog(int n) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dialog 1 is at index 0. A number that was never opened makes at() throw std::out_of_range.
    State& state = *dialogs_.at(static_cast<size_t>(n - 1));
    if (state.ended || !state.cancelable) return;
    // Checked and set under one lock, so of several concurrent cancels one is logged and runs the
    // hook.
    state.ended = true;
    state.final_result = CanceledError();
    log_.push_back("cancel#" + std::to_string(n));
    hook = state.hook;
  }
  // The hook may take locks of its own (an abort), so it runs outside ours.
  if (hook) hook();
}

Result<std::unique_ptr<dialog::ProgressDialog>> FakeToolkit::OpenProgress(std::string_view title,
                                                                          int64_t maximum) {
  // A failed open adds no State and uses up no dialog number.
  if (fail_open) {
    Log("open-failed " + Quoted(title));
    return fail_open;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  dialogs_.push_back(std::make_shared<State>());
  const int number = static_cast<int>(dialogs_.size());
  log_.push_back("open#" + std::to_string(number) + " " + Quoted(title) + " " +
                 std::to_string(maximum));
  return std::unique_ptr<dialog::ProgressDialog>(
      std::make_unique<Dialog>(*this, number, dialogs_.back()));
}

Error FakeToolkit::ErrorBox(std::string_view text, std::string_view title) {
  Log("error-box " + Quoted(title) + " " + Quoted(text));
  return fail_error_box;
}

Result<bool> FakeToolkit::RetryBox(std::string_view text, std::string_view title) {
  Log("retry-box " + Quoted(title) + " " + Quoted(text));
  // With answers {true, false}, boxes 1 and 2 are answered and the third fails, without calling
  // on_retry_box.
  if (retry_boxes_ == retry_answers.size()) return Error("no box can ask here");
  const bool retry = retry_answers[retry_boxes_++];
  if (on_retry_box) on_retry_box(static_cast<int>(retry_boxes_));
  return retry;
}

Result<bool> FakeToolkit::YesNoBox(std::string_view text, std::string_view title) {
  Log("yes-no-box " + Quoted(title) + " " + Quoted(text));
  // Tests whether an answer is set, not its value: a scripted No is returned as false, not as an
  // error.
  if (!yes_no_answer) return Error("no box can ask here");
  return *yes_no_answer;
}

Error FakeToolkit::InfoBox(std::string_view text, std::string_view title) {
  Log("info-box " + Quoted(title) + " " + Quoted(text));
  return fail_info_box;
}

}  // namespace kvln::testing
