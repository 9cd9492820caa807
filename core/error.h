// Error: the result of a fallible operation, as a value.
//
// An Error carries a message text; the empty text means success. Every module
// returns errors this way; nothing throws across a module boundary.
//
//   Error err = DoThing();
//   if (err) return err;          // failure: err.message() says why
#ifndef QUELLOR_CORE_ERROR_H_
#define QUELLOR_CORE_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace quellor {

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(std::string_view message) : message_(message) {}
  explicit Error(const char* message) : message_(message) {}

  // True when this is a failure.
  explicit operator bool() const { return !message_.empty(); }
  bool ok() const { return message_.empty(); }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
};

// An error built from the calling operation's name, its subject and errno,
// in the layout "op path: system message" (e.g. "stat /x: No such file or directory").
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace quellor

#endif  // QUELLOR_CORE_ERROR_H_
