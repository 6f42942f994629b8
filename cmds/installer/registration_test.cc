#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "cmds/installer/run.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/host_link.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;

// A host manifest as packages carry it, with a key the rewrite drops and the
// path under a differently cased key.
constexpr char kPackagedManifest[] = R"({
  "name": "com.kvad.aibrowser.extension",
  "description": "KVAD AI Browser extension host",
  "Path": "kvln-ai-browser-extension.exe",
  "type": "stdio",
  "allowed_origins": [
    "chrome-extension://kfmmgbnlmhdfkbeolmcedjoflejnofen/",
    "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/"
  ],
  "//": "registered by the installer"
}
)";

// `text` as a JSON string body, for the few characters that the test's paths
// hold.
std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

class RegistrationTest : public ::testing::Test {
 protected:
  // A target folder whose name needs escaping in JSON and is not ASCII.
  RegistrationTest()
      : target_(JoinPath({tmp_.path(), "J\xC3\xB6rg & Co", "kvln-ai-browser"})),
        manifest_(JoinPath({target_, "extensions", kHostManifestFile})),
        options_{"", "", "", target_} {}

  Error RunPhase() {
    return RunOnePhase(session_.env, options_, dialogs_, registrationPhase);
  }

  Result<std::string> RegistryValue() const {
    return session_.registry.ReadStringValue(kNativeMessagingKey, "");
  }

  TempDir tmp_;
  Session session_{tmp_};
  std::string target_;
  std::string manifest_;
  RunOptions options_;
  OpenDialogs dialogs_;
};

TEST_F(RegistrationTest, RewritesTheManifestAndRegistersIt) {
  WriteFileOrDie(manifest_, kPackagedManifest);
  const std::string host = JoinPath({target_, "kvln-ai-browser-extension.exe"});
  const std::string expected =
      "{\"name\":\"com.kvad.aibrowser.extension\","
      "\"description\":\"KVAD AI Browser extension host\","
      "\"path\":\"" +
      JsonText(host) +
      "\",\"type\":\"stdio\","
      "\"allowed_origins\":[\"chrome-extension://kfmmgbnlmhdfkbeolmcedjoflejnofen/\","
      "\"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/\"]}\n";
  // A second run finds the rewritten file and leaves the same bytes and value.
  for (int round = 1; round <= 2; ++round) {
    Error err = RunPhase();
    ASSERT_TRUE(err.ok()) << "round " << round << ": " << err.message();
    EXPECT_EQ(ReadFileOrMissing(manifest_), expected) << "round " << round;
    Result<std::string> value = RegistryValue();
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(*value, manifest_) << "round " << round;
  }
}

// A link planted at the manifest's name (natively a symbolic link, under
// Wine a host link that shows as a plain file) is replaced by the rewrite;
// the user's file behind it keeps its bytes.
TEST_F(RegistrationTest, ALinkAtTheManifestIsReplacedNotWrittenThrough) {
  const std::string users_file = JoinPath({tmp_.path(), "thesis.tex"});
  WriteFileOrDie(users_file, "{}");
  ASSERT_TRUE(fs::MakeDirAll(ParentPath(manifest_), 0755).ok());
  const Error made = testing::MakeHostLink(users_file, manifest_);
  if (made) GTEST_SKIP() << "host links unavailable here: " << made.message();
  const Error err = RunPhase();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrMissing(users_file), "{}");
  EXPECT_EQ(fs::Lstat(manifest_)->type, fs::FileType::kRegular);
  EXPECT_NE(ReadFileOrMissing(manifest_).find("kvln-ai-browser-extension.exe"), std::string::npos);
}

TEST_F(RegistrationTest, AnExistingKeyKeepsItsOtherValues) {
  WriteFileOrDie(manifest_, "null");
  ASSERT_TRUE(session_.registry.WriteStringValue(kNativeMessagingKey, "", "old manifest").ok());
  ASSERT_TRUE(session_.registry.WriteStringValue(kNativeMessagingKey, "other", "kept").ok());
  Error err = RunPhase();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(RegistryValue().value(), manifest_);
  EXPECT_EQ(session_.registry.ReadStringValue(kNativeMessagingKey, "other").value(), "kept");
  // A null manifest is written out with the new path and nothing else.
  EXPECT_EQ(ReadFileOrMissing(manifest_),
            "{\"name\":\"\",\"description\":\"\",\"path\":\"" +
                JsonText(JoinPath({target_, "kvln-ai-browser-extension.exe"})) +
                "\",\"type\":\"\",\"allowed_origins\":null}\n");
}

