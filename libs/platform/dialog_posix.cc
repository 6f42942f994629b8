// The console dialog toolkit of the native build.
//
// A progress dialog draws one line on the controlling terminal (/dev/tty),
// redrawn in place with a carriage return:
//   <title>: <text> [########............] 42% <detail>
// The line stays narrower than the terminal (80 columns when its width is
// unknown), so that it never wraps: the bar shrinks first, then the text is
// cut short with "...", and the detail goes when even that is not enough.
// Characters are counted as one column each.
// Without a terminal it draws nothing; standard output and standard error
// are never touched. It has no user to end it, so it ends only by Close.
// Boxes write "<title>: <text>" as one line to standard output.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "libs/platform/dialog.h"
#include "libs/platform/fs.h"
#include "libs/platform/posix_fd.h"
#include "libs/platform/system_error.h"

namespace kvln::dialog {
namespace {

constexpr int kBarWidth = 20;
constexpr int kNarrowestBar = 10;
constexpr int kUnknownTerminalWidth = 80;

// `value` of `maximum` (clamped to it) scaled onto 0..`scale`, rounding down.
int64_t Scaled(int64_t value, int64_t maximum, int64_t scale) {
  const int64_t clamped = std::clamp<int64_t>(value, 0, maximum);
  return static_cast<int64_t>(static_cast<__int128>(clamped) * scale / maximum);
}

// The terminal's width in columns; 80 when it cannot be told.
int TerminalWidth(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUnknownTerminalWidth;
  return size.ws_col;
}

// The number of characters in UTF-8 `text` (bytes that do not continue one).
size_t CharacterCount(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first `count` characters of UTF-8 `text`.
std::string_view FirstCharacters(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
  }
  return text;
}

// `text` cut to `columns` characters, its end marked with "..." when cut.
std::string CutTo(std::string_view text, size_t columns) {
  if (CharacterCount(text) <= columns) return std::string(text);
  if (columns <= 3) return std::string(FirstCharacters(text, columns));
  return std::string(FirstCharacters(text, columns - 3)) + "...";
}

class ConsoleProgressDialog;
// The dialog whose line is drawn on the terminal without its end, if any.
ConsoleProgressDialog* g_open_line = nullptr;

class ConsoleProgressDialog final : public ProgressDialog {
 public:
  ConsoleProgressDialog(std::string_view title, int64_t maximum)
      : tty_(open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC)),
        title_(title),
        maximum_(ShownMaximum(maximum)) {
    Draw();
  }

  ~ConsoleProgressDialog() override {
    static_cast<void>(Close());
    if (g_open_line == this) g_open_line = nullptr;
  }

  // Ends the drawn line; the next draw starts a new one.
  void EndLine() {
    if (tty_.get() >= 0 && !drawn_.empty()) (void)fs::WriteAll(tty_.get(), "\n", "the terminal");
    drawn_.clear();
    if (g_open_line == this) g_open_line = nullptr;
  }

  Error SetText(std::string_view text) override {
    if (closed_) return CanceledError();
    text_ = text;
    Draw();
    return Error();
  }

  Error SetValue(int64_t value) override {
    if (closed_) return CanceledError();
    value_ = value;
    ++updates_;
    Draw();
    return Error();
  }

  Error SetMaximum(int64_t maximum) override {
    if (closed_) return CanceledError();
    maximum_ = ShownMaximum(maximum);
    Draw();
    return Error();
  }

  Error SetDetail(std::string_view text) override {
    if (closed_) return CanceledError();
    detail_ = text;
    Draw();
    return Error();
  }

  // Ends the line so that later output starts on a line of its own.
  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    EndLine();
    tty_.Reset();
    return Error();
  }

  // Nobody can cancel a console dialog: there is nothing to disable.
  Error DisableCancel() override {
    if (closed_) return CanceledError();
    return Error();
  }

  // Nobody can cancel a console dialog, so the hook is never called.
  void SetCancelHook(std::function<void()> hook) override { hook_ = std::move(hook); }

 private:
  // The bar of `width` cells, then the percentage for a determinate bar.
  std::string Bar(int width) const {
    std::string bar = " [";
    if (maximum_ < 0) {
      // Indeterminate: a short block that moves along with every update.
      const int period = 2 * (width - 3);
      int at = static_cast<int>(updates_ % period);
      if (at > width - 3) at = period - at;
      for (int i = 0; i < width; ++i) bar += (i >= at && i < at + 3) ? '#' : '.';
      bar += "]";
    } else {
      const int64_t filled = Scaled(value_, maximum_, width);
      bar.append(static_cast<size_t>(filled), '#');
      bar.append(static_cast<size_t>(width - filled), '.');
      bar += "] " + std::to_string(Scaled(value_, maximum_, 100)) + "%";
    }
    return bar;
  }

