// Outside text made safe to show in an error message: the ASCII-quoted form
// of raw bytes (such as the start of a downloaded file), escaped control
// characters, addresses without their passwords.
#ifndef KVLN_BASE_QUOTE_H_
#define KVLN_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace kvln {

// Double-quoted, printable ASCII only: valid UTF-8 characters outside ASCII as
// \uXXXX or \UXXXXXXXX, other bytes and controls as \xHH or the named escapes
// \a \b \f \n \r \t \v, and '"' and '\' behind a backslash.
std::string AsciiQuote(std::string_view bytes);

// `text` with every control character escaped, so that outside text in a
// message can neither drive a terminal, cut a message box short nor reorder
// what is shown around it: C0 controls and DEL as "\\x" and two lower-case
// hexadecimal digits, C1 controls (U+0080-U+009F) and the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) as "\\u"
// and four, a byte that is not part of valid UTF-8 as "\\x" and two.
// Everything else is kept as it is.
std::string EscapeControlBytes(std::string_view text);

// `url` as a message may show it: a password in its user information
// ("http://user:s3cret@host/") replaced by "xxxxx". An address without one,
// or without a scheme (a proxy's "user:pw@host:3128"), is kept otherwise as
// it is.
std::string UrlWithoutPassword(std::string_view url);

// `text` with the password of every address in it ("scheme://user:password@")
// replaced by "xxxxx"; an address ends at a blank or a quote too. Every log
// line goes through it.
std::string WithoutPasswords(std::string_view text);

}  // namespace kvln

#endif  // KVLN_BASE_QUOTE_H_
