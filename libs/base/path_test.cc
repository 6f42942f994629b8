#include "libs/base/path.h"

#include <gtest/gtest.h>

namespace kvln {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

TEST(WinPathTest, Clean) {
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"a", "a"},
      {"a/b\\c", "a\\b\\c"},
      {"a//\\/b", "a\\b"},
      {"a\\.\\b\\.", "a\\b"},
      {"a\\b\\..\\c", "a\\c"},
      {"a\\..", "."},
      {"a\\..\\..", ".."},
      {"..\\a", "..\\a"},
      {"..\\..\\a\\..\\b", "..\\..\\b"},
      {"a\\b\\", "a\\b"},
      {"\\", "\\"},
      {"/", "\\"},
      {"\\..\\a", "\\a"},
      {"\\a\\..\\..", "\\"},
      {"C:", "C:."},
      {"C:x", "C:x"},
      {"C:x\\..\\..", "C:.."},
      {"c:\\", "c:\\"},
      {"C:/", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:\\a\\..\\..\\b\\", "C:\\b"},
      {"C://a//b", "C:\\a\\b"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/", "\\\\host\\share\\"},
      {"\\\\host\\share\\..\\x", "\\\\host\\share\\x"},
      {"\\\\host\\share\\a\\.\\b", "\\\\host\\share\\a\\b"},
      {"\\\\host", "\\host"},  // no share: no UNC volume
      {"\\\\\\x", "\\x"},      // three separators: no host
      {"1:\\x", "1:\\x"},      // not a drive letter: a plain element
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(winpath::Clean(c.in), c.want) << "Clean(" << c.in << ")";
  }
}

TEST(WinPathTest, Join) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    const char* want;
  };
  const Case cases[] = {
      {{"a", "b"}, "a\\b"},
      {{"a\\", "b"}, "a\\b"},
      {{"a\\", "\\\\b"}, "a\\b"},
      {{"a", "\\b"}, "a\\b"},
      {{"a", "/etc/x"}, "a\\etc\\x"},
      {{"a", "", "b"}, "a\\b"},
      {{"", ""}, ""},
      {{"", "b"}, "b"},
      {{"C:", "x"}, "C:x"},
      {{"C:", "\\x"}, "C:\\x"},
      {{"C:\\", "x"}, "C:\\x"},
      {{"C:\\app", "..\\x"}, "C:\\x"},
      {{"app", "../app2/x"}, "app2\\x"},
      {{"app", "a/../b"}, "app\\b"},
      {{"app", "C:\\x"}, "app\\C:\\x"},
      {{"\\", "\\\\host\\share"}, "\\host\\share"},  // never forms a UNC volume
      {{"\\\\host\\share", "x"}, "\\\\host\\share\\x"},
      {{"", "Programs", "kvln-ai-browser"}, "Programs\\kvln-ai-browser"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (std::string_view p : c.parts) label += "[" + std::string(p) + "]";
    EXPECT_EQ(winpath::Join(c.parts), c.want) << "Join" << label;
  }
}

TEST(WinPathTest, Parent) {
  const CleanCase cases[] = {
      {"a", "."},
      {"", "."},
      {"a\\b", "a"},
      {"a/b/", "a\\b"},
      {"a\\b\\c", "a\\b"},
      {"\\a", "\\"},
      {"\\", "\\"},
      {"C:\\", "C:\\"},
      {"C:\\a", "C:\\"},
      {"C:\\a\\b", "C:\\a"},
      {"C:x", "C:."},
      {"C:", "C:."},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\x", "\\\\host\\share\\"},
      {"..", "."},
      {"..\\a", ".."},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(winpath::Parent(c.in), c.want) << "Parent(" << c.in << ")";
  }
}

TEST(PosixPathTest, CleanJoinParent) {
  const CleanCase clean[] = {
      {"", "."},     {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"../../a", "../../a"},
      {"a/..", "."}, {"a\\b", "a\\b"},       {"//x", "/x"},   {"/", "/"},
  };
  for (const CleanCase& c : clean) {
    EXPECT_EQ(posixpath::Clean(c.in), c.want) << "Clean(" << c.in << ")";
  }
  EXPECT_EQ(posixpath::Join({"app", "../app2/x"}), "app2/x");
  EXPECT_EQ(posixpath::Join({"/dst/", "/etc/x"}), "/dst/etc/x");
  EXPECT_EQ(posixpath::Join({"", "x"}), "x");
  EXPECT_EQ(posixpath::Join({"", ""}), "");
  const CleanCase parent[] = {{"a", "."}, {"/a", "/"}, {"/", "/"}, {"a/b/c", "a/b"}};
  for (const CleanCase& c : parent) {
    EXPECT_EQ(posixpath::Parent(c.in), c.want) << "Parent(" << c.in << ")";
  }
}

TEST(PathTest, WindowsDeviceNames) {
  const char* devices[] = {
      "CON",         "con",           "nul.txt",      "a/NUL",     "a\\Aux.tar.gz", "com1",
      "LPT9.log",    "prn.",          "CON ",         "com1 .x/b", "dir/Lpt5/f",    "COM0",
      "lpt0.txt",    "NUL:",          "con:stream",   "CONIN$",    "conout$.log",   "a/CONOUT$ ",
      "COM\xC2\xB9", "lpt\xC2\xB2.x", "Com\xC2\xB3:",
  };
  const char* others[] = {"COM10",
                          "LPT",
                          "console",
                          "nul_x",
                          "a/con-b",
                          "",
                          "xcon",
                          "a.con",
                          "normal/path.txt",
                          "CONIN",
                          "CONIN$x",
                          "COM\xC2\xB4",
                          "COM\xC2\xB9\xC2\xB9",
                          " CON"};
  for (const char* name : devices) EXPECT_TRUE(NamesWindowsDevice(name)) << "[" << name << "]";
  for (const char* name : others) EXPECT_FALSE(NamesWindowsDevice(name)) << "[" << name << "]";
}

TEST(PathTest, ElementsWindowsTrims) {
  const char* trimmed[] = {"a.", "a ", ".. /.. /x", "dir./f", "a\\b /c", "...", "x/. "};
  const char* kept[] = {"f.txt", "./a/../b", "a/./b", "..", "dir/", " lead", "a.b/c d/e", ""};
  for (const char* name : trimmed) EXPECT_TRUE(HasElementWindowsTrims(name)) << "[" << name << "]";
  for (const char* name : kept) EXPECT_FALSE(HasElementWindowsTrims(name)) << "[" << name << "]";
}

TEST(PathTest, IsPathInside) {
  struct Case {
    std::string_view path;
    std::string_view folder;
    bool inside;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/bc", "/a/b", false},  // a prefix of the text, not of the path
      {"/a", "/a/b", false},
      {"/x", "/", true},  // a root ends in its separator
      {"/a", "", false},
      // The current folder: cleaned paths below it have no "./" to match.
      {"a/b", ".", true},
      {".", ".", true},
      {"..a", ".", true},
      {"..", ".", false},
      {"../a", ".", false},
      {"/a", ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPathInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace kvln
