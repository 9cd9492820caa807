// Error and Result<T>: the outcome of a fallible operation, as a value.
//
// An Error is success or a failure with a code and a message. Callers decide
// on the code; the message is for people (log lines, answers, FATAL lines) and
// is never matched on. Every module returns errors this way; nothing throws
// across a module boundary. Success is Error() and nothing else: an error
// built with a message, even an empty one, is a failure.
//
//   Error err = DoThing();
//   if (err) return err;                       // failure: err.message() says why
//   if (err.code() == ErrorCode::kEndOfInput)  // decide on the code, not the text
//   if (err) return WithContext(err, "reading /x");  // "reading /x: ...", same code
//
//   Result<std::string> text = ReadThing();
//   if (!text.ok()) return text.error();
//   Use(*text);
#ifndef QUELLOR_CORE_ERROR_H_
#define QUELLOR_CORE_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quellor {

// What kind of failure an error is. kOk only for success.
enum class ErrorCode : std::uint8_t {
  kOk = 0,
  kUnknown,        // a failure with nothing more to say than its message
  kEndOfInput,     // input ended cleanly, where a new unit could begin
  kNotFound,       // the thing asked for does not exist
  kUnknownOption,  // an option name that is not declared
  kInvalid,        // malformed or unacceptable input
  kIo,             // a system call failed; errnum() tells which errno
};

class Error {
 public:
  Error() = default;  // success
  // A failure with code kUnknown, whatever the message (an empty one too).
  explicit Error(std::string message) : code_(ErrorCode::kUnknown), message_(std::move(message)) {}
  explicit Error(std::string_view message) : Error(std::string(message)) {}
  explicit Error(const char* message) : Error(std::string(message)) {}
  // A failure with a code and, for kIo and kNotFound, the errno behind it.
  // kOk is no failure code: it is taken as kUnknown.
  Error(ErrorCode code, std::string message, int errnum = 0)
      : code_(code == ErrorCode::kOk ? ErrorCode::kUnknown : code), errnum_(errnum), message_(std::move(message)) {}

  // True when this is a failure.
  explicit operator bool() const { return code_ != ErrorCode::kOk; }
  bool ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  // The errno of a failed system call; 0 otherwise.
  int errnum() const { return errnum_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  ErrorCode code_ = ErrorCode::kOk;
  int errnum_ = 0;
  std::string message_;
};

// An error built from the calling operation's name, its subject and errno,
// in the layout "op path: system message" (e.g. "stat /x: No such file or
// directory"). The code is kNotFound for ENOENT, kIo otherwise.
Error SystemError(std::string_view op, std::string_view path, int errnum);

// err with context in front of its message, "context: message", keeping its
// code and errno. A success stays a success.
Error WithContext(const Error& err, std::string_view context);

// The failure of a Result made from a success instead of a value or a
// failure: a fault of the code that made it.
Error NoValueError();

// A value of type T, or the error that kept it from being made.
//
//   Result<int> r = Parse(text);
//   if (!r.ok()) return r.error();
//   int v = *r;
template <typename T>
class Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "a Result's value is never an Error");

 public:
  // A result holding a value.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A failed result. A result always holds a value or a failure, so
  // a success given here becomes the failure NoValueError().
  Result(Error err) : error_(err ? std::move(err) : NoValueError()) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }
  ErrorCode code() const { return error_.code(); }

  // The value; only when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // The value, or fallback when this is a failure.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quellor

#endif  // QUELLOR_CORE_ERROR_H_
