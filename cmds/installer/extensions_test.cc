// The extension phase against the loopback test server that
// cmake/with-test-server starts (its addresses arrive in KVLN_TEST_*).
#include "cmds/installer/extensions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmds/installer/run.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/base/sha256.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/base/xml_reader.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::Exists;
using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;
using testing::ZipBuilder;

// A folder that can't be read gives the same empty list as an empty one, so callers compare
// against the names they expect. The order is the one ReadDir gives, and the expected lists below
// depend on it.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
  if (entries.ok()) {
    for (const fs::DirEntry& e : *entries) names.push_back(e.name);
  }
  return names;
}

TEST(ArchiveUrlTest, FromCodebase) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/ai.crx", "https://h/ai.zip"},
      {"https://h/ai.CRX", "https://h/ai.CRX.zip"},
      {"https://h/ai.zip", "https://h/ai.zip.zip"},
      {"https://h/ai.crx?v=2", "https://h/ai.crx?v=2.zip"},
      {".crx", ".zip"},
      {"", ".zip"},
  };
  for (const auto& [codebase, url] : cases) EXPECT_EQ(ArchiveUrlFromCodebase(codebase), url);
}

// Lays out a package folder and a profile under one temporary folder and runs the real
// extensionPhase over them, with the test server as the network. Package files carry the text "2"
// and an earlier installation the text "1", so reading one file back tells whether the phase
// replaced it, left it or restored it.
class ExtensionPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = GetEnv("KVLN_TEST_HTTP");
    files_ = GetEnv("KVLN_TEST_FILES");
    // GTEST_SKIP returns from SetUp, and GoogleTest then passes over the test body, so no test
    // runs with an empty server address or writes to an empty files folder.
    if (server_.empty() || files_.empty()) GTEST_SKIP() << "run through cmake/with-test-server";
    options_.target = JoinPath({tmp_.path(), "target"});
    // The default for tests that set no address of their own. By the suffix rule, the archive is
    // then requested as /extension.zip.
    options_.exturl = ManifestFor("/extension.crx");
    WriteFileOrDie(JoinPath({options_.target, "extensions", "kovaline-autologin", "manifest.json"}),
                   "autologin 2");
    WriteFileOrDie(JoinPath({options_.target, "extensions", "kovaline-autologin", "js", "a.js"}),
                   "a 2");
  }

  std::string Url(const std::string& route) const { return "http://" + server_ + route; }
  // A manifest served by the test server whose codebase is `codebase` (one
  // beginning with "/" points back at the server).
  std::string ManifestFor(const std::string& codebase) const {
    // The codebase goes into the query unescaped, so an "&" meant for the codebase has to be
    // written %26. A codebase ending in "%26x=" uses this to absorb the ".zip" that is appended
    // later: "/trickle?declared=30000000%26x=" becomes "/trickle?declared=30000000&x=.zip", and
    // the number stays intact.
    return Url("/update-manifest?codebase=" + codebase);
  }
  // Serves `content` under /files/NAME; returns its address.
  std::string Serve(const std::string& name, const std::string& content) {
    // The folder comes from the environment and not from tmp_, so tests share it. Writing a name
    // again replaces what the server hands out under it, which the checked.xml cases rely on.
    WriteFileOrDie(JoinPath({files_, name}), content);
    return Url("/files/" + name);
  }

  Error RunPhase() {
    OpenDialogs dialogs;
    return RunOnePhase(session_.env, options_, dialogs, extensionPhase);
  }

  // Paths in the profile, which the native build spells with "Extensions"
  // throughout (Windows finds the same folder under either spelling).
  std::string Profile(std::initializer_list<std::string_view> below = {}) const {
    // This has to match where the phase puts the profile while APPDATA is set; without that
    // variable the place differs, as the last test shows. With no parts the result is the profile
    // folder itself.
    std::string path = JoinPath({tmp_.path(), "roaming", "kvln-ai-browser"});
    for (std::string_view part : below) path = JoinPath({path, part});
    return path;
  }
  std::string Autologin(std::string_view file) const {
    return Profile({kProfileExtensionsFolder, kAutologinFolder, file});
  }
  // With no file given, the path stands for the extension's folder, ready for Names.
  std::string AiExtension(std::string_view file = "") const {
    return Profile({kProfileExtensionsFolder, kAiExtensionFolder, file});
  }
  std::string Checksum() const {
    return Profile({kProfileExtensionsFolder, kAiExtensionChecksumFile});
  }

  // An installation of an earlier version, with files the new one lacks.
  void InstallEarlierVersion() {
    // The stale.js files tell a replaced folder from one that was merely written over. Loops call
    // this before each case, because it resets the files that the assertions read to their "1"
    // texts whatever the previous case installed.
    WriteFileOrDie(Autologin("manifest.json"), "autologin 1");
    WriteFileOrDie(Autologin("stale.js"), "stale");
    WriteFileOrDie(AiExtension("manifest.json"), "ai 1");
    WriteFileOrDie(AiExtension("stale.js"), "stale");
    WriteFileOrDie(Checksum(), "sum 1");
  }

  // Must stay ahead of session_, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the folder outlives the session.
  TempDir tmp_;
  Session session_{tmp_};
  RunOptions options_;
  std::string server_;
  std::string files_;
};

