/*
 * Errors form a chain: each failure points to a shared constant node with its text, code and
 * cause, and an error without a node is success. Lookups walk from the outermost error inward and
 * stop at the first success.
 */
#include "libs/base/error.h"

#include <exception>

namespace kvln {
namespace {

// Made before it can be needed: at the time it stands in, memory may be out.
const Error kInternalErrorFallback("internal error: out of memory");

}  // namespace

struct Error::Node {
  std::string message;
  Error cause;
  ErrorCode code;
};

Error::Error(std::string message, Error cause, ErrorCode code)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause), code})) {}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

const Error& Error::cause() const {
  static const Error kNoCause;
  return node_ ? node_->cause : kNoCause;
}

// The outermost code that is set wins: a kNone error wrapped around a kNotDirectory one gives
// kNotDirectory.
ErrorCode Error::code() const {
  for (const Error* e = this; !e->ok(); e = &e->cause()) {
    if (e->node_->code != ErrorCode::kNone) return e->node_->code;
  }
  return ErrorCode::kNone;
}

bool Is(const Error& err, const Error& target) {
  // The loop below never visits a success, so that target is settled here.
  if (target.ok()) return err.ok();
  for (const Error* e = &err; !e->ok(); e = &e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

const Error& CanceledError() {
  static const Error kCanceled("dialog canceled");
  return kCanceled;
}

Error ErrorfImpl(std::string_view format, const FormatArg* args, size_t count) {
  std::string text;
  Error cause;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      text += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      text += '%';
      continue;
    }
    // An argument is used up even when its type does not fit the verb: text given to %d yields
    // "%!d".
    const FormatArg* arg = next < count ? &args[next++] : nullptr;
    const auto* str = arg ? std::get_if<std::string_view>(&arg->value()) : nullptr;
    const auto* num = arg ? std::get_if<int64_t>(&arg->value()) : nullptr;
    const auto* err = arg ? std::get_if<const Error*>(&arg->value()) : nullptr;
    if (verb == 's' && str) {
      text += *str;
    } else if (verb == 'd' && num) {
      text += std::to_string(*num);
    } else if (verb == 'w' && err) {
      text += (*err)->ok() ? std::string("<nil>") : (*err)->message();
      // Only the first failure given to %w becomes the cause; later ones add just their text.
      if (cause.ok()) cause = **err;
    } else {
      text += "%!";
      text += verb;
    }
  }
  return Error(std::move(text), std::move(cause));
}

Error EmptyErrorAsFailure() {
  return Error("internal error: a result was made from an empty error", Error(), ErrorCode::kOther);
}

// Call it only while an exception is being handled, since a bare throw otherwise ends the program.
// The outer try catches a failure to build the message itself, such as running out of memory.
Error ErrorFromCurrentException() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return Errorf("internal error: %s", e.what());
    } catch (...) {
      return Error("internal error: an unknown exception");
    }
  } catch (...) {
    return kInternalErrorFallback;
  }
}

}  // namespace kvln