  static int64_t ShownMaximum(int64_t maximum) { return maximum == 0 ? 100 : maximum; }

  // The line for a terminal `columns` wide: one column narrower, so that
  // the cursor after it never wraps. The detail stays while the label keeps
  // a few characters of its own.
  std::string Line(int columns) const {
    constexpr size_t kLabelLeast = 12;
    const size_t room = static_cast<size_t>(std::max(columns - 1, 1));
    std::string label = title_ + ":";
    if (!text_.empty()) label += " " + text_;
    if (!detail_.empty()) {
      const std::string detail = " " + detail_;
      const size_t detail_size = CharacterCount(detail);
      if (room > detail_size + kLabelLeast) {
        const std::string line = LineWithBar(label, room - detail_size);
        if (CharacterCount(line) + detail_size <= room) return line + detail;
      }
    }
    return LineWithBar(label, room);
  }

  // `label` and the bar in at most `room` columns.
  std::string LineWithBar(const std::string& label, size_t room) const {
    const size_t label_size = CharacterCount(label);
    // " [", "]" and the percentage
    const size_t bar_frame = Bar(kNarrowestBar).size() - kNarrowestBar;
    const size_t free = room > label_size + bar_frame ? room - label_size - bar_frame : 0;
    const int width = static_cast<int>(std::clamp<size_t>(free, kNarrowestBar, kBarWidth));
    const std::string bar = Bar(width);
    if (label_size + bar.size() <= room) return label + bar;
    if (room > bar.size() + 3) return CutTo(label, room - bar.size()) + bar;
    return CutTo(label + bar, room);
  }

  // Redraws the line when it changed; a shorter line is padded over the old.
  void Draw() {
    if (tty_.get() < 0) return;
    const int columns = TerminalWidth(tty_.get());
    std::string line = Line(columns);
    if (line == drawn_) return;
    // Another dialog's line is left as it stands, not drawn over.
    if (g_open_line != nullptr && g_open_line != this) g_open_line->EndLine();
    const size_t length = line.size();
    // Padding never reaches the last column either (the terminal may have
    // narrowed since the last draw).
    const size_t shown = CharacterCount(line);
    const size_t to_cover =
        std::min(CharacterCount(drawn_), static_cast<size_t>(std::max(columns - 1, 1)));
    if (shown < to_cover) line.append(to_cover - shown, ' ');
    if (!fs::WriteAll(tty_.get(), "\r" + line, "the terminal").ok()) {
      tty_.Reset();  // the terminal went away: stop drawing
      return;
    }
    line.resize(length);
    drawn_ = std::move(line);
    g_open_line = this;
  }

  posix::Fd tty_;
  const std::string title_;
  int64_t maximum_;  // 100 for a maximum of 0; below 0: indeterminate
  std::string text_;
  std::string detail_;
  int64_t value_ = 0;
  uint64_t updates_ = 0;
  std::string drawn_;  // the line on the terminal, without padding
  bool closed_ = false;
  std::function<void()> hook_;
};

class ConsoleToolkit final : public Toolkit {
 public:
  Result<std::unique_ptr<ProgressDialog>> OpenProgress(std::string_view title,
                                                       int64_t maximum) override {
    return std::unique_ptr<ProgressDialog>(std::make_unique<ConsoleProgressDialog>(title, maximum));
  }

  Error ErrorBox(std::string_view text, std::string_view title) override {
    return WriteLine(text, title);
  }

  Error InfoBox(std::string_view text, std::string_view title) override {
    return WriteLine(text, title);
  }

 private:
  // Whatever stdio holds for standard output goes first, then the line
  // itself, unbuffered, so that a failure is seen here and leaves nothing
  // behind to be written later.
  static Error WriteLine(std::string_view text, std::string_view title) {
    EndProgressLine();
    if (std::fflush(stdout) != 0) {
      const uint32_t code = LastSystemError();
      std::clearerr(stdout);
      return SystemError("flush", "standard output", code);
    }
    std::string line(title);
    line += ": ";
    line += text;
    line += '\n';
    return fs::WriteAll(STDOUT_FILENO, line, "standard output");
  }
};

}  // namespace

Toolkit& SystemToolkit() {
  static ConsoleToolkit toolkit;
  return toolkit;
}

void EndProgressLine() {
  if (g_open_line != nullptr) g_open_line->EndLine();
}

}  // namespace kvln::dialog
