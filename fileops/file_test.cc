/*
 * Both tests build a small tree in a temporary folder and check the answers against the real file
 * system, failures included.
 */
#include "fileops/file.h"

#include <gtest/gtest.h>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::fileops {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

TEST(FileTest, IsDirExist) {
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("folder/file"), "x");
  EXPECT_TRUE(IsDirExist(tmp.Sub("folder")));
  EXPECT_FALSE(IsDirExist(tmp.Sub("folder/file")));
  EXPECT_FALSE(IsDirExist(tmp.Sub("missing")));
  // A path that runs through a regular file must count as no folder, not as an error.
  EXPECT_FALSE(IsDirExist(tmp.Sub("folder/file/below")));
  // The link's target is relative, so it resolves beside the link; where no link can be made, this
  // check is skipped.
  if (!testing::RunningUnderWine() && fs::Symlink("folder", tmp.Sub("link")).ok()) {
    EXPECT_TRUE(IsDirExist(tmp.Sub("link"))) << "links are followed";
  }
}

TEST(FileTest, EnsureDir) {
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("file"), "x");
  EXPECT_TRUE(EnsureDir(tmp.path()).ok());
  Error err = EnsureDir(tmp.Sub("a/b/c"));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(IsDirExist(tmp.Sub("a/b/c")));
  err = EnsureDir(tmp.Sub("file"));
  EXPECT_EQ(err.code(), ErrorCode::kNotDirectory) << err.message();
  // The failed call must leave the file in the way untouched.
  EXPECT_EQ(testing::ReadFileOrMissing(tmp.Sub("file")), "x");
}

}  // namespace
}  // namespace kvln::fileops
