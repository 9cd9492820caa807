// Three-part version numbers (major.minor.patch, each 0 to 9999) held as
// text: a lenient parser for release texts such as kernel releases, a
// zero-padded form, and comparison through that form.
//
//   Result<Version> v = NewGeneric("5.4.0-42-generic");
//   bool new_enough = v.ok() && Compare(*v, Version("3.0.0")) >= 0;
#ifndef QUELLOR_CORE_VERSION_VERSION_H_
#define QUELLOR_CORE_VERSION_VERSION_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quellor::version {

// A version text. NewGeneric always makes the canonical form "M.m.p"; a
// literal in that form may be written directly.
class Version {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  friend bool operator==(const Version&, const Version&) = default;

 private:
  std::string text_;
};

// Major, minor and patch.
using Triple = std::array<int, 3>;

// Parses the leading version number of text: the digits and points before the
// first other character, split at ".", the first three pieces (missing ones
// count as 0, pieces after the third are ignored). An empty piece or one above
// 9999 is the error "invalid version string '<kept text>'" (kInvalid).
Result<Version> NewGeneric(std::string_view text);

// 1 if a is greater, -1 if smaller, 0 if equal (versions in the three-part form).
int Compare(const Version& a, const Version& b);

// The numbers of version zero-padded to at least width digits (4 when width is
// absent or below 1), joined by ".": Padded(5.4.0) is "0005.0004.0000".
std::string Padded(const Version& version, std::optional<int> width = std::nullopt);

// The lenient split behind NewGeneric.
Result<Triple> ToArrGeneric(std::string_view text);
// The strict split: exactly three pieces, each a decimal number 0 to 9999;
// otherwise "invalid version string '<text>'".
Result<Triple> ToArr(std::string_view text);
// True unless c is a decimal digit or ".".
bool NonDigitOrDot(char c);

}  // namespace quellor::version

#endif  // QUELLOR_CORE_VERSION_VERSION_H_