TEST_F(ExtensionPhaseTest, FreshProfileGetsBothExtensionsInOneExtensionsFolder) {
  Error err = RunPhase();
  ASSERT_TRUE(err.ok()) << err.message();
  // The whole listing is compared, so a leftover work folder, or a second folder spelled
  // "extensions" on a case-sensitive file system, would fail here.
  EXPECT_EQ(Names(Profile()), std::vector<std::string>{"Extensions"});
  EXPECT_EQ(Names(Profile({"Extensions"})),
            (std::vector<std::string>{kAiExtensionFolder, kAutologinFolder}));
  EXPECT_EQ(ReadFileOrMissing(Autologin("manifest.json")), "autologin 2");
  EXPECT_EQ(ReadFileOrMissing(Autologin("js/a.js")), "a 2");
  EXPECT_EQ(ReadFileOrMissing(AiExtension("js/main.js")), "main\n");
  // The manifest and the archive come with the dialog on screen.
  const std::vector<std::string> log = session_.toolkit.LogWithoutValues();
  // An ASSERT, since the lines below index the log and call back(), which a shorter log would not
  // allow.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "open#1 \"KVAD AI Browser Installer\" -1");
  EXPECT_EQ(log[1], "text#1 \"Installing the KVAD AI extension...\"");
  EXPECT_EQ(log.back(), "close#1");
  EXPECT_TRUE(session_.errors.empty());
}

// Cancel ends the phase at any step, the manifest's wait for an answer and
// the archive's download alike, and the run is undone.
TEST_F(ExtensionPhaseTest, CancelEndsThePhaseAndUndoesIt) {
  // The two cases need different triggers. While the manifest is held there is no download
  // progress to react to, so a thread clicks Cancel; during the archive's download the toolkit
  // itself cancels once the progress value given here is reached.
  const struct {
    const char* label;
    std::string exturl;
    int64_t cancel_at_value;  // 0: cancelled by a click 300 ms in
  } cases[] = {
      {"while the manifest is held", Url("/update-manifest?delay=20&codebase=/extension.crx"), 0},
      {"while the archive comes", ManifestFor("/trickle?declared=30000000%26x="), 20'000},
  };
  for (const auto& c : cases) {
    InstallEarlierVersion();
    options_.exturl = c.exturl;
    testing::FakeToolkit& toolkit = session_.toolkit;
    // The dialog this run opens: numbered on from those of earlier runs.
    const std::vector<std::string> before = toolkit.log();
    // The log runs on across cases, so the next dialog's number is one more than the "open#" lines
    // so far: after a first run with one dialog this gives 2. It is worked out before the run
    // because the clicking thread needs it while RunPhase is still blocking.
    const int dialog =
        1 + static_cast<int>(std::count_if(before.begin(), before.end(),
                                           [](auto& l) { return l.rfind("open#", 0) == 0; }));
    // Zero turns off the toolkit's own cancelling, which leaves the click as the sole trigger in
    // the first case.
    toolkit.cancel_dialog = c.cancel_at_value > 0 ? dialog : 0;
    toolkit.cancel_at_value = c.cancel_at_value;
    std::thread click;
    if (c.cancel_at_value == 0) {
      click = std::thread([&toolkit, dialog] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        toolkit.CancelDialog(dialog);
      });
    }
    const auto started = std::chrono::steady_clock::now();
    const Error err = RunPhase();
    const auto took = std::chrono::steady_clock::now() - started;
    // The second case starts no thread, and joining an empty std::thread throws, hence the test.
    // The join comes before the checks and the end of the iteration, as destroying a thread that
    // is still joinable would end the program.
    if (click.joinable()) click.join();
    EXPECT_TRUE(Is(err, CanceledError())) << c.label << ": " << err.message();
    // The limit lies below the delay of 20 in the manifest's address, so a run that noticed the
    // cancel only when the answer came would fail here.
    EXPECT_LT(took, std::chrono::seconds(15)) << c.label << ": the server would hold it longer";
    EXPECT_EQ(ReadFileOrMissing(Autologin("manifest.json")), "autologin 1") << c.label;
    EXPECT_EQ(ReadFileOrMissing(AiExtension("manifest.json")), "ai 1") << c.label;
    EXPECT_EQ(ReadFileOrMissing(Checksum()), "sum 1") << c.label;
    session_.toolkit.cancel_dialog = 0;
  }
}

