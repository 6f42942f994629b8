/*
 * Maps a failed conversion's system code to an Error: two codes share static values that SameAs
 * can recognise, others get a new SystemError.
 */
#include "libs/platform/codepage.h"

#include "libs/platform/system_error.h"

namespace kvln {

const Error& errERROR_EINVAL() {
  static const Error error("WideCharToMultiByte: invalid argument", Error(),
                           ErrorCode::kInvalidArgument);
  return error;
}

const Error& errERROR_IO_PENDING() {
  static const Error error("WideCharToMultiByte: operation pending", Error(), ErrorCode::kOther);
  return error;
}

Error errnoErr(uint32_t code) {
  switch (code) {
    // The conversion failed even with code 0, so this must still yield an error.
    case 0:
      return errERROR_EINVAL();
    case errnoERROR_IO_PENDING:
      return errERROR_IO_PENDING();
    default:
      return SystemError("WideCharToMultiByte", "", code);
  }
}

}  // namespace kvln
