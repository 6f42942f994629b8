#include "libs/platform/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "libs/platform/testing/scratch_registry.h"

#ifndef _WIN32
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/scoped_env.h"
#include "libs/platform/testing/temp_dir.h"
#endif

namespace kvln::registry {
namespace {

using kvln::testing::ScratchRegistry;

constexpr char kKey[] = "Software\\kvln-registry-test\\Missing Levels\\host.name";

TEST(RegistryTest, CreatesMissingLevelsAndSetsTheDefaultValue) {
  ScratchRegistry hive;
  Result<Key> key = CreateCurrentUserKey(kKey);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_TRUE(key->is_open());
  EXPECT_EQ(key->name(), std::string("HKEY_CURRENT_USER\\") + kKey);
  // Non-ASCII text survives the round trip; a shorter second value replaces
  // the first completely.
  const std::string value = "C:\\Users\\J\xc3\xb6rg\\AppData\\Local\\x\\host.json";
  ASSERT_TRUE(key->SetDefaultValue(value + ".longer").ok());
  ASSERT_TRUE(key->SetDefaultValue(value).ok());
  Result<std::string> stored = hive.ReadStringValue(kKey, "");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(*stored, value);
  EXPECT_TRUE(key->Close().ok());
  EXPECT_FALSE(key->is_open());
  EXPECT_TRUE(key->Close().ok());  // a second close does nothing
  EXPECT_FALSE(key->SetDefaultValue("x").ok());
}

TEST(RegistryTest, OpensAnExistingKeyAndKeepsItsOtherValues) {
  ScratchRegistry hive;
  ASSERT_TRUE(hive.WriteStringValue(kKey, "other", "kept").ok());
  ASSERT_TRUE(hive.WriteStringValue(kKey, "", "old").ok());
  Result<Key> key = CreateCurrentUserKey(kKey);
  ASSERT_TRUE(key.ok()) << key.error().message();
  Key moved = std::move(*key);
  EXPECT_FALSE(key->is_open());
  ASSERT_TRUE(moved.SetDefaultValue("").ok());
  EXPECT_EQ(hive.ReadStringValue(kKey, "").value(), "");
  EXPECT_EQ(hive.ReadStringValue(kKey, "other").value(), "kept");
}

// Named values of both kinds read back as set, beside the default value; a
// deleted one reads as absent, and so does one of a missing key.
TEST(RegistryTest, NamedStringAndDwordValues) {
  ScratchRegistry hive;
  Result<Key> key = CreateCurrentUserKey(kKey);
  ASSERT_TRUE(key.ok()) << key.error().message();
  ASSERT_TRUE(key->SetDefaultValue("default").ok());
  const Value text = Value::String("\"C:\\J\xc3\xb6rg\\kvln.exe\" -uninstall");
  const Value number = Value::Dword(4294967295u);
  ASSERT_TRUE(key->SetValue("UninstallString", text).ok());
  ASSERT_TRUE(key->SetValue("EstimatedSize", Value::Dword(7)).ok());
  ASSERT_TRUE(key->SetValue("EstimatedSize", number).ok());
  EXPECT_EQ(ReadValue(kKey, "UninstallString").value(), text);
  EXPECT_EQ(ReadValue(kKey, "EstimatedSize").value(), number);
  EXPECT_EQ(ReadValue(kKey, "").value(), Value::String("default"));
  EXPECT_EQ(ReadDefaultValue(kKey).value(), "default");
  EXPECT_EQ(ReadValue(kKey, "Missing").value(), std::nullopt);
  EXPECT_EQ(ReadValue("Software\\kvln-registry-test\\none", "EstimatedSize").value(), std::nullopt);

  ASSERT_TRUE(DeleteValue(kKey, "EstimatedSize").ok());
  ASSERT_TRUE(DeleteValue(kKey, "EstimatedSize").ok());
  EXPECT_EQ(ReadValue(kKey, "EstimatedSize").value(), std::nullopt);
  EXPECT_EQ(ReadValue(kKey, "UninstallString").value(), text);
  // A key with values left is no empty key.
  ASSERT_TRUE(key->Close().ok());
  ASSERT_TRUE(RemoveKeyIfEmpty(kKey).ok());
  EXPECT_TRUE(KeyExists(kKey).value());
}

TEST(RegistryTest, TextWithNulIsRefused) {
  ScratchRegistry hive;
  Result<Key> key = CreateCurrentUserKey(kKey);
  ASSERT_TRUE(key.ok()) << key.error().message();
  ASSERT_TRUE(key->SetDefaultValue("before").ok());
  Error err = key->SetDefaultValue(std::string("a\0b", 3));
  EXPECT_EQ(err.code(), ErrorCode::kInvalidArgument) << err.message();
  EXPECT_EQ(hive.ReadStringValue(kKey, "").value(), "before");
}

// Names like those the native stand-in gives its own files (the default
// value's, a value's while it is written) are values like any other: each
// reads back as set, apart from the default value, and keeps its key from
// going as empty, however often the key is opened or removed if empty.
TEST(RegistryTest, ValuesNamedLikeTheStandInsOwnFilesAreValues) {
  ScratchRegistry hive;
  const std::string names[] = {"(tmp 2147483647.0)",
                               "(tmp 2147483647.0",
                               "(Default)",
                               "((Default)",
                               "(",
                               "UninstallString.tmp2147483647.0"};
  {
    Result<Key> key = CreateCurrentUserKey(kKey);
    ASSERT_TRUE(key.ok()) << key.error().message();
    ASSERT_TRUE(key->SetDefaultValue("default").ok());
    for (const std::string& name : names) {
      const Error err = key->SetValue(name, Value::String("value of " + name));
      ASSERT_TRUE(err.ok()) << err.message();
    }
  }
  ASSERT_TRUE(CreateCurrentUserKey(kKey).ok());
  ASSERT_TRUE(DeleteDefaultValue(kKey).ok());
  ASSERT_TRUE(RemoveKeyIfEmpty(kKey).ok());
  EXPECT_TRUE(KeyExists(kKey).value());
  EXPECT_EQ(ReadDefaultValue(kKey).value(), std::nullopt);
  for (const std::string& name : names) {
    EXPECT_EQ(ReadValue(kKey, name).value(), Value::String("value of " + name)) << name;
  }
  for (const std::string& name : names) {
    ASSERT_TRUE(RemoveKeyIfEmpty(kKey).ok());
    EXPECT_TRUE(KeyExists(kKey).value()) << name;
    ASSERT_TRUE(DeleteValue(kKey, name).ok());
  }
  ASSERT_TRUE(RemoveKeyIfEmpty(kKey).ok());
  EXPECT_FALSE(KeyExists(kKey).value());
}

#ifndef _WIN32
// The stand-in keeps every key inside its own folder.
TEST(RegistryStandInTest, KeyPathsThatWouldLeaveTheHiveAreRefused) {
  ScratchRegistry hive;
  const char* const config = ::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  const std::string cases[] = {
      "",           "\\Software",
      "Software\\", "Software\\\\x",
      ".",          "..",
      "a\\.\\b",    "a\\..\\..\\x",
      "a/b",        "..\\HKEY_LOCAL_MACHINE\\x",
      "a\\/",       std::string("a\0b", 3),
  };
  for (const std::string& path : cases) {
    Result<Key> key = CreateCurrentUserKey(path);
    EXPECT_FALSE(key.ok()) << path;
    EXPECT_EQ(key.error().code(), ErrorCode::kInvalidArgument) << key.error().message();
  }
  // Nothing was made: not even the stand-in's own folder.
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(config);
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
}

TEST(RegistryStandInTest, LivesUnderTheConfigFolderAndWritesOneFile) {
  ScratchRegistry hive;
  testing::TempDir home;
  testing::ScopedEnv env;
  env.Set("HOME", home.path());
  const std::string folder =
      JoinPath({home.path(), ".config", "kvln-ai-browser-registry", "HKEY_CURRENT_USER", "A", "B"});

  // A relative XDG_CONFIG_HOME is ignored, as is an empty one.
  for (const char* config : {"relative/config", ""}) {
    env.Set("XDG_CONFIG_HOME", config);
    Result<Key> key = CreateCurrentUserKey("A\\B");
    ASSERT_TRUE(key.ok()) << key.error().message();
    ASSERT_TRUE(key->SetDefaultValue(config).ok());
    EXPECT_EQ(testing::ReadFileOrMissing(JoinPath({folder, "(Default)"})), config);
    // The value's file alone: no temporary file left beside it.
    Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "(Default)");
  }

