// Conversion of UTF-16 text into a Windows code page.
//
// On Windows this is the system's own WideCharToMultiByte, looked up in
// kernel32.dll on first use. The native build has no code pages of its own, so
// it stands in with Windows-1252 (the ANSI code page of Western European
// Windows) for the ANSI code pages and the same calling contract.
//
// Thread safety: any thread may call these functions; the first call resolves
// the system function once for the process.
#ifndef KVLN_PLATFORM_CODEPAGE_H_
#define KVLN_PLATFORM_CODEPAGE_H_

#include <cstdint>
#include <string_view>

#include "libs/base/error.h"

namespace kvln {

// Converts `nwchar` UTF-16 units at `wchar` (-1: up to and including the first
// zero unit) into code page `codePage` (a Windows code page identifier) with
// `dwFlags`, without a default character of the caller's. With `nstr` 0 only
// the size the output needs is returned; else up to `nstr` bytes are written
// to `str`. Returns the count (non-zero), or the error of a failed conversion
// (an empty input, a buffer too small, an unknown code page; on Windows made
// by errnoErr from the thread's last error code). Characters the code page
// lacks are no error: Windows puts a best-fit or the default character, the
// native build "?".
Result<int32_t> WideCharToMultiByte(uint32_t codePage, uint32_t dwFlags, const char16_t* wchar,
                                    int32_t nwchar, char* str, int32_t nstr);

// True when every character of `text` has a byte form of its own in code page
// `codePage`, so that converting it puts no best-fit or default character in
// its place. An empty text fits. Errors: those of a failed conversion, as
// above.
Result<bool> FitsCodePage(uint32_t codePage, std::u16string_view text);

// The error for system error code `code` of a failed conversion: code 0 gives
// errERROR_EINVAL(), code 997 (ERROR_IO_PENDING) errERROR_IO_PENDING(), any
// other code a system error naming WideCharToMultiByte.
Error errnoErr(uint32_t code);

// Shared error values: a failure without a system code (invalid argument),
// and an operation still pending.
const Error& errERROR_EINVAL();
const Error& errERROR_IO_PENDING();

// The system error code of a pending operation (Windows' ERROR_IO_PENDING).
inline constexpr uint32_t errnoERROR_IO_PENDING = 997;

}  // namespace kvln

#endif  // KVLN_PLATFORM_CODEPAGE_H_
