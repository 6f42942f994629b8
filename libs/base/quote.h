// The ASCII-quoted form of a byte string, used to show raw bytes (such as the
// start of a downloaded file) in an error message.
#ifndef KVLN_BASE_QUOTE_H_
#define KVLN_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace kvln {

// Double-quoted, printable ASCII only: valid UTF-8 characters outside ASCII as
// \uXXXX or \UXXXXXXXX, other bytes and controls as \xHH or the named escapes
// \a \b \f \n \r \t \v, and '"' and '\' behind a backslash.
std::string AsciiQuote(std::string_view bytes);

}  // namespace kvln

#endif  // KVLN_BASE_QUOTE_H_
