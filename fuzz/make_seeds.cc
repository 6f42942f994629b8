// Writes a small seed corpus for the zip fuzzers into the folder given as the
// first argument (which must exist): archives that reach the reader's stored,
// deflate, zip64, comment, descriptor and attribute paths, and the
// extraction's work ahead of a large entry.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/testing/zip_builder.h"

namespace {

using kvln::testing::Text;
using kvln::testing::ZipBuilder;
using kvln::testing::ZipFixtureEntry;

std::string Build(std::vector<ZipFixtureEntry> entries, std::string comment = "",
                  bool zip64_end = false) {
  ZipBuilder b;
  for (ZipFixtureEntry& e : entries) b.Add(std::move(e));
  if (!comment.empty()) b.SetComment(std::move(comment));
  if (zip64_end) b.ForceZip64End();
  return b.Finish();
}

bool Write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  using namespace kvln::testing;
  const std::vector<std::pair<const char*, std::string>> seeds = {
      {"empty.zip", Build({})},
      {"stored.zip", Build({{.name = "a.txt", .content = "hello, world\n", .method = kStored}})},
      {"deflated.zip", Build({{.name = "t.txt", .content = Text(3000)}})},
      {"zip64.zip",
       Build(
           {{.name = "big", .content = Text(2000), .zip64 = kZip64Full},
            {.name = "small", .content = "x", .method = kStored, .zip64 = kZip64LocalHeaderOffset}},
           "", true)},
      {"comment.zip",
       Build({{.name = "c", .content = "commented", .comment = "entry note"}}, "archive comment")},
      {"descriptors.zip",
       Build({{.name = "d1", .content = Text(500), .data_descriptor = true},
              {.name = "d2", .content = "stored", .method = kStored, .data_descriptor = true}})},
      {"tree.zip",
       Build({{.name = "app/", .method = kStored, .external_attributes = kUnixDir},
              {.name = "app/bin/", .method = kStored, .external_attributes = kUnixDir},
              {.name = "app/bin/run",
               .content = "#!/bin/sh\necho hi\n",
               .external_attributes = kUnixExecutable},
              {.name = "app/current",
               .content = "bin/run",
               .method = kStored,
               .external_attributes = kUnixSymlink},
              {.name = "app/README.TXT",
               .content = "dos attributes",
               .version_made_by = kMadeByDos,
               .external_attributes = 0x21},
              {.name = "app/caf\xc3\xa9.txt", .content = "utf-8 name", .flags = 1 << 11},
              {.name = "app/caf\x82.txt", .content = "code page 437 name"}})},
      // A large entry (decompressed ahead into a file of the extraction's
      // own) with small ones behind it; deflate keeps the seed small.
      {"ahead.zip",
       Build({{.name = "large.bin", .content = std::string(3u << 20, 'a')},
              {.name = "after/1", .content = Text(700)},
              {.name = "after/2", .content = "two", .method = kStored}})},
      // Other content before the zip data, as a module file or a stub has.
      {"leading.zip", std::string("JM\x01\x00", 4) + Build({{.name = "m", .content = "module"}})},
  };
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    if (!Write(path, bytes)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
