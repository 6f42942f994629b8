// Errors from the operating system, as error values whose text names the
// operation, its subject and the system's own reason, e.g.
// "open C:\x\y.zip: The system cannot find the file specified" or
// "open /x/y.zip: No such file or directory". A portable ErrorCode is attached.
#ifndef KVLN_PLATFORM_SYSTEM_ERROR_H_
#define KVLN_PLATFORM_SYSTEM_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace kvln {

// The calling thread's last system error code (errno, or GetLastError()).
uint32_t LastSystemError();

// The system's own text for `code` (strerror, or FormatMessageW less its
// trailing line break and final full stop).
std::string SystemErrorText(uint32_t code);

// The portable class of system error code `code`; kOther when it has none.
ErrorCode SystemErrorCode(uint32_t code);

// "<op> <subject>: <reason>" (or "<op>: <reason>" for an empty subject).
Error SystemError(std::string_view op, std::string_view subject, uint32_t code);

}  // namespace kvln

#endif  // KVLN_PLATFORM_SYSTEM_ERROR_H_