// Failures before the rewrite leave the file as the package had it and the
// registry alone.
TEST_F(RegistrationTest, UnreadableManifestsChangeNothing) {
  const struct {
    const char* what;
    std::string content;  // "<none>" for no file
    std::string error;    // the start of the message
  } cases[] = {
      {"a package without the manifest", "<none>",
       "Failed to read native messaging host manifest file: open " + manifest_ + ": "},
      {"a byte-order mark", "\xEF\xBB\xBF{}",
       "Failed to decode native messaging host manifest file: byte-order mark"},
      {"a type mismatch", R"({"path":["x"]})",
       "Failed to decode native messaging host manifest file: cannot read an array into \"path\""},
      {"a cut-off manifest", R"({"name":"n",)",
       "Failed to decode native messaging host manifest file: parse error"},
  };
  for (const auto& c : cases) {
    (void)fs::Remove(manifest_);
    if (c.content != "<none>") WriteFileOrDie(manifest_, c.content);
    Error err = RunPhase();
    ASSERT_FALSE(err.ok()) << c.what;
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << c.what << ": " << err.message();
    EXPECT_FALSE(err.cause().ok()) << c.what << ": the cause stays attached";
    if (c.content != "<none>") {
      EXPECT_EQ(ReadFileOrMissing(manifest_), c.content) << c.what;
    }
    EXPECT_EQ(RegistryValue().error().code(), ErrorCode::kNotFound) << c.what;
  }
}

// A manifest of 1 GiB (a package can carry one in a megabyte) is refused
// after its first mebibyte, untouched.
TEST_F(RegistrationTest, HugeManifestIsRefusedAtTheBound) {
  WriteFileOrDie(manifest_, "{\"name\":\"");
  const std::string& utf8 = manifest_;
  const std::filesystem::path path(std::u8string(utf8.begin(), utf8.end()));
  constexpr uintmax_t kHuge = uintmax_t{1} << 30;
  std::filesystem::resize_file(path, kHuge);  // sparse: costs no disk
  EXPECT_EQ(RunPhase().message(),
            "Failed to decode native messaging host manifest file: the file is larger than 1.0 MB "
            "(1048576 bytes), the most this installer reads");
  EXPECT_EQ(std::filesystem::file_size(path), kHuge);
  EXPECT_EQ(RegistryValue().error().code(), ErrorCode::kNotFound);
}

TEST_F(RegistrationTest, ReadOnlyManifestCannotBeRewritten) {
  // The superuser writes read-only files regardless: find out on another file.
  const std::string probe = JoinPath({tmp_.path(), "read-only-probe"});
  WriteFileOrDie(probe, "");
  ASSERT_TRUE(fs::Chmod(probe, 0444).ok());
  if (fs::CreateTruncate(probe, 0666).ok()) GTEST_SKIP() << "read-only files are writable here";

  WriteFileOrDie(manifest_, kPackagedManifest);
  ASSERT_TRUE(fs::Chmod(manifest_, 0444).ok());
  Error err = RunPhase();
  EXPECT_EQ(err.message().rfind("Failed to open native messaging host manifest file: open ", 0), 0u)
      << err.message();
  EXPECT_EQ(ReadFileOrMissing(manifest_), kPackagedManifest);
  EXPECT_EQ(RegistryValue().error().code(), ErrorCode::kNotFound);
}

#ifndef _WIN32
// The native registry stand-in cannot hold the key: the manifest is
// rewritten all the same and nothing is undone.
TEST_F(RegistrationTest, KeyThatCannotBeCreated) {
  WriteFileOrDie(manifest_, kPackagedManifest);
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  WriteFileOrDie(JoinPath({config, "kvln-ai-browser-registry", "HKEY_CURRENT_USER", "Software"}),
                 "a file where the key's folder belongs");
  Error err = RunPhase();
  EXPECT_EQ(err.message().rfind("Failed to open registry key: create key HKEY_CURRENT_USER\\" +
                                    std::string(kNativeMessagingKey) + ": mkdir ",
                                0),
            0u)
      << err.message();
  EXPECT_NE(ReadFileOrMissing(manifest_).find("\"path\":\"" + JsonText(target_)),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace kvln::installer
