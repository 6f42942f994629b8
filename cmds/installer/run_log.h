// The log of one installer run: a plain-text file, one line per event, each
// line starting with the time (UTC, to the millisecond).
//
// A log that cannot be opened or written never fails the run: the first
// failure is reported once through the warning callback and later events are
// dropped. Text is written with its control bytes escaped, and every address
// in it without its password. Any thread may log; lines never mix.
#ifndef KVLN_CMDS_INSTALLER_RUN_LOG_H_
#define KVLN_CMDS_INSTALLER_RUN_LOG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/platform/fs.h"

namespace kvln::installer {

// One HTTP request as the log shows it.
struct RequestRecord {
  std::string url;
  std::string range;          // the Range asked for ("bytes=0-99"); empty for none
  int status = 0;             // 0 when no response came
  int64_t declared = -1;      // the declared length; -1 for none
  uint64_t bytes = 0;         // the body bytes read
  std::chrono::steady_clock::duration duration{};
  Error error;                // how it failed, if it did
};

class RunLog {
 public:
  using Warn = std::function<void(std::string_view)>;

  // A log that writes nowhere (tests, and runs whose log could not be opened).
  RunLog() = default;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Opens the log at `path` for this run, making its folder. With
  // `keep_previous`, an existing log is first renamed to `path` + ".1"
  // (replacing the one there); otherwise it is overwritten. On failure the
  // log writes nowhere and `warn` gets one line saying why.
  void Open(const std::string& path, bool keep_previous, Warn warn);

  // The file being written; "" when the log writes nowhere.
  const std::string& path() const { return path_; }

  // One call per event; each writes one line.
  // The program, its version and the options of the run.
  void Start(std::string_view program, std::string_view version, std::string_view options);
  // A folder or file the run resolved, and what it is for.
  void Folder(std::string_view what, std::string_view path);
  // A setting that shapes the run (a proxy, a quiet run).
  void Setting(std::string_view name, std::string_view value);
  void PhaseStart(std::string_view phase);
  // The phase's end, its duration since PhaseStart, and its error if any.
  void PhaseEnd(std::string_view phase, std::chrono::steady_clock::duration took,
                const Error& err);
  void Request(const RequestRecord& request);
  // A change on disk or in the registry: what was done ("replace folder",
  // "set value", "write file") and to what.
  void Change(std::string_view what, std::string_view subject);
  // A change taken back: what was undone and to what.
  void Undo(std::string_view what, std::string_view subject);
  // Anything else worth a line.
  void Note(std::string_view text);
  // The run's outcome: `done` ("installed", "removed"), "cancelled by the
  // user" (or "declined by the user" when the chain holds `declined`), or the
  // error and each cause in its chain on a line of its own.
  void Outcome(const Error& err, std::string_view done = "installed",
               const Error& declined = Error());

 private:
  // Writes "<time> <kind> <text>" with the text's control bytes escaped.
  void Write(std::string_view kind, std::string_view text);

  std::mutex mutex_;
  fs::File file_;
  std::string path_;
  Warn warn_;
};

// The line of one request, written to the log when it goes out of scope with
// what it was told by then: one declaration where the request starts and a
// call or two as it goes, whatever way the caller returns.
class RequestLine {
 public:
  RequestLine(RunLog& log, std::string url);
  ~RequestLine();
  RequestLine(const RequestLine&) = delete;
  RequestLine& operator=(const RequestLine&) = delete;

  void Range(std::string range) { record_.range = std::move(range); }
  void Responded(int status, int64_t declared);
  void Read(uint64_t bytes) { record_.bytes = bytes; }
  // `bytes` more of the body were read.
  void Add(uint64_t bytes) { record_.bytes += bytes; }
  void Failed(const Error& err) { record_.error = err; }
  // Writes the line now, rather than when it goes out of scope.
  void Finish();

 private:
  RunLog& log_;
  RequestRecord record_;
  bool written_ = false;
  std::chrono::steady_clock::time_point started_;
};

// A log that writes nowhere, shared by environments that have none.
RunLog& NoLog();

// "1.234 s": a duration for a log line.
std::string Seconds(std::chrono::steady_clock::duration duration);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_RUN_LOG_H_
