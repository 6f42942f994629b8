// An upgrade that fetches only what changed: which previous files are
// reused, which ranges are asked for, and whole runs against the loopback
// test server (cmake/with-test-server) however it answers ranges.
#include "cmds/installer/ranged_download.h"

#include <gtest/gtest.h>

#include <regex>

#include "cmds/installer/installer.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
#include "libs/platform/http.h"
#include "libs/platform/testing/fake_toolkit.h"
#include "libs/platform/testing/host_link.h"
#include "libs/platform/testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "libs/platform/win32_text.h"
#endif

namespace kvln::installer {
namespace {

using testing::ListTree;
using testing::Noise;
using testing::TempDir;
using testing::WriteFileOrDie;

zip::Entry FileEntry(std::string_view name, const std::string& content) {
  zip::Entry entry;
  entry.name = name;
  entry.uncompressed_size = content.size();
  entry.crc32 = testing::Crc32(content);
  return entry;
}

// Only a regular file of the same size and CRC-32, reached through no link
// and lying below the previous installation, is reused.
TEST(RangedDownloadTest, ReusesOnlyWhatIsTrulyTheSame) {
  TempDir tmp;
  const std::string root = JoinPath({tmp.path(), "previous"});
  const std::string outside = JoinPath({tmp.path(), "outside"});
  const std::string same = "the same bytes";
  WriteFileOrDie(JoinPath({root, "same.txt"}), same);
  WriteFileOrDie(JoinPath({root, "Twice.txt"}), same);
  WriteFileOrDie(JoinPath({root, "other-crc.txt"}), "the SAME bytes");
  WriteFileOrDie(JoinPath({root, "other-size.txt"}), same + "!");
  ASSERT_FALSE(fs::MakeDirAll(JoinPath({root, "folder.txt"}), 0755));
  WriteFileOrDie(JoinPath({outside, "same.txt"}), same);
  WriteFileOrDie(JoinPath({tmp.path(), "escape.txt"}), same);
  const bool links =
      !testing::MakeHostLink(JoinPath({outside, "same.txt"}), JoinPath({root, "linked.txt"})) &&
      !testing::MakeHostLink(outside, JoinPath({root, "linked-folder"}));

  struct Case {
    std::string name;
    bool reused;
  };
  std::vector<Case> cases = {
      {"same.txt", true},
      {"other-crc.txt", false},
      {"other-size.txt", false},
      {"folder.txt", false},
      {"missing.txt", false},
      {"../escape.txt", false},
      // One name twice in the archive, letter case aside: both unpacked.
      {"Twice.txt", false},
      {"twice.TXT", false},
  };
  if (links) {
    cases.push_back({"linked.txt", false});
    cases.push_back({"linked-folder/same.txt", false});
  }
  std::vector<zip::Entry> entries;
  for (const Case& c : cases) entries.push_back(FileEntry(c.name, same));
  // A folder entry is never a file to reuse.
  zip::Entry folder = FileEntry("folder/", "");
  entries.push_back(folder);

  const std::vector<bool> reusable = FindReusable(fs::FinalPath(root).value(), entries).value();
  ASSERT_EQ(reusable.size(), entries.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reusable[i], cases[i].reused) << cases[i].name;
  }
  EXPECT_FALSE(reusable.back());
  if (links) {
    (void)testing::RemoveHostLink(JoinPath({root, "linked.txt"}));
    (void)testing::RemoveHostLink(JoinPath({root, "linked-folder"}));
  }
}

// The reading stops, with nothing, once the files not reused take more than
// the bytes allowed: the largest files are read first.
TEST(RangedDownloadTest, StopsOnceTooMuchChanged) {
  TempDir tmp;
  const std::vector<std::string> contents = {"small same", "big one, changed", "small other"};
  WriteFileOrDie(JoinPath({tmp.path(), "a"}), contents[0]);
  WriteFileOrDie(JoinPath({tmp.path(), "b"}), "big one, CHANGED");
  WriteFileOrDie(JoinPath({tmp.path(), "c"}), "small OTHER");
  const std::vector<zip::Entry> entries = {FileEntry("a", contents[0]), FileEntry("b", contents[1]),
                                           FileEntry("c", contents[2])};
  const std::string root = fs::FinalPath(tmp.path()).value();
  const std::vector<uint64_t> bytes = {10, 1000, 10};
  EXPECT_FALSE(FindReusable(root, entries, bytes, 999).has_value());
  EXPECT_EQ(FindReusable(root, entries, bytes, 1010).value(),
            (std::vector<bool>{true, false, false}));
}

#ifdef _WIN32
// A file another program holds without sharing reads is not reused.
TEST(RangedDownloadTest, AFileHeldOpenIsNotReused) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "held.txt"});
  WriteFileOrDie(path, "held");
  HANDLE held = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::vector<bool> reusable =
      FindReusable(fs::FinalPath(tmp.path()).value(), {FileEntry("held.txt", "held")}).value();
  CloseHandle(held);
  EXPECT_FALSE(reusable[0]);
}
#endif

