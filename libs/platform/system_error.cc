// The part of system errors that reads the same on every platform.
#include "libs/platform/system_error.h"

namespace kvln {

Error SystemError(std::string_view op, std::string_view subject, uint32_t code) {
  std::string text(op);
  if (!subject.empty()) {
    text += ' ';
    text += subject;
  }
  text += ": ";
  text += SystemErrorText(code);
  return Error(std::move(text), Error(), SystemErrorCode(code));
}

}  // namespace kvln