TEST_F(ExtensionPhaseTest, SecondRunLeavesNoStaleFiles) {
  InstallEarlierVersion();
  Error err = RunPhase();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Names(Profile({kProfileExtensionsFolder, kAutologinFolder})),
            (std::vector<std::string>{"js", "manifest.json"}));
  EXPECT_EQ(Names(AiExtension()), (std::vector<std::string>{"js", "manifest.json"}));
  // A successful run takes the earlier checksum file away; after a failed or cancelled one the
  // other tests expect "sum 1" to be there still.
  EXPECT_FALSE(Exists(Checksum()));
}

// The archive requested is the one the codebase names after the .crx rule.
TEST_F(ExtensionPhaseTest, ArchiveAddressFollowsTheCodebase) {
  // The served name is also the content of the archive's one file, so the installed served-as.txt
  // shows which address was requested.
  struct Case {
    std::string codebase;
    std::string served_as;
  };
  const Case cases[] = {
      {"/files/ai.crx", "ai.zip"},
      {"/files/upper.CRX", "upper.CRX.zip"},
      {"/files/twice.zip", "twice.zip.zip"},
  };
  for (const Case& c : cases) {
    ZipBuilder builder;
    builder.Add({.name = "served-as.txt", .content = c.served_as});
    Serve(c.served_as, builder.Finish());
    options_.exturl = ManifestFor(c.codebase);
    Error err = RunPhase();
    ASSERT_TRUE(err.ok()) << c.codebase << ": " << err.message();
    EXPECT_EQ(ReadFileOrMissing(AiExtension("served-as.txt")), c.served_as) << c.codebase;
  }
}

TEST_F(ExtensionPhaseTest, Failures) {
  Serve("empty.xml", "");
  // There is no <app> around the updatecheck, so its codebase is not picked up. The codebase stays
  // empty, the archive address becomes the bare ".zip", and the failure therefore shows at the
  // archive's request and not at the manifest.
  Serve("under-root.xml", "<gupdate><updatecheck codebase='/files/ai.crx'/></gupdate>");
  const std::string refused = "http://127.0.0.1:9/updates.xml";

  // Messages are matched at both ends because the text between comes from the system or a library;
  // an empty suffix matches any message. An error status for the archive does not fail by itself:
  // its page is read and goes on to the unzip step, which quotes it. A page of size=2000000 passes
  // the limit of 1048576 and fails while being read, whereas size=1048576 still reaches the unzip
  // step.
  struct Case {
    const char* label;
    std::string exturl;
    std::string error_prefix;
    std::string error_suffix;
  };
  const Case cases[] = {
      {"manifest fetch fails", refused,
       "Failed to get latest extension URL: Get \"" + refused + "\": ", ""},
      {"empty manifest", Url("/files/empty.xml"),
       "Failed to get latest extension URL: xml: line 1, column 1: unexpected end of input", ""},
      {"updatecheck directly under the root", Url("/files/under-root.xml"),
       "Failed to get extension URL: Get \".zip\": ", ""},
      {"404 page for the archive", ManifestFor("/files/missing.crx"),
       "Failed to unzip package: zip: ",
       ", content: \"<html><body>no such file</body></html>\\n\""},
      // An answer outside 2xx is an error page: read up to 1 MiB, no further.
      {"404 declaring a page over 1 MiB", ManifestFor("/status/404?size=2000000%26x="),
       "Failed to read response body: the server answered 404 with a page larger than 1.0 MB "
       "(1048576 bytes)",
       ""},
      {"endless 404", ManifestFor("/status/404?size=500000000%26chunked=1%26x="),
       "Failed to read response body: the server answered 404 with a page larger than 1.0 MB "
       "(1048576 bytes)",
       ""},
      {"500 page just under 1 MiB", ManifestFor("/status/500?size=1048576%26chunked=1%26x="),
       "Failed to unzip package: zip: ", ""},
  };
  for (const Case& c : cases) {
    InstallEarlierVersion();
    options_.exturl = c.exturl;
    Error err = RunPhase();
    const std::string& text = err.message();
    EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << c.label << ": " << text;
    EXPECT_TRUE(
        text.size() >= c.error_suffix.size() &&
        text.compare(text.size() - c.error_suffix.size(), std::string::npos, c.error_suffix) == 0)
        << c.label << ": " << text;
    // The failed run is undone: the earlier autologin extension, replaced
    // before the AI extension was looked for, is back whole.
    EXPECT_EQ(ReadFileOrMissing(Autologin("manifest.json")), "autologin 1") << c.label;
    EXPECT_TRUE(Exists(Autologin("stale.js"))) << c.label;
    EXPECT_EQ(ReadFileOrMissing(AiExtension("manifest.json")), "ai 1") << c.label;
    EXPECT_EQ(ReadFileOrMissing(Checksum()), "sum 1") << c.label;
  }
}