zip::Entry At(uint64_t offset) {
  zip::Entry entry;
  entry.name = "f";
  entry.local_header_offset = offset;
  return entry;
}

// Each entry to fetch spans from its local header to the next record;
// ranges closer than the gap join; what came with the tail is not asked.
TEST(RangedDownloadTest, PlansRangesUpToTheNextRecord) {
  constexpr uint64_t kGap = kMergeGap;
  // Entries given out of offset order, as a central directory may list them.
  const std::vector<zip::Entry> entries = {At(0), At(3 * kGap), At(1000), At(3 * kGap + 500),
                                           At(6 * kGap)};
  const uint64_t directory = 8 * kGap;
  struct Case {
    const char* name;
    std::vector<bool> fetch;
    uint64_t held_from;
    std::vector<ByteSpan> spans;
  };
  const Case cases[] = {
      {"one entry", {true, false, false, false, false}, directory, {{0, 999}}},
      {"the last before the directory", {false, false, false, false, true}, directory,
       {{6 * kGap, directory - 1}}},
      {"a gap under the limit joins", {true, false, false, true, false}, directory,
       {{0, 999}, {3 * kGap + 500, 6 * kGap - 1}}},
      {"neighbours join", {false, true, false, true, false}, directory,
       {{3 * kGap, 6 * kGap - 1}}},
      {"close enough", {true, false, true, false, false}, directory, {{0, 3 * kGap - 1}}},
      {"the tail holds the rest", {false, false, false, true, true}, 5 * kGap,
       {{3 * kGap + 500, 5 * kGap - 1}}},
      {"nothing", {false, false, false, false, false}, directory, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanRanges(entries, c.fetch, directory, c.held_from), c.spans) << c.name;
  }
}

// Whole runs: a previous installation of v1, then v2 from the server.
class RangedUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = GetEnv("KVLN_TEST_HTTP");
    files_ = GetEnv("KVLN_TEST_FILES");
    if (server_.empty() || files_.empty()) GTEST_SKIP() << "run through cmake/with-test-server";
  }

  // A package whose `changed` big files (and one locale) differ from v1's.
  static std::string Package(const std::vector<int>& changed) {
    testing::ZipBuilder builder = PackageBuilder();
    const auto is_changed = [&](int n) {
      return std::find(changed.begin(), changed.end(), n) != changed.end();
    };
    for (const char* locale : {"de", "en", "fr", "it", "ja", "pl"}) {
      std::string content = std::string("strings of ") + locale;
      if (!changed.empty() && std::string(locale) == "fr") content = "chaînes de fr";
      builder.Add({.name = std::string("locales/") + locale + ".pak", .content = content});
    }
    builder.Add({.name = "res/", .method = testing::kStored, .external_attributes = testing::kUnixDir});
    for (int n = 0; n < 10; ++n) {
      // Incompressible: each file keeps its 100 KiB in the archive.
      std::string content = Noise(100 << 10, static_cast<uint32_t>(n + 1));
      if (is_changed(n)) content = Noise((100 << 10) + n, static_cast<uint32_t>(n + 100));
      builder.Add({.name = "res/big-" + std::to_string(n) + ".bin", .content = content});
    }
    return builder.Finish();
  }

  Error Install(Session& session, const std::string& target, const std::string& url,
                const std::string& path = "") {
    OpenDialogs dialogs;
    return runMain(session.env, {url, TestExtensionUpdateUrl(), path, target}, dialogs);
  }

  std::string Serve(const std::string& name, const std::string& content) {
    WriteFileOrDie(JoinPath({files_, name}), content);
    return "http://" + server_ + "/files/" + name;
  }

  std::vector<std::string> ServerLog(const std::string& key) {
    Result<http::Response> response = http::Get("http://" + server_ + "/resume-log?key=" + key);
    EXPECT_TRUE(response.ok());
    std::string text(4096, '\0');
    size_t used = 0;
    for (;;) {
      Result<size_t> n =
          response->Read(reinterpret_cast<uint8_t*>(text.data()) + used, text.size() - used);
      if (!n.ok() || *n == 0) break;
      used += *n;
      if (used == text.size()) text.resize(text.size() * 2);
    }
    text.resize(used);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  TempDir tmp_;
  std::string server_;
  std::string files_;
};

