#include "cmds/installer/run.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "cmds/installer/test_session.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

// An owner that notes its release in a shared log.
class Noted {
 public:
  Noted(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  Noted(Noted&& other) noexcept : log_(std::exchange(other.log_, nullptr)), name_(other.name_) {}
  Noted& operator=(Noted&&) = delete;
  ~Noted() {
    if (log_ != nullptr) log_->push_back(name_);
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// A phase-like step: keeps two owners and a deferred release between them,
// then fails before keeping a third when `fail_early` is set.
Error Acquire(RunScope& scope, std::vector<std::string>* log, bool fail_early) {
  scope.Keep(Noted(log, "file"));
  scope.Defer([log] { log->push_back("deferred"); });
  scope.Keep(Noted(log, "response"));
  if (fail_early) return Error("the step failed");
  scope.Keep(Noted(log, "key"));
  return Error();
}

TEST(RunScopeTest, ReleasesTheLastAcquiredFirstOnEveryPath) {
  struct Case {
    bool fail_early;
    std::vector<std::string> released;
  };
  const Case cases[] = {
      {false, {"key", "response", "deferred", "file"}},
      {true, {"response", "deferred", "file"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    {
      RunScope scope;
      const Error err = Acquire(scope, &log, c.fail_early);
      EXPECT_EQ(err.ok(), !c.fail_early);
      EXPECT_TRUE(log.empty()) << "nothing is released before the run ends";
    }
    EXPECT_EQ(log, c.released);
  }
}

// A toolkit whose progress dialog cannot even be allocated: the run throws.
class ThrowingToolkit : public dialog::Toolkit {
 public:
  Result<std::unique_ptr<dialog::ProgressDialog>> OpenProgress(std::string_view, int64_t) override {
    throw std::bad_alloc();
  }
  Error ErrorBox(std::string_view text, std::string_view) override {
    boxes.push_back(std::string(text));
    return Error();
  }
  Error InfoBox(std::string_view text, std::string_view) override {
    boxes.push_back("info: " + std::string(text));
    return Error();
  }
  std::vector<std::string> boxes;
};

TEST(InstallerEntryTest, AnExceptionFromTheRunIsReportedAndEndsWithStatusOne) {
  testing::TempDir tmp;
  Session session(tmp);
  ThrowingToolkit toolkit;
  session.env.toolkit = &toolkit;
  // An archive without entries: unpacking it opens the unpacking dialog,
  // and that throws from inside the extraction's callback.
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  testing::WriteFileOrDie(package, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const int status = Main(
      {"-path", package, "-exturl", kRefusedUpdateUrl, "-target", JoinPath({tmp.path(), "target"})},
      session.env);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(session.errors.size(), 1u);
  EXPECT_EQ(session.errors[0].rfind("internal error: ", 0), 0u) << session.errors[0];
  ASSERT_EQ(toolkit.boxes.size(), 1u);
  EXPECT_EQ(toolkit.boxes[0], "Failed to install KVAD AI Browser: " + session.errors[0]);
}

// Outside text in a message (here entry names) never brings raw control
// characters to standard error or the box.
TEST(InstallerEntryTest, ControlBytesInMessagesAreEscaped) {
  constexpr uint16_t kUtf8NameFlag = 0x0800;
  const std::pair<std::string, std::string> cases[] = {
      {"../\x1b[2Jgone", "../\\x1b[2Jgone"},
      {"../bell\x07\x7f", "../bell\\x07\\x7f"},
      {"../two\nlines\r", "../two\\x0alines\\x0d"},
      // C1 (CSI) and bidirectional (right-to-left override) controls.
      {"../\xC2\x9B" "2Jgone", "../\\u009b2Jgone"},
      {"../evil\xE2\x80\xAEtxt.exe", "../evil\\u202etxt.exe"},
  };
  for (const auto& [name, shown] : cases) {
    testing::TempDir tmp;
    Session session(tmp);
    testing::ZipBuilder builder;
    builder.Add({.name = name, .content = "x", .flags = kUtf8NameFlag});
    const std::string package = JoinPath({tmp.path(), "package.zip"});
    testing::WriteFileOrDie(package, builder.Finish());
    EXPECT_EQ(Main({"-path", package, "-exturl", kRefusedUpdateUrl, "-target",
                    JoinPath({tmp.path(), "t"})},
                   session.env),
              1);
    std::vector<std::string> shown_texts = session.errors;
    for (const std::string& line : session.toolkit.log()) shown_texts.push_back(line);
    bool named = false;
    for (const std::string& text : shown_texts) {
      for (const char c : text) {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << shown;
      }
      named = named || text.find("malicious zip path: " + shown) != std::string::npos;
    }
    EXPECT_TRUE(named) << shown;
  }
}

}  // namespace
}  // namespace kvln::installer
