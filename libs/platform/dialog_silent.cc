// The toolkit of unattended runs: nothing is shown, nothing is asked.
#include <memory>

#include "libs/platform/dialog.h"

namespace kvln::dialog {

Result<bool> Toolkit::RetryBox(std::string_view, std::string_view) {
  return Error("no box can ask here");
}

Result<bool> Toolkit::YesNoBox(std::string_view, std::string_view) {
  return Error("no box can ask here");
}
namespace {

class HiddenProgressDialog final : public ProgressDialog {
 public:
  Error SetText(std::string_view) override { return Error(); }
  Error SetValue(int64_t) override { return Error(); }
  Error SetMaximum(int64_t) override { return Error(); }
  Error SetDetail(std::string_view) override { return Error(); }
  Error Close() override { return Error(); }
  Error DisableCancel() override { return Error(); }
  // Nobody can cancel it, so the hook is never called.
  void SetCancelHook(std::function<void()>) override {}
};

class HiddenToolkit final : public Toolkit {
 public:
  Result<std::unique_ptr<ProgressDialog>> OpenProgress(std::string_view, int64_t) override {
    return std::unique_ptr<ProgressDialog>(std::make_unique<HiddenProgressDialog>());
  }
  Error ErrorBox(std::string_view, std::string_view) override { return Error(); }
  Error InfoBox(std::string_view, std::string_view) override { return Error(); }
  // An unattended run was told what to do when it was started.
  Result<bool> YesNoBox(std::string_view, std::string_view) override { return true; }
};

}  // namespace

Toolkit& SilentToolkit() {
  static HiddenToolkit toolkit;
  return toolkit;
}

}  // namespace kvln::dialog