  // Without a usable home folder nothing is written anywhere.
  env.Set("HOME", "relative/home");
  Result<Key> key = CreateCurrentUserKey("A\\B");
  EXPECT_EQ(key.error().code(), ErrorCode::kInvalidArgument) << key.error().message();
}

// A link planted at the value's name is replaced; the user's file it led to
// keeps its bytes.
TEST(RegistryStandInTest, ALinkAtTheValueIsReplacedNotWrittenThrough) {
  ScratchRegistry hive;
  Result<Key> key = CreateCurrentUserKey("A\\B");
  ASSERT_TRUE(key.ok()) << key.error().message();
  const std::string folder = JoinPath({::getenv("XDG_CONFIG_HOME"), "kvln-ai-browser-registry",
                                       "HKEY_CURRENT_USER", "A", "B"});
  testing::TempDir tmp;
  const std::string users_file = JoinPath({tmp.path(), "notes.txt"});
  testing::WriteFileOrDie(users_file, "mine");
  ASSERT_TRUE(fs::Symlink(users_file, JoinPath({folder, "(Default)"})).ok());
  ASSERT_TRUE(key->SetDefaultValue("the manifest's path").ok());
  EXPECT_EQ(testing::ReadFileOrMissing(users_file), "mine");
  EXPECT_EQ(fs::Lstat(JoinPath({folder, "(Default)"}))->type, fs::FileType::kRegular);
  EXPECT_EQ(testing::ReadFileOrMissing(JoinPath({folder, "(Default)"})), "the manifest's path");
}

// The pid of a process that has ended.
pid_t EndedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  EXPECT_GT(child, 0);
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

// A value's temporary file left by a writer killed before its rename keeps
// no key alive: opening the key, or removing it if empty, deletes it. One of
// a writer still at work (this process) stays, and keeps the key until it
// is done.
TEST(RegistryStandInTest, TemporariesOfEndedWritersAreSwept) {
  const struct {
    const char* name;
    std::function<Error()> sweep;
  } cases[] = {
      {"opening the key", [] { return CreateCurrentUserKey("A\\B").error(); }},
      {"removing the key if empty", [] { return RemoveKeyIfEmpty("A\\B"); }},
  };
  const pid_t ended = EndedProcess();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRegistry hive;
    const std::string folder = JoinPath(
        {::getenv("XDG_CONFIG_HOME"), "kvln-ai-browser-registry", "HKEY_CURRENT_USER", "A", "B"});
    const std::string stale = JoinPath({folder, "(tmp " + std::to_string(ended) + ".0)"});
    const std::string live = JoinPath({folder, "(tmp " + std::to_string(::getpid()) + ".3)"});
    ASSERT_TRUE(CreateCurrentUserKey("A\\B").ok());
    testing::WriteFileOrDie(stale, "sz:half");
    testing::WriteFileOrDie(live, "sz:half");

    ASSERT_TRUE(c.sweep().ok());
    EXPECT_FALSE(testing::Exists(stale));
    EXPECT_TRUE(testing::Exists(live));
    ASSERT_TRUE(RemoveKeyIfEmpty("A\\B").ok());
    EXPECT_TRUE(KeyExists("A\\B").value());

    // The writer is done; another was killed meanwhile.
    ASSERT_TRUE(fs::Remove(live).ok());
    testing::WriteFileOrDie(stale, "sz:half");
    ASSERT_TRUE(RemoveKeyIfEmpty("A\\B").ok());
    EXPECT_FALSE(KeyExists("A\\B").value());
  }
}

TEST(RegistryStandInTest, FailuresNameTheKeyAndTheReason) {
  ScratchRegistry hive;
  const std::string config = ::getenv("XDG_CONFIG_HOME");
  // A file where a key's folder belongs.
  testing::WriteFileOrDie(
      JoinPath({config, "kvln-ai-browser-registry", "HKEY_CURRENT_USER", "Software"}), "");
  Result<Key> key = CreateCurrentUserKey("Software\\x");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message().rfind("create key HKEY_CURRENT_USER\\Software\\x: mkdir ", 0), 0u)
      << key.error().message();
  EXPECT_EQ(key.error().code(), ErrorCode::kNotDirectory);
}
#endif

}  // namespace
}  // namespace kvln::registry
