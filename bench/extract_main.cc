// Benchmark driver: extracts one zip archive into a folder the way the
// installer does (whole archive mapped into memory, then UnzipFromBytes), so
// that bench/extract can time it against other extraction tools.
//
// Usage: extract_bench ARCHIVE.zip DEST_DIR
// Prints nothing on success; on failure prints the error and exits with 1.

#include <cstdio>
#include <string>

#include "libs/platform/fs.h"
#include "libs/base/error.h"
#include "libs/util/zip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE.zip DEST_DIR\n", argc > 0 ? argv[0] : "extract_bench");
    return 2;
  }
  const std::string archive = argv[1];
  const std::string dest = argv[2];

  kvln::Result<kvln::fs::MappedFile> mapped = kvln::fs::MappedFile::Open(archive);
  if (!mapped.ok()) {
    std::fprintf(stderr, "extract_bench: %s\n", mapped.error().message().c_str());
    return 1;
  }

  const kvln::Error err = kvln::UnzipFromBytes(mapped->data(), mapped->size(), dest, nullptr);
  if (!err.ok()) {
    std::fprintf(stderr, "extract_bench: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