TEST_F(RangedUpgradeTest, EndsWithTheTreeOfAWholeInstall) {
  const std::string v1 = Package({});
  const std::string v2 = Package({3, 4});
  const std::string more_than_half = Package({0, 1, 2, 3, 4, 5});
  const std::string v1_file = JoinPath({tmp_.path(), "v1.zip"});
  WriteFileOrDie(v1_file, v1);
  const std::string v2_url = Serve("v2.zip", v2);
  Serve("more.zip", more_than_half);

  // The package's tree as installed; the host manifest names the install
  // folder, which differs between runs.
  const auto tree_of = [](const std::string& target) {
    std::vector<std::string> tree = ListTree(target, true);
    std::erase_if(tree, [](const std::string& line) {
      return line.rfind(std::string("extensions/") + kHostManifestFile + "=", 0) == 0;
    });
    return tree;
  };
  // The tree a whole install of each package gives.
  const auto whole_tree = [&](const std::string& url, const std::string& name) {
    TempDir home;
    Session session(home);
    const std::string target = JoinPath({home.path(), name});
    EXPECT_FALSE(Install(session, target, url));
    return tree_of(target);
  };
  const std::vector<std::string> v2_tree = whole_tree(v2_url, "whole-v2");
  const std::vector<std::string> more_tree =
      whole_tree("http://" + server_ + "/files/more.zip", "whole-more");

  const std::string tail = "range=bytes=-65536 if-range=- status=206";
  const std::string range = R"(range=bytes=\d+-\d+ if-range="v1" status=206)";
  const std::string whole = "range=- if-range=- status=200";
  struct Case {
    const char* name;
    std::string package;  // "v2.zip" or "more.zip"
    std::string query;
    std::vector<std::string> requests;  // patterns of the server's log lines
  };
  const std::vector<Case> cases = {
      // The changed locale, and the two neighbouring big files in one.
      {"ranges with an ETag", "v2.zip", "", {tail, range, range}},
      {"ranges with Last-Modified only", "v2.zip", "validator=modified",
       {tail, R"(range=bytes=\d+-\d+ if-range=Wed, 01 Jan 2025 00:00:00 GMT status=206)",
        R"(range=bytes=\d+-\d+ if-range=Wed, 01 Jan 2025 00:00:00 GMT status=206)"}},
      {"no validator", "v2.zip", "validator=none", {tail, whole}},
      {"ranges ignored", "v2.zip", "ignore_range=1", {"range=bytes=-65536 if-range=- status=200"}},
      // Each answer is another version: the first range is answered whole.
      {"the file replaced after the tail", "v2.zip", "etag_changes=1",
       {tail, R"(range=bytes=\d+-\d+ if-range="v1" status=200)"}},
      // The tail breaks after 30000 bytes, twice, and goes on from there.
      {"a break within a range", "v2.zip", "cut=30000&cuts=2", {tail, range, range, range, range}},
      {"more than half changed", "more.zip", "", {tail, whole}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Session session(home);
    const std::string target = JoinPath({home.path(), "browser"});
    ASSERT_FALSE(Install(session, target, "", v1_file));
    std::string key = std::string("upgrade-") + c.name;
    std::replace(key.begin(), key.end(), ' ', '-');
    const std::string url =
        "http://" + server_ + "/files/" + c.package + "?key=" + key + "&" + c.query;
    const Error err = Install(session, target, url);
    ASSERT_FALSE(err) << err.message();
    const bool more = c.package == "more.zip";
    const std::vector<std::string> tree = tree_of(target);
    const std::vector<std::string>& expected = more ? more_tree : v2_tree;
    EXPECT_EQ(tree.size(), expected.size());
    for (size_t i = 0; i < std::min(tree.size(), expected.size()); ++i) {
      EXPECT_TRUE(tree[i] == expected[i]) << "the upgrade's " << tree[i].substr(0, 200)
                                          << "\nis a whole install's " << expected[i].substr(0, 200);
    }
    if (c.requests.size() == 3 && c.requests[1] == range) {
      // The download's figures say how many files are reused: all but the
      // three changed and the host manifest, which the previous run wrote.
      const std::vector<std::string>& shown = session.toolkit.log();
      EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& line) {
        return line.rfind("detail#", 0) == 0 &&
               line.find(", reusing 15 of 19 files\"") != std::string::npos;
      })) << ::testing::PrintToString(shown);
    }
    const std::vector<std::string> logged = ServerLog(key);
    ASSERT_EQ(logged.size(), c.requests.size()) << ::testing::PrintToString(logged);
    for (size_t i = 0; i < logged.size(); ++i) {
      EXPECT_TRUE(std::regex_match(logged[i], std::regex(c.requests[i])))
          << logged[i] << " is not " << c.requests[i];
    }
  }
}

