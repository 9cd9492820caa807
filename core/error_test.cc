#include "core/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace quellor {
namespace {

TEST(Error, CodesAndMessages) {
  Error nope = SystemError("stat", "/nope", ENOENT);
  EXPECT_EQ(nope.message(), "stat /nope: No such file or directory");
  EXPECT_EQ(nope.code(), ErrorCode::kNotFound);
  EXPECT_EQ(nope.errnum(), ENOENT);
  Error denied = SystemError("open", "/x", EACCES);
  EXPECT_EQ(denied.code(), ErrorCode::kIo);
  EXPECT_EQ(denied.errnum(), EACCES);

  EXPECT_EQ(Error("boom").code(), ErrorCode::kUnknown);
  Error eof(ErrorCode::kEndOfInput, "EOF");
  EXPECT_TRUE(eof);
  EXPECT_NE(eof, Error("EOF"));  // same text, other code
}

TEST(Error, OnlyTheDefaultIsSuccess) {
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(Error());
  // A message gathered from somewhere that turns out empty is still a failure.
  for (const Error& err : {Error(""), Error(std::string()), Error(std::string_view()), Error(ErrorCode::kOk, ""),
                           Error(ErrorCode::kOk, "x")}) {
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.code(), ErrorCode::kUnknown);
  }
}

TEST(Error, WithContextKeepsCodeAndErrno) {
  const Error wrapped = WithContext(SystemError("open", "/x", EACCES), "reading settings");
  EXPECT_EQ(wrapped.message(), "reading settings: open /x: Permission denied");
  EXPECT_EQ(wrapped.code(), ErrorCode::kIo);
  EXPECT_EQ(wrapped.errnum(), EACCES);

  const Error twice = WithContext(WithContext(SystemError("stat", "/y", ENOENT), "b"), "a");
  EXPECT_EQ(twice.message(), "a: b: stat /y: No such file or directory");
  EXPECT_EQ(twice.code(), ErrorCode::kNotFound);
  EXPECT_EQ(twice.errnum(), ENOENT);

  EXPECT_EQ(WithContext(Error(""), "ctx"), Error("ctx: "));
  EXPECT_TRUE(WithContext(Error(), "ctx").ok());  // nothing to add context to
}

TEST(Result, IsAValueOrAFailureNeverNeither) {
  Result<std::string> good(std::string("text"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "text");
  EXPECT_EQ(good->size(), 4u);
  EXPECT_TRUE(good.error().ok());

  Result<std::string> bad(Error(ErrorCode::kNotFound, "gone", ENOENT));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.code(), ErrorCode::kNotFound);
  EXPECT_EQ(bad.error().errnum(), ENOENT);
  EXPECT_EQ(bad.value_or("fallback"), "fallback");

  // A success handed over where a failure belongs: a caller that passes
  // error() on must not see a success without a value.
  Result<std::string> neither = Error();
  EXPECT_FALSE(neither.ok());
  EXPECT_TRUE(neither.error());
  EXPECT_EQ(neither.error(), NoValueError());
}

}  // namespace
}  // namespace quellor
