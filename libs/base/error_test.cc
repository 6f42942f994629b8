#include "libs/base/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

namespace kvln {
namespace {

TEST(ErrorTest, EmptyErrorIsSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(ok.cause().ok());
}

TEST(ErrorTest, FormatVerbs) {
  const Error inner("disk full");
  struct Case {
    Error got;
    std::string want;
  };
  const Case cases[] = {
      {Errorf("plain"), "plain"},
      {Errorf("failed to create: %s: %w", std::string("C:\\a"), inner),
       "failed to create: C:\\a: disk full"},
      {Errorf("HTTP status code: %d: %s", 404, "<html>"), "HTTP status code: 404: <html>"},
      {Errorf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Errorf("100%% done"), "100% done"},
      {Errorf("trailing %"), "trailing %"},
      {Errorf("missing %s and %d"), "missing %!s and %!d"},
      {Errorf("kind %d", "text"), "kind %!d"},
      {Errorf("nil %w", Error()), "nil <nil>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.message(), c.want);
}

TEST(ErrorTest, WrapKeepsCauseChainAndIdentity) {
  const Error root("root cause");
  const Error middle = Errorf("failed to set dialog value: %w", CanceledError());
  const Error outer = Errorf("Failed to read response body: %w", middle);

  EXPECT_EQ(outer.message(),
            "Failed to read response body: failed to set dialog value: dialog canceled");
  EXPECT_TRUE(Is(outer, CanceledError()));
  EXPECT_TRUE(Is(outer, middle));
  EXPECT_FALSE(Is(outer, root));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("dialog canceled"), CanceledError()));
  // Only the first %w becomes the cause.
  const Error two = Errorf("%w then %w", root, CanceledError());
  EXPECT_EQ(two.message(), "root cause then dialog canceled");
  EXPECT_TRUE(Is(two, root));
  EXPECT_FALSE(Is(two, CanceledError()));
}

TEST(ErrorTest, CodeIsFoundDownTheChain) {
  const Error system("open x: not found", Error(), ErrorCode::kNotFound);
  const Error wrapped = Errorf("failed to open: %s: %w", "x", system);
  EXPECT_EQ(wrapped.code(), ErrorCode::kNotFound);
  EXPECT_TRUE(HasCode(wrapped, ErrorCode::kNotFound));
  EXPECT_FALSE(HasCode(Error(), ErrorCode::kNotFound));
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Errorf("odd: %d", n);
  return n / 2;
}

Result<int> Quarter(int n) {
  KVLN_ASSIGN_OR_RETURN(int half, Half(n));
  KVLN_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, ResultPropagates) {
  Result<int> good = Quarter(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 2);
  Result<int> bad = Quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "odd: 3");
}

// A callee that hands back "no error" where its result type wants a failure.
Result<int> Faulty() { return Error(); }

Error UsesFaulty(bool* went_on) {
  KVLN_ASSIGN_OR_RETURN(int value, Faulty());
  *went_on = value >= 0;
  return Error();
}

TEST(ErrorTest, ResultFromEmptyErrorIsAFailure) {
  Result<int> result = Faulty();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), ErrorCode::kOther);
  EXPECT_NE(result.error().message().find("internal error"), std::string::npos);
  // Propagation must not turn it into success and skip the caller's rest.
  bool went_on = false;
  const Error err = UsesFaulty(&went_on);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(went_on);
}

TEST(ErrorTest, ErrorFromCurrentException) {
  struct Case {
    std::function<void()> thrower;
    std::string message;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("hook broke"); }, "internal error: hook broke"},
      {[] { throw std::bad_alloc(); }, "internal error: std::bad_alloc"},
      {[] { throw 42; }, "internal error: an unknown exception"},
  };
  for (const Case& c : cases) {
    Error err;
    try {
      c.thrower();
    } catch (...) {
      err = ErrorFromCurrentException();
    }
    EXPECT_EQ(err.message(), c.message);
  }
}

}  // namespace
}  // namespace kvln
