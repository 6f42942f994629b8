/*
 * Formats the events of a run as text lines and appends them to one log file. The event methods
 * build their text and pass it to Write, which adds the time and kind, cleans the text and writes
 * the line under the mutex. Open has to succeed before anything reaches the disk; until then, and
 * after a failed write, Write returns at once and events are dropped. RequestLine gathers the
 * facts of one request and hands them to the log a single time, at Finish or on destruction, so
 * the log must outlive it.
 */
#include "cmds/installer/run_log.h"

#include <cstdio>
#include <utility>

#include "libs/base/path.h"
#include "libs/base/quote.h"

namespace kvln::installer {
namespace {

// "2026-12-16T15:40:01.123Z"
std::string UtcNow() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  // Splitting at midnight UTC gives the date from the whole days and the clock time from the
  // remainder, which is never negative because floor rounds down.
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(now - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace

RequestLine::RequestLine(RunLog& log, std::string url)
    : log_(log), started_(std::chrono::steady_clock::now()) {
  record_.url = std::move(url);
}

void RequestLine::Responded(int status, int64_t declared) {
  record_.status = status;
  record_.declared = declared;
}

// The flag makes the destructor's call do nothing after an explicit Finish. Facts told to the
// object after that no longer reach the log.
void RequestLine::Finish() {
  if (written_) return;
  written_ = true;
  record_.duration = std::chrono::steady_clock::now() - started_;
  log_.Request(record_);
}

RequestLine::~RequestLine() { Finish(); }

RunLog& NoLog() {
  static RunLog nowhere;
  return nowhere;
}

// Whole milliseconds, the rest cut off: 1234 ms gives "1.234 s" and 59 ms gives "0.059 s".
std::string Seconds(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// The mutex is held throughout, also while `warn` is called, so the callback must not log to this
// object: the mutex is not recursive and would deadlock.
void RunLog::Open(const std::string& path, bool keep_previous, Warn warn) {
  std::lock_guard lock(mutex_);
  warn_ = std::move(warn);
  const auto fail = [&](const Error& err) {
    if (warn_) warn_("The log cannot be written, the run goes on without it: " + err.message());
  };
  if (Error err = fs::MakeDirAll(ParentPath(path), 0755)) return fail(err);
  if (keep_previous && fs::Lstat(path).ok()) {
    const std::string previous = path + ".1";
    (void)fs::Remove(previous);  // a missing one is the usual case
    if (Error err = fs::Rename(path, previous)) return fail(err);
  }
  Result<fs::File> opened = fs::CreateTruncate(path, 0644);
  if (!opened.ok()) return fail(opened.error());
  file_ = std::move(opened).value();
  // Set only once the file is open, so a first Open that fails leaves path() empty.
  path_ = path;
}

void RunLog::Write(std::string_view kind, std::string_view text) {
  // Locked before the time is taken, so lines stand in the file in the order they were stamped.
  std::lock_guard lock(mutex_);
  if (!file_.is_open()) return;
  std::string line = UtcNow();
  line += ' ';
  line += kind;
  line += ' ';
  // Whatever quotes an address (an error message, an option) loses its password.
  line += EscapeControlBytes(WithoutPasswords(text));
  // Added after the escaping, which would otherwise turn the line's own end into visible text.
  line += '\n';
  if (Error err = file_.Write(line.data(), line.size())) {
    // Reported once; the log stops here rather than failing the run.
    static_cast<void>(file_.Close());
    if (warn_) warn_("The log cannot be written, the run goes on without it: " + err.message());
  }
}

void RunLog::Start(std::string_view program, std::string_view version, std::string_view options) {
  Write("start", std::string(program) + " " + std::string(version) + " " + std::string(options));
}

void RunLog::Folder(std::string_view what, std::string_view path) {
  Write("folder", std::string(what) + ": " + std::string(path));
}

void RunLog::Setting(std::string_view name, std::string_view value) {
  Write("setting", std::string(name) + ": " + std::string(value));
}

void RunLog::PhaseStart(std::string_view phase) { Write("phase", std::string(phase) + ": start"); }

// The line says only that the phase failed; the error's message is not in it.
void RunLog::PhaseEnd(std::string_view phase, std::chrono::steady_clock::duration took,
                      const Error& err) {
  Write("phase", std::string(phase) + ": " + (err.ok() ? "end" : "failed") + " after " +
                     Seconds(took));
}

// With range "bytes=0-99", status 206 and 100 bytes declared and read in 250 ms, the text ends
// "bytes=0-99: status 206, declared 100 bytes, read 100 bytes in 0.250 s". A declared length of 0
// is still shown as declared.
void RunLog::Request(const RequestRecord& request) {
  std::string text = "GET " + request.url;
  if (!request.range.empty()) text += " " + request.range;
  if (request.status != 0) text += ": status " + std::to_string(request.status);
  text += request.declared >= 0 ? ", declared " + std::to_string(request.declared) + " bytes"
                                : std::string(", no declared length");
  text += ", read " + std::to_string(request.bytes) + " bytes in " + Seconds(request.duration);
  if (!request.error.ok()) text += ", failed: " + request.error.message();
  Write("request", text);
}

void RunLog::Change(std::string_view what, std::string_view subject) {
  Write("change", std::string(what) + ": " + std::string(subject));
}

void RunLog::Undo(std::string_view what, std::string_view subject) {
  Write("undo", std::string(what) + ": " + std::string(subject));
}

void RunLog::Note(std::string_view text) { Write("note", text); }

void RunLog::Outcome(const Error& err, std::string_view done, const Error& declined) {
  if (err.ok()) return Write("outcome", done);
  // Tested before the cancel, so an error whose chain holds both is logged as declined.
  if (!declined.ok() && Is(err, declined)) return Write("outcome", "declined by the user");
  if (Is(err, CanceledError())) return Write("outcome", "cancelled by the user");
  Write("outcome", "failed: " + err.message());
  // Starts at the first cause, as the line above already has the error's own message, and stops at
  // the first empty error.
  for (const Error* cause = &err.cause(); !cause->ok(); cause = &cause->cause()) {
    Write("cause", cause->message());
  }
}

}  // namespace kvln::installer