// A damaged or hostile archive is refused as a whole install refuses it,
// whatever the tail alone shows.
TEST_F(RangedUpgradeTest, RefusesWhatAWholeInstallRefuses) {
  const std::string v1_file = JoinPath({tmp_.path(), "v1.zip"});
  WriteFileOrDie(v1_file, Package({}));
  testing::ZipBuilder builder = PackageBuilder();
  for (int n = 0; n < 4; ++n) {
    builder.Add({.name = "res/big-" + std::to_string(n) + ".bin",
                 .content = Noise(100 << 10, static_cast<uint32_t>(n + 1))});
  }
  const std::string good = builder.Finish();
  const testing::ZipLayout layout = builder.layout();
  struct Case {
    const char* name;
    std::string package;
  };
  std::vector<Case> cases;
  // The central directory said to begin past the archive's end.
  cases.push_back({"directory out of bounds", good});
  testing::PutLe32(cases.back().package, layout.end_offset + 16, 0x7ffffff0);
  // An entry's data said to reach into the next entry's records.
  cases.push_back({"overlapping entries", good});
  testing::PutLe32(cases.back().package, layout.central_header_offsets[4] + 20, 150 << 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = Serve("damaged.zip", c.package);
    // A whole install's refusal, into an empty folder.
    TempDir fresh;
    Session fresh_session(fresh);
    const Error whole = Install(fresh_session, JoinPath({fresh.path(), "browser"}), url);
    ASSERT_TRUE(whole);
    // The upgrade's, by ranges.
    TempDir home;
    Session session(home);
    const std::string target = JoinPath({home.path(), "browser"});
    ASSERT_FALSE(Install(session, target, "", v1_file));
    const std::vector<std::string> before = ListTree(target, true);
    const Error upgrade = Install(session, target, url + "?key=damaged-" + std::to_string(&c - &cases[0]));
    EXPECT_EQ(upgrade.message(), whole.message());
    EXPECT_TRUE(ListTree(target, true) == before) << "the previous installation changed";
  }
}

// A volume too small for the new tree fails the upgrade after the tail,
// before any entry is fetched, and leaves the installation as it was.
TEST_F(RangedUpgradeTest, TheRoomIsCheckedBeforeAnyEntryIsFetched) {
  const std::string v1_file = JoinPath({tmp_.path(), "v1.zip"});
  WriteFileOrDie(v1_file, Package({}));
  const std::string url = Serve("v2.zip", Package({3, 4})) + "?key=upgrade-no-room";
  TempDir home;
  Session session(home);
  const std::string target = JoinPath({home.path(), "browser"});
  ASSERT_FALSE(Install(session, target, "", v1_file));
  const std::vector<std::string> before = ListTree(target, true);
  session.env.free_space = [](const std::string&) { return Result<uint64_t>(uint64_t{4096}); };
  const Error err = Install(session, target, url);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("free"), std::string::npos) << err.message();
  EXPECT_EQ(ServerLog("upgrade-no-room"),
            std::vector<std::string>{"range=bytes=-65536 if-range=- status=206"});
  EXPECT_TRUE(ListTree(target, true) == before);
}

}  // namespace
}  // namespace kvln::installer
