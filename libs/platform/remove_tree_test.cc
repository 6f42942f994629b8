#include <gtest/gtest.h>

#include "libs/platform/fs.h"
#include "libs/base/path.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::fs {
namespace {

using kvln::testing::Exists;
using kvln::testing::TempDir;
using kvln::testing::WriteFileOrDie;

TEST(RemoveTreeTest, RemovesNestedTreeWithReadOnlyEntries) {
  TempDir tmp;
  const std::string root = JoinPath({tmp.path(), "app"});
  WriteFileOrDie(JoinPath({root, "a", "b", "deep.txt"}), "x");
  WriteFileOrDie(JoinPath({root, "readonly.dll"}), "y");
  WriteFileOrDie(JoinPath({root, "locked", "inner.txt"}), "z");
  ASSERT_TRUE(Chmod(JoinPath({root, "readonly.dll"}), 0444).ok());
  ASSERT_TRUE(Chmod(JoinPath({root, "a", "b", "deep.txt"}), 0444).ok());
  ASSERT_TRUE(Chmod(JoinPath({root, "locked"}), 0555).ok());

  Error err = RemoveTree(root);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(tmp.path()));
}

TEST(RemoveTreeTest, MissingAndEmptyPathsAreNoError) {
  TempDir tmp;
  EXPECT_TRUE(RemoveTree("").ok());
  EXPECT_TRUE(RemoveTree(JoinPath({tmp.path(), "missing"})).ok());
  EXPECT_TRUE(RemoveTree(JoinPath({tmp.path(), "missing", "deeper"})).ok());
}

TEST(RemoveTreeTest, RefusesLastElementDot) {
  TempDir tmp;
  WriteFileOrDie(JoinPath({tmp.path(), "keep.txt"}), "k");
  for (const std::string& path :
       {std::string("."), tmp.path() + "/.", tmp.path() + "/./", tmp.path() + "\\."}) {
#ifndef _WIN32
    if (path.find('\\') != std::string::npos) continue;  // a plain name here
#endif
    Error err = RemoveTree(path);
    EXPECT_EQ(err.code(), ErrorCode::kInvalidArgument) << path;
  }
  EXPECT_TRUE(Exists(JoinPath({tmp.path(), "keep.txt"})));
  // A name that merely ends in a dot is an ordinary name.
  WriteFileOrDie(JoinPath({tmp.path(), "x.", "f"}), "");
  WriteFileOrDie(JoinPath({tmp.path(), "..x", "f"}), "");
#ifndef _WIN32  // Windows drops trailing dots from names
  EXPECT_TRUE(RemoveTree(JoinPath({tmp.path(), "x."})).ok());
  EXPECT_FALSE(Exists(JoinPath({tmp.path(), "x."})));
#endif
  EXPECT_TRUE(RemoveTree(JoinPath({tmp.path(), "..x"})).ok());
}

TEST(RemoveTreeTest, RemovesPathsLongerThan260) {
  TempDir tmp;
  std::string deep = JoinPath({tmp.path(), "top"});
  for (int i = 0; i < 6; ++i) deep = JoinPath({deep, std::string(50, 'k' + i)});
  ASSERT_GT(deep.size(), 260u);
  ASSERT_TRUE(MakeDirAll(deep, 0755).ok());
  {
    Result<File> f = CreateTruncate(JoinPath({deep, "file.txt"}), 0444);
    ASSERT_TRUE(f.ok()) << f.error().message();
  }
  Error err = RemoveTree(JoinPath({tmp.path(), "top"}));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(JoinPath({tmp.path(), "top"})));
}

TEST(RemoveTreeTest, DoesNotFollowLinks) {
  TempDir tmp;
  const std::string outside = JoinPath({tmp.path(), "outside"});
  WriteFileOrDie(JoinPath({outside, "precious.txt"}), "keep me");
  const std::string root = JoinPath({tmp.path(), "app"});
  ASSERT_TRUE(MakeDir(root, 0755).ok());
  Error link = Symlink(outside, JoinPath({root, "link"}));
  if (link) GTEST_SKIP() << "symbolic links unavailable here: " << link.message();
  Error err = RemoveTree(root);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(root));
  EXPECT_EQ(ReadFile(JoinPath({outside, "precious.txt"})).value(), "keep me");
}

#ifdef _WIN32
// A file held open without delete sharing (as by a running browser) cannot go;
// the removal goes on with its siblings and reports that first failure.
TEST(RemoveTreeTest, GoesOnAfterFailureAndReturnsFirst) {
  TempDir tmp;
  const std::string root = JoinPath({tmp.path(), "app"});
  WriteFileOrDie(JoinPath({root, "a.txt"}), "a");
  WriteFileOrDie(JoinPath({root, "busy.exe"}), "b");
  WriteFileOrDie(JoinPath({root, "z", "c.txt"}), "c");
  Result<File> busy = OpenForRead(JoinPath({root, "busy.exe"}));
  ASSERT_TRUE(busy.ok());

  Error err = RemoveTree(root);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("busy.exe"), std::string::npos) << err.message();
  EXPECT_FALSE(Exists(JoinPath({root, "a.txt"})));
  EXPECT_FALSE(Exists(JoinPath({root, "z"})));
  EXPECT_TRUE(Exists(JoinPath({root, "busy.exe"})));
}
#endif

}  // namespace
}  // namespace kvln::fs
