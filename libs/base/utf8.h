// UTF-8 checks shared by the readers and writers of outside text.
#ifndef KVLN_BASE_UTF8_H_
#define KVLN_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvln {

// Decodes one UTF-8 character at the start of `s`. Returns its length, or 0
// when the bytes there are not a valid sequence (overlong forms, surrogates,
// code points past U+10FFFF and sequences cut off at the end included) or `s`
// is empty.
size_t DecodeUtf8(std::string_view s, uint32_t* code_point);

// `s` with every byte that does not begin a valid sequence replaced by U+FFFD
// (one replacement per such byte).
std::string ToValidUtf8(std::string_view s);

// True when all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace kvln

#endif  // KVLN_BASE_UTF8_H_
