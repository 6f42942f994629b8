// Deep trees: unpacking and removing must end with success or a clear
// error, never with a crash, however deep the folders nest.
#include <gtest/gtest.h>

#include <string>

#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"
#include "libs/util/zip.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kvln {
namespace {

// Wine looks every path up element by element on the host, so a walk of a
// deep tree costs far more than its depth there (300 levels take 3 s, 1,500
// more than 200 s). The walks keep their own stacks whatever the depth, so a
// tree past the 260-character limit proves the same code under Wine.
int TestDepth() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) return 300;
#endif
  return 10000;
}

TEST(UnzipDepthTest, TenThousandNestedFolders) {
  const int kDepth = TestDepth();
  std::string name;
  for (int i = 0; i < kDepth; ++i) name += "d/";
  testing::ZipBuilder builder;
  builder.Add({.name = name + "f", .content = "deep"});
  const std::string archive = builder.Finish();

  testing::TempDir tmp;
  const std::string dest = JoinPath({tmp.path(), "app"});
  const Error err = UnzipFromBytes(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(),
                                   dest, nullptr);
  // Windows takes 20,000 characters in an extended-length path; POSIX (and
  // so Wine) stops at its own path length: then a clear error naming the
  // folder.
  if (err.ok()) {
    std::string file = dest;
    for (int i = 0; i < kDepth; ++i) file = JoinPath({file, "d"});
    EXPECT_EQ(testing::ReadFileOrMissing(JoinPath({file, "f"})), "deep");
  } else {
    EXPECT_EQ(err.message().rfind("failed to mkdir: " + dest, 0), 0u) << err.message();
  }
  // Whatever was made goes again, without the walk running out of stack.
  const Error removed = fs::RemoveTree(dest);
  EXPECT_TRUE(removed.ok()) << removed.message();
  EXPECT_FALSE(fs::Lstat(dest).ok());
}

}  // namespace
}  // namespace kvln
