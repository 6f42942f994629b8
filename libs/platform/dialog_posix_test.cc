// The console toolkit, driven for real: boxes write to a pipe or to a full
// device in place of standard output, and progress is drawn on a pseudo
// terminal that a child process holds as its controlling terminal.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "libs/platform/dialog.h"

namespace kvln::dialog {
namespace {

// Reads `fd` to its end (or to EIO, the end of a pseudo terminal).
std::string ReadAll(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// Points descriptor `target` somewhere else until destroyed.
class Redirect {
 public:
  Redirect(int target, int replacement) : target_(target), saved_(dup(target)) {
    std::fflush(nullptr);
    dup2(replacement, target_);
  }
  ~Redirect() {
    std::fflush(nullptr);
    dup2(saved_, target_);
    close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int target_;
  int saved_;
};

// What `body` writes to standard output, through a pipe.
std::string CaptureStdout(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  {
    Redirect redirect(STDOUT_FILENO, fds[1]);
    close(fds[1]);
    body();
  }
  std::string out = ReadAll(fds[0]);
  close(fds[0]);
  return out;
}

struct BoxCase {
  const char* name;
  bool error;  // ErrorBox, else InfoBox
  std::string text;
  std::string title;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class BoxTest : public ::testing::TestWithParam<BoxCase> {
 protected:
  Error Show() {
    const BoxCase& c = GetParam();
    Toolkit& toolkit = SystemToolkit();
    return c.error ? toolkit.ErrorBox(c.text, c.title) : toolkit.InfoBox(c.text, c.title);
  }
};

TEST_P(BoxTest, WritesOneLineToStandardOutputAfterEarlierOutput) {
  const BoxCase& c = GetParam();
  Error result;
  const std::string out = CaptureStdout([&] {
    std::fputs("earlier ", stdout);  // still in stdio's buffer
    result = Show();
  });
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(out, "earlier " + c.title + ": " + c.text + "\n");
}

TEST_P(BoxTest, ReportsFailedWrite) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Error result;
  {
    Redirect redirect(STDOUT_FILENO, full);
    result = Show();
  }
  close(full);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), std::string("write standard output: ") + strerror(ENOSPC));
  // Nothing is left behind in stdio for a later write.
  EXPECT_EQ(CaptureStdout([] { std::fflush(stdout); }), "");
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, BoxTest,
    ::testing::Values(BoxCase{"error", true, "Failed to unzip package: bad header",
                              "KVAD AI Browser Installer"},
                      BoxCase{"info", false, "Installed into /home/zoë/KVAD", "Установка"},
                      BoxCase{"empty", false, "", "T"}),
    [](const ::testing::TestParamInfo<BoxCase>& param_info) {
      return std::string(param_info.param.name);
    });

struct ChildRun {
  int status = -1;  // the child's exit status
  std::string tty;  // what it drew on its terminal
  std::string out;  // its standard output
  std::string err;  // its standard error
};

// Runs `body` in a child process of its own session: with a pseudo terminal
// in raw mode as its controlling terminal when `with_terminal` (`columns`
// wide; 0 for a width it does not tell), else with none. Its standard output
// and error are pipes to this process.
ChildRun RunInChild(bool with_terminal, const std::function<int()>& body, int columns = 0) {
  ChildRun run;
  int master = -1;
  std::string slave_name;
  if (with_terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave_name = ptsname(master);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = columns == 0 ? 0 : 24;
    EXPECT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
  }
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (with_terminal) {
      const int slave = open(slave_name.c_str(), O_RDWR);
      if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(90);
      termios mode;
      tcgetattr(slave, &mode);
      cfmakeraw(&mode);
      tcsetattr(slave, TCSANOW, &mode);
    }
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  close(out[1]);
  close(err[1]);
  if (with_terminal) {
    run.tty = ReadAll(master);  // ends with EIO once the child has gone
    close(master);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadAll(out[0]);
  run.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  return run;
}

struct Step {
  const char* text;  // null: set the value
  int64_t value;
};

struct ProgressCase {
  const char* name;
  int64_t maximum;
  std::vector<Step> steps;
  std::string drawn;
};

// Opens a dialog, takes the steps and closes it; checks what a caller relies
// on. Returns 0, or the number of the first check that failed.
int OpenStepClose(const ProgressCase& c) {
  Result<std::unique_ptr<ProgressDialog>> opened = SystemToolkit().OpenProgress("Setup", c.maximum);
  if (!opened.ok()) return 1;
  ProgressDialog& dialog = **opened;
  bool hook_called = false;
  dialog.SetCancelHook([&] { hook_called = true; });
  for (const Step& step : c.steps) {
    const Error result = step.text ? dialog.SetText(step.text) : dialog.SetValue(step.value);
    if (!result.ok()) return 2;
  }
  if (!dialog.Close().ok()) return 3;
  // Ended by the close request: later calls return the cancel and draw nothing.
  if (!Is(dialog.SetValue(1), CanceledError())) return 4;
  if (!Is(dialog.SetText("late"), CanceledError())) return 5;
  if (!dialog.Close().ok()) return 6;
  return hook_called ? 7 : 0;
}

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTest, DrawsOnTerminalOnly) {
  const ChildRun run = RunInChild(true, [] { return OpenStepClose(GetParam()); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.tty, GetParam().drawn);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_P(ProgressTest, DrawsNothingWithoutTerminal) {
  const ChildRun run = RunInChild(false, [] { return OpenStepClose(GetParam()); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

const char kEmpty[] = "[....................]";

// A dialog left open by a failure, then what the program writes next: the
// bar's line is ended first, so nothing is glued to it.
TEST(ProgressLineTest, LaterOutputStartsOnALineOfItsOwn) {
  const ChildRun run = RunInChild(true, [] {
    // Standard output on the terminal too, as a user's is.
    const int tty = open("/dev/tty", O_WRONLY | O_CLOEXEC);
    if (tty < 0 || dup2(tty, STDOUT_FILENO) < 0) return 1;
    Result<std::unique_ptr<ProgressDialog>> first = SystemToolkit().OpenProgress("Setup", 0);
    if (!first.ok() || !(*first)->SetValue(100).ok()) return 2;
    Result<std::unique_ptr<ProgressDialog>> second = SystemToolkit().OpenProgress("Unpack", 0);
    if (!second.ok()) return 3;
    EndProgressLine();
    if (write(STDOUT_FILENO, "an error\n", 9) != 9) return 4;
    if (!SystemToolkit().ErrorBox("failed", "Setup").ok()) return 5;
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.tty, std::string("\rSetup: ") + kEmpty + " 0%" +
                         "\rSetup: [####################] 100%\n" +  //
                         "\rUnpack: " + kEmpty + " 0%\n" +           //
                         "an error\n" +                              //
                         "Setup: failed\n");
}

// The line at several terminal widths: never as wide as the terminal, the bar
// shrinking before the text is cut, characters counted whole.
TEST(ProgressLineTest, FitsTheTerminal) {
  const std::string text = "Downloading KVAD AI Browser... 123.4 MB of 785.0 MB, \xc3\xa9t\xc3\xa9";
  const struct {
    int columns;
    std::string last;  // the last line drawn
  } cases[] = {
      {0, "Setup: Downloading KVAD AI Browser... 123.4 MB of 785.0 MB,... [#####.....] 50%"},
      {120, "Setup: Downloading KVAD AI Browser... 123.4 MB of 785.0 MB, \xc3\xa9t\xc3\xa9 "
            "[##########..........] 50%"},
      {80, "Setup: Downloading KVAD AI Browser... 123.4 MB of 785.0 MB,... [#####.....] 50%"},
      {86, "Setup: Downloading KVAD AI Browser... 123.4 MB of 785.0 MB, \xc3\xa9t\xc3\xa9 "
           "[#######........] 50%"},
      {70, "Setup: Downloading KVAD AI Browser... 123.4 MB of... [#####.....] 50%"},
      {40, "Setup: Downloading ... [#####.....] 50%"},
      {20, "Setup: Downloadi..."},
      {2, "S"},
  };
  for (const auto& c : cases) {
    const ChildRun run = RunInChild(
        true,
        [&] {
          Result<std::unique_ptr<ProgressDialog>> opened = SystemToolkit().OpenProgress("Setup", 0);
          if (!opened.ok() || !(*opened)->SetText(text).ok() || !(*opened)->SetValue(50).ok()) {
            return 1;
          }
          return (*opened)->Close().ok() ? 0 : 2;
        },
        c.columns);
    EXPECT_EQ(run.status, 0);
    const size_t limit = static_cast<size_t>(c.columns == 0 ? 79 : c.columns - 1);
    size_t start = 0;
    std::string last;
    while ((start = run.tty.find('\r', start)) != std::string::npos) {
      const size_t end = run.tty.find_first_of("\r\n", start + 1);
      last = run.tty.substr(start + 1, end - start - 1);
      size_t characters = 0;
      for (char ch : last) characters += (ch & 0xC0) != 0x80;
      EXPECT_LE(characters, limit) << c.columns << ": " << last;
      start = end;
    }
    EXPECT_EQ(last, c.last) << c.columns;
    EXPECT_EQ(run.tty.back(), '\n') << c.columns;
  }
}

// The detail follows the bar while the label keeps a few characters; a bar
// opened indeterminate takes its maximum later.
TEST(ProgressLineTest, DetailFollowsTheBarWhileThereIsRoom) {
  const std::string detail = "48.2 MB of 152.9 MB, 6.1 MB/s, about 17 s left";
  const struct {
    int columns;
    std::string last;  // the last line drawn
  } cases[] = {
      {120, "Setup: Downloading KVAD AI Browser... [##########..........] 50% " + detail},
      {80, "Setup: Downl... [#####.....] 50% " + detail},
      // Too narrow for the detail and a dozen characters of the label.
      {60, "Setup: Downloading KVAD AI Browser... [#######........] 50%"},
  };
  for (const auto& c : cases) {
    const ChildRun run = RunInChild(
        true,
        [&] {
          Result<std::unique_ptr<ProgressDialog>> opened =
              SystemToolkit().OpenProgress("Setup", -1);
          if (!opened.ok()) return 1;
          ProgressDialog& dialog = **opened;
          if (!dialog.SetText("Downloading KVAD AI Browser...").ok() ||
              !dialog.SetMaximum(200).ok() || !dialog.SetValue(100).ok() ||
              !dialog.SetDetail(detail).ok()) {
            return 2;
          }
          if (!dialog.Close().ok()) return 3;
          const bool late_refused = Is(dialog.SetDetail("late"), CanceledError()) &&
                                    Is(dialog.SetMaximum(1), CanceledError());
          return late_refused ? 0 : 4;
        },
        c.columns);
    EXPECT_EQ(run.status, 0);
    const size_t line_start = run.tty.rfind('\r') + 1;
    EXPECT_EQ(run.tty.substr(line_start, run.tty.find_first_of("\n", line_start) - line_start),
              c.last)
        << c.columns;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressTest,
    ::testing::Values(
        ProgressCase{"text_value_and_a_shorter_text",
                     200,
                     {{"Downloading", 0}, {nullptr, 84}, {nullptr, 85}, {"Done", 0}},
                     std::string("\rSetup: ") + kEmpty + " 0%" +              //
                         "\rSetup: Downloading " + kEmpty + " 0%" +           //
                         "\rSetup: Downloading [########............] 42%" +  // 85 draws the same
                         "\rSetup: Done [########............] 42%       " +  //
                         "\n"},
        ProgressCase{"zero_maximum_is_100",
                     0,
                     {{nullptr, 50}, {nullptr, 100}},
                     std::string("\rSetup: ") + kEmpty + " 0%" +
                         "\rSetup: [##########..........] 50%" +
                         "\rSetup: [####################] 100%\n"},
        ProgressCase{
            "values_clamped_and_beyond_32_bits",
            5'000'000'000,
            {{nullptr, -7},
             {nullptr, 2'500'000'000},
             {nullptr, 4'999'999'999},
             {nullptr, 9'000'000'000}},
            std::string("\rSetup: ") + kEmpty + " 0%" + "\rSetup: [##########..........] 50%" +
                "\rSetup: [###################.] 99%" + "\rSetup: [####################] 100%\n"},
        ProgressCase{"indeterminate",
                     -1,
                     {{nullptr, 1}, {nullptr, 2}},
                     "\rSetup: [###.................]"
                     "\rSetup: [.###................]"
                     "\rSetup: [..###...............]\n"}),
    [](const ::testing::TestParamInfo<ProgressCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace kvln::dialog
