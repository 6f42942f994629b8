// Deep trees: unpacking and removing must end with success or a clear
// error, never with a crash, however deep the folders nest.
#include <gtest/gtest.h>

#include <string>

#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"
#include "libs/util/zip.h"

namespace kvln {
namespace {

TEST(UnzipDepthTest, TenThousandNestedFolders) {
  constexpr int kDepth = 10000;
  std::string name;
  for (int i = 0; i < kDepth; ++i) name += "d/";
  testing::ZipBuilder builder;
  builder.Add({.name = name + "f", .content = "deep"});
  const std::string archive = builder.Finish();

  testing::TempDir tmp;
  const std::string dest = JoinPath({tmp.path(), "app"});
  const Error err = UnzipFromBytes(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(),
                                   dest, nullptr);
#ifdef _WIN32
  // 20,000 characters fit in an extended-length path.
  ASSERT_TRUE(err.ok()) << err.message();
  std::string file = dest;
  for (int i = 0; i < kDepth; ++i) file = JoinPath({file, "d"});
  EXPECT_EQ(testing::ReadFileOrMissing(JoinPath({file, "f"})), "deep");
#else
  // Beyond the system's path length: a clear error naming the folder.
  if (!err.ok()) {
    EXPECT_EQ(err.message().rfind("failed to mkdir: " + dest, 0), 0u) << err.message();
  }
#endif
  // Whatever was made goes again, without the walk running out of stack.
  const Error removed = fs::RemoveTree(dest);
  EXPECT_TRUE(removed.ok()) << removed.message();
  EXPECT_FALSE(fs::Lstat(dest).ok());
}

}  // namespace
}  // namespace kvln