// Hostile manifests end with the bound they passed, having read at most
// 1 MiB of text, and leave the installed extension alone.
TEST_F(ExtensionPhaseTest, HostileManifestsStopAtTheirBounds) {
  std::string attributes = "<gupdate";
  // Each attribute takes five characters plus its digits, which makes 788,900 bytes in all. That
  // is below the 1,048,576 allowed for the text, so the attribute bound is the one that stops the
  // reader.
  for (int i = 0; i < 80000; ++i) attributes += " a" + std::to_string(i) + "=''";
  Serve("attributes.xml", attributes + "/>");
  const std::string too_large =
      "Failed to get latest extension URL: the update manifest is larger than 1.0 MB (1048576 "
      "bytes), the most this installer reads";
  // The columns follow from the bounds. 256 "<a>" tags fill 768 columns, so the 257th closes at
  // 771. "<gupdate" and 1024 attributes fill 8114 columns, and " a1024=''", the 1025th, ends at
  // 8123. The gzip case expects the same message as plain text, so the size limit has to count
  // inflated bytes.
  const struct {
    const char* label;
    std::string exturl;
    std::string error;
  } cases[] = {
      {"endless nesting", Url("/endless?text=%3Ca%3E"),
       "Failed to get latest extension URL: xml: line 1, column 771: elements nested more than "
       "256 deep"},
      {"endless text", Url("/endless?head=%3Cr%3E&text=x"), too_large},
      {"gzip inflating to gigabytes", Url("/endless?head=%3Cr%3E&text=x&gzip=1"), too_large},
      {"80,000 attributes", Url("/files/attributes.xml"),
       "Failed to get latest extension URL: xml: line 1, column 8123: more than 1024 "
       "attributes in the start tag of <gupdate>"},
  };
  for (const auto& c : cases) {
    InstallEarlierVersion();
    options_.exturl = c.exturl;
    // The full message is compared, as nothing in it comes from the system.
    EXPECT_EQ(RunPhase().message(), c.error) << c.label;
    EXPECT_EQ(ReadFileOrMissing(AiExtension("manifest.json")), "ai 1") << c.label;
  }
}

