// Reading a zip entry whole, for tests of the zip reader and of what is built
// on it.
#ifndef KVLN_BASE_TESTING_ZIP_ENTRY_READER_H_
#define KVLN_BASE_TESTING_ZIP_ENTRY_READER_H_

#include <cstddef>
#include <string>

#include "libs/base/error.h"
#include "libs/base/zip_reader.h"

namespace kvln::testing {

// Reads the whole of `entry` through a buffer of `capacity` bytes, checking
// that no Read writes past it and that the end stays the end. Errors: the
// reader's own, or "test: ..." for a broken promise of Read.
Result<std::string> ReadAll(const zip::Reader& reader, const zip::Entry& entry, size_t capacity);

}  // namespace kvln::testing

#endif  // KVLN_BASE_TESTING_ZIP_ENTRY_READER_H_
