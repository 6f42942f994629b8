#include <gtest/gtest.h>

#include <functional>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/remove_tree_internal.h"
#include "libs/platform/testing/host_link.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::fs {
namespace {

using kvln::testing::Exists;
using kvln::testing::TempDir;
using kvln::testing::ReadFileOrMissing;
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

// Links planted where a removal goes, as the host makes them (natively a
// symbolic link; under Wine a host link, which Wine shows as a plain folder):
// what they lead to stays whole. Natively a link goes as a link; under Wine
// the folder that leads outside is left in place and named in the error.
TEST(RemoveTreeTest, PlantedLinksLeadNowhere) {
  struct Case {
    std::string label;
    std::string link;    // below the scratch folder
    std::string remove;  // below the scratch folder
    std::string outside = "outside";  // below the scratch folder
  };
  // Six levels of 50 characters: paths past MAX_PATH characters.
  std::string deep;
  for (char c = 'k'; c < 'k' + 6; ++c) deep += std::string(50, c) + "/";
  const Case cases[] = {
      {"the tree itself is a link", "app", "app"},
      {"a link in the tree", "app/link", "app"},
      {"a link deep in the tree", "app/a/b/link", "app"},
      {"a link past MAX_PATH characters, to a folder as deep", "app/" + deep + "link", "app",
       "outside/" + deep + "end"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string outside = tmp.Sub(c.outside);
    WriteFileOrDie(JoinPath({outside, "precious.txt"}), "keep me");
    WriteFileOrDie(JoinPath({outside, "sub", "deeper.txt"}), "keep me too");
    const std::string link = tmp.Sub(c.link);
    ASSERT_TRUE(MakeDirAll(ParentPath(link), 0755).ok());
    if (c.link != c.remove) WriteFileOrDie(tmp.Sub("app/x.txt"), "ours");
    Error made = kvln::testing::MakeHostLink(outside, link);
    if (made) GTEST_SKIP() << "host links unavailable here: " << made.message();

    const Error err = RemoveTree(tmp.Sub(c.remove));
    EXPECT_EQ(ReadFile(JoinPath({outside, "precious.txt"})).value(), "keep me") << c.label;
    EXPECT_EQ(ReadFile(JoinPath({outside, "sub", "deeper.txt"})).value(), "keep me too")
        << c.label;
    if (kvln::testing::RunningUnderWine()) {
      ASSERT_FALSE(err.ok()) << c.label;
      EXPECT_NE(err.message().find(link), std::string::npos) << c.label << ": " << err.message();
      EXPECT_NE(err.message().find("left in place"), std::string::npos) << err.message();
      EXPECT_FALSE(Exists(tmp.Sub("app/x.txt"))) << c.label << ": the rest goes";
      (void)kvln::testing::RemoveHostLink(link);  // for the scratch folder
    } else {
      EXPECT_TRUE(err.ok()) << c.label << ": " << err.message();
      EXPECT_FALSE(Exists(tmp.Sub(c.remove))) << c.label;
    }
  }
}

// A folder swapped for a link between the listing of its parent and the
// descent into it (as a racing process could): the walk does not follow it.
TEST(RemoveTreeTest, FolderSwappedForALinkMidWalk) {
  TempDir tmp;
  const std::string outside = tmp.Sub("outside");
  for (int i = 0; i < 50; ++i) {
    WriteFileOrDie(JoinPath({outside, "file" + std::to_string(i)}), "keep me");
  }
  const std::string root = tmp.Sub("app");
  const std::string sub = JoinPath({root, "sub"});
  WriteFileOrDie(JoinPath({sub, "ours.txt"}), "ours");
  WriteFileOrDie(JoinPath({root, "z.txt"}), "ours");
  Error swapped;
  bool swap_done = false;
  const internal::BeforeEnter swap = [&](const std::string& folder) {
    if (folder != sub || swap_done) return;
    swap_done = true;
    swapped = Rename(sub, tmp.Sub("moved"));
    if (swapped.ok()) swapped = kvln::testing::MakeHostLink(outside, sub);
  };

  const Error err = internal::RemoveTreeWalk(root, swap);
  ASSERT_TRUE(swap_done);
  if (swapped) GTEST_SKIP() << "host links unavailable here: " << swapped.message();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(ReadFileOrMissing(JoinPath({outside, "file" + std::to_string(i)})), "keep me") << i;
  }
  EXPECT_FALSE(Exists(JoinPath({root, "z.txt"})));
  if (kvln::testing::RunningUnderWine()) {
    EXPECT_NE(err.message().find(sub), std::string::npos) << err.message();
    (void)kvln::testing::RemoveHostLink(sub);
  } else {
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_FALSE(Exists(root));
  }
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