// The archive is checked against the hash and size its manifest gives
// before it replaces the installed extension.
TEST_F(ExtensionPhaseTest, ArchiveIsCheckedAgainstItsManifest) {
  ZipBuilder builder;
  builder.Add({.name = "manifest.json", .content = "ai 2"});
  const std::string archive = builder.Finish();
  Serve("checked.zip", archive);
  const std::string sha256 =
      Sha256Hex(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
  std::string other = sha256;
  // Changing one digit to another hex digit keeps the hash well formed, so the manifest is
  // accepted and the mismatch appears when the archive is verified.
  other[0] = other[0] == '0' ? '1' : '0';
  const std::string size = std::to_string(archive.size());
  // The manifest's hash may be in upper case: it is lowered on reading, and the installation has
  // to succeed with it.
  std::string upper = sha256;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Each wrong row breaks one thing. The wrong size is the true one with a "0" added, ten times as
  // large, beside a correct hash. The malformed hash has 62 digits and is refused while the
  // manifest is read, before any archive is requested, hence its different prefix.
  const struct {
    const char* label;
    std::string attributes;
    std::string error;  // "" when it installs
  } cases[] = {
      {"right hash and size", "hash_sha256='" + upper + "' size='" + size + "'", ""},
      {"right hash alone", "hash_sha256='" + sha256 + "'", ""},
      {"wrong hash", "hash_sha256='" + other + "' size='" + size + "'",
       "Failed to verify extension archive: sha256 " + sha256 + ", want " + other},
      {"wrong size", "hash_sha256='" + sha256 + "' size='" + size + "0'",
       "Failed to verify extension archive: size " + size + ", want " + size + "0"},
      {"malformed hash", "hash_sha256='" + sha256.substr(2) + "'",
       "Failed to get latest extension URL: the updatecheck's hash_sha256 \"" + sha256.substr(2) +
           "\" is not 64 hex digits"},
  };
  for (const auto& c : cases) {
    InstallEarlierVersion();
    // The same file name is rewritten for each case. The codebase is a full address because this
    // manifest is a plain file, not one made by the /update-manifest route.
    options_.exturl =
        Serve("checked.xml", "<gupdate><app><updatecheck codebase='" + Url("/files/checked.crx") +
                                 "' " + c.attributes + "/></app></gupdate>");
    const Error err = RunPhase();
    // A successful run gives an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(err.message(), c.error) << c.label;
    EXPECT_EQ(ReadFileOrMissing(AiExtension("manifest.json")), c.error.empty() ? "ai 2" : "ai 1")
        << c.label;
    // These hold for failures alone: success installs "autologin 2" and removes the checksum file.
    if (!c.error.empty()) {
      EXPECT_EQ(ReadFileOrMissing(Checksum()), "sum 1") << c.label;
      EXPECT_EQ(ReadFileOrMissing(Autologin("manifest.json")), "autologin 1") << c.label;
    }
  }
}

// The AI extension's folder is gone when unpacking starts: an archive whose
// first entry is a sub-folder's makes it all the same.
TEST_F(ExtensionPhaseTest, ArchiveBeginningWithASubFolderUnpacks) {
  InstallEarlierVersion();
  ZipBuilder builder;
  // A stored entry with a directory's attributes and no content, placed first so that no file
  // directly in the extension's folder comes before it.
  builder.Add(
      {.name = "sub/", .method = testing::kStored, .external_attributes = testing::kUnixDir});
  builder.Add({.name = "sub/x.js", .content = "x"});
  Serve("sub-first.zip", builder.Finish());
  options_.exturl = ManifestFor("/files/sub-first.crx");
  Error err = RunPhase();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Names(AiExtension()), std::vector<std::string>{"sub"});
  EXPECT_EQ(ReadFileOrMissing(AiExtension("sub/x.js")), "x");
}

TEST_F(ExtensionPhaseTest, EmptyManifestCarriesTheEndOfInputError) {
  Serve("empty.xml", "");
  options_.exturl = Url("/files/empty.xml");
  // Failures checks the wording for the same input; this checks that the error can still be
  // recognized with Is after the phase has put its own prefix on it.
  EXPECT_TRUE(Is(RunPhase(), xml::EndOfInputError()));
}

TEST_F(ExtensionPhaseTest, PackageWithoutAutologinFolderStopsBeforeAnyRequest) {
  // Takes away the package's extensions that SetUp wrote, so the copy of the autologin extension
  // has no source.
  ASSERT_TRUE(fs::RemoveTree(JoinPath({options_.target, "extensions"})).ok());
  InstallEarlierVersion();
  // A request would fail otherwise: this address refuses connections.
  options_.exturl = "http://127.0.0.1:9/updates.xml";
  Error err = RunPhase();
  const std::string source = JoinPath({options_.target, "extensions", "kovaline-autologin"});
  // Only the start is compared, because the system's own wording follows the path. The code
  // checked next shows that the kind of error survives the added prefix.
  EXPECT_EQ(err.message().rfind("Failed to install extension: open " + source + ": ", 0), 0u)
      << err.message();
  EXPECT_EQ(err.code(), ErrorCode::kNotFound);
  EXPECT_EQ(Names(Profile({kProfileExtensionsFolder, kAutologinFolder})),
            (std::vector<std::string>{"manifest.json", "stale.js"}))
      << "the previous one stays";
  EXPECT_EQ(ReadFileOrMissing(AiExtension("manifest.json")), "ai 1");
}

#ifndef _WIN32
// Without APPDATA the native build keeps the profile where the user's
// configuration lives.
TEST_F(ExtensionPhaseTest, ProfileUnderXdgConfigHomeWithoutAppData) {
  // An empty value has to count as not set for the phase to turn to XDG_CONFIG_HOME.
  session_.variables["APPDATA"] = "";
  session_.variables["XDG_CONFIG_HOME"] = JoinPath({tmp_.path(), "config"});
  Error err = RunPhase();
  ASSERT_TRUE(err.ok()) << err.message();
  // The path is spelled out here because Profile() points below "roaming", which this run does not
  // use.
  EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp_.path(), "config", "kvln-ai-browser", "Extensions",
                                        kAutologinFolder, "manifest.json"})),
            "autologin 2");
}
#endif

}  // namespace
}  // namespace kvln::installer
