// Error values: a message and an optional cause, passed up the call chain.
//
// An `Error` is either empty (success) or holds an immutable node with the
// message text, the wrapped cause and an optional portable error code. Nodes
// are shared, so copying an error is cheap and keeps its identity: a sentinel
// such as `CanceledError()` can be recognised anywhere in a chain with `Is`.
//
// Thread safety: error values are immutable and may be passed between threads.
#ifndef KVLN_BASE_ERROR_H_
#define KVLN_BASE_ERROR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kvln {

// Portable classification of system failures, so that callers can tell
// "does not exist" from other failures on both platforms.
enum class ErrorCode {
  kNone = 0,
  kNotFound,
  kExists,
  kNotDirectory,
  kIsDirectory,
  kPermission,
  kInvalidArgument,
  kNotEmpty,
  // Held by another process: a lock taken, a file open without sharing.
  kBusy,
  // A connection to a server refused, reset or closed before it answered:
  // asking again later may succeed.
  kConnectionFailed,
  kOther,
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with `message`, an optional `cause` and an optional code.
  explicit Error(std::string message, Error cause = Error(), ErrorCode code = ErrorCode::kNone);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text; empty for success.
  const std::string& message() const;
  // The wrapped error; empty when there is none.
  const Error& cause() const;
  // This error's own code, or the first code found down the chain.
  ErrorCode code() const;

  // True when both refer to the same error node (identity, not text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// True when `target` is `err` itself or lies anywhere in its chain of causes.
bool Is(const Error& err, const Error& target);

// True when the chain of `err` carries `code`.
inline bool HasCode(const Error& err, ErrorCode code) { return !err.ok() && err.code() == code; }

// The toolkit's distinguished cancel error, text "dialog canceled".
const Error& CanceledError();

// One argument of `Errorf`.
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(text) {}
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}
  FormatArg(const char* text) : value_(std::string_view(text)) {}
  template <typename Int,
            typename = std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool> &&
                                        !std::is_same_v<Int, char>>>
  FormatArg(Int number) : value_(static_cast<int64_t>(number)) {}
  FormatArg(const Error& error) : value_(&error) {}

  const std::variant<std::string_view, int64_t, const Error*>& value() const { return value_; }

 private:
  std::variant<std::string_view, int64_t, const Error*> value_;
};

// Builds an error from a format with the verbs "%s" (a text), "%d" (a decimal
// integer) and "%w" (an error: its text is inserted and the first "%w" error
// becomes the cause). "%%" writes a percent sign. A verb whose argument is
// missing or of the wrong kind is written as "%!" followed by the verb letter,
// so a faulty format shows in the text instead of crashing.
Error ErrorfImpl(std::string_view format, const FormatArg* args, size_t count);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(int64_t{0})};
  return ErrorfImpl(format, list, sizeof...(Args));
}

// The error that stands in for an empty error given where a failure was
// due: a result made from "no error" must never read as success.
Error EmptyErrorAsFailure();

// The error for the exception being handled, for the edge of a thread or a
// callback that no exception may cross: "internal error: <what()>", or
// "internal error: an unknown exception". Call it inside a catch block only.
// Never throws: when even this error cannot be made, a shared one made at
// start-up ("internal error: out of memory") stands in.
Error ErrorFromCurrentException() noexcept;

// Either a value or an error, never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : value_(error.ok() ? EmptyErrorAsFailure() : std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(value_); }
  const Error& error() const {
    static const Error kNoError;
    return ok() ? kNoError : std::get<Error>(value_);
  }
  T& value() & { return std::get<T>(value_); }
  const T& value() const& { return std::get<T>(value_); }
  T&& value() && { return std::get<T>(std::move(value_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> value_;
};

}  // namespace kvln

#define KVLN_CONCAT_INNER_(a, b) a##b
#define KVLN_CONCAT_(a, b) KVLN_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Error) from the enclosing function.
#define KVLN_RETURN_IF_ERROR(expr)         \
  do {                                     \
    ::kvln::Error kvln_err_ = (expr);      \
    if (!kvln_err_.ok()) return kvln_err_; \
  } while (0)

// Declares `lhs` from the value of `expr` (a Result), or returns its error.
#define KVLN_ASSIGN_OR_RETURN(lhs, expr) \
  KVLN_ASSIGN_OR_RETURN_IMPL_(KVLN_CONCAT_(kvln_result_, __LINE__), lhs, expr)
#define KVLN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return tmp.error();                \
  lhs = std::move(tmp).value()

#endif  // KVLN_BASE_ERROR_H_
