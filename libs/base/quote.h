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

// `text` with every control byte (below 0x20, and 0x7F) written as "\\x"
// and two lower-case hexadecimal digits, so that outside text in a message
// can neither drive a terminal nor cut a message box short. Everything else
// is kept as it is.
std::string EscapeControlBytes(std::string_view text);

}  // namespace kvln

#endif  // KVLN_BASE_QUOTE_H_
