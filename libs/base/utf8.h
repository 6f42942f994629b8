// UTF-8 decoding, shared by the quoting of raw bytes, the text conversions
// above this layer and the readers and writers of outside text. Pure functions; any thread may call
// them.
#ifndef KVLN_BASE_UTF8_H_
#define KVLN_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvln {

// Whether a three-byte encoding of a UTF-16 surrogate (U+D800..U+DFFF) counts
// as a character: strict UTF-8 refuses it; the form that carries unpaired
// UTF-16 units through 8-bit text accepts it.
enum class Surrogates { kRefuse, kAccept };

// Decodes one UTF-8 character at the start of `s` (which must not be empty).
// Returns its length and stores the code point, or returns 0 when the bytes
// there are not a valid sequence (overlong forms, code points past U+10FFFF,
// sequences cut off at the end, and surrogates unless accepted).
size_t DecodeUtf8(std::string_view s, uint32_t* code_point,
                  Surrogates surrogates = Surrogates::kRefuse);

// `text` in UTF-16. Each byte that does not begin a valid sequence becomes
// U+FFFD; an encoded surrogate passes through as that unit. Zero bytes are
// kept as zero units.
std::u16string Utf16FromUtf8(std::string_view text);

// `s` with every byte that does not begin a valid (strict) sequence replaced
// by U+FFFD, one replacement per such byte.
std::string ToValidUtf8(std::string_view s);

// True when all of `s` is valid (strict) UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace kvln

#endif  // KVLN_BASE_UTF8_H_
