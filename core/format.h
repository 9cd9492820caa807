// Text forms shared by log lines and error messages.
//
// The system writes values in a few fixed forms: a text quoted with backslash
// escapes ("%q"), the same cut to its first N characters ("%.20q"), the default
// form of a value ("%v": a list as its items separated by single blanks inside
// square brackets, an error as its message, an absent value as "<nil>").
// Messages are built with fmt; these helpers supply the forms fmt lacks.
#ifndef QUELLOR_CORE_FORMAT_H_
#define QUELLOR_CORE_FORMAT_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"

namespace quellor {

// The text of an absent value.
inline constexpr std::string_view kNilText = "<nil>";

// Appends s in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \"
// by name, other control bytes and bytes that are not valid UTF-8 as \xNN,
// non-printable characters as \uNNNN or \UNNNNNNNN; printable UTF-8 unchanged.
void AppendQuoted(std::string* out, std::string_view s);
std::string Quote(std::string_view s);
// Quote of at most the first max_chars characters of s (a byte that is not
// valid UTF-8 counts as one character).
std::string QuotePrefix(std::string_view s, std::size_t max_chars);

// The three escapers below have different rules on purpose: each serves a
// reader that expects its own form.
//
// AppendQuoted/Quote: the "%q" form above, for log lines and error texts.
//
// AppendControlEscaped: text that must stay on one line and must not reach
// a terminal as a control sequence (log messages, text taken from other
// processes), written without quotes. C0 controls and DEL become the
// backslash escapes of the quoted form (\n, \t and the like by name, the
// others \xNN), C1 controls \u0080..\u009f, bytes that are not valid UTF-8
// \xNN. Every other byte, backslashes and valid UTF-8 included, stays as it
// is, so text without such bytes comes out unchanged.
void AppendControlEscaped(std::string* out, std::string_view s);
//
// AppendJsonString: s as a JSON string: \" \\ \n \r \t, \u00xx for other
// control characters, \u2028 and \u2029 escaped; <, > and & as they are.
// Bytes that are not valid UTF-8 become U+FFFD, so the output is always valid
// JSON.
void AppendJsonString(std::string* out, std::string_view s);

// Default text forms ("%v"). Texts are unchanged, integers decimal, booleans
// true/false, errors their message, lists "[a b c]", absent values "<nil>".
inline void AppendValue(std::string* out, std::string_view v) { out->append(v); }
inline void AppendValue(std::string* out, const char* v) { out->append(v); }
inline void AppendValue(std::string* out, const std::string& v) { out->append(v); }
inline void AppendValue(std::string* out, const Error& e) { out->append(e.message()); }
inline void AppendValue(std::string* out, bool v) { out->append(v ? "true" : "false"); }
void AppendValue(std::string* out, std::int64_t v);
void AppendValue(std::string* out, std::uint64_t v);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void AppendValue(std::string* out, T v) {
  if constexpr (std::is_signed_v<T>) {
    AppendValue(out, static_cast<std::int64_t>(v));
  } else {
    AppendValue(out, static_cast<std::uint64_t>(v));
  }
}
template <typename T>
void AppendValue(std::string* out, const std::vector<T>& list) {
  out->push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out->push_back(' ');
    AppendValue(out, list[i]);
  }
  out->push_back(']');
}
template <typename T>
void AppendValue(std::string* out, const std::optional<T>& v) {
  if (v) {
    AppendValue(out, *v);
  } else {
    out->append(kNilText);
  }
}

// The default text form of one value.
template <typename T>
std::string ValueText(const T& v) {
  std::string out;
  AppendValue(&out, v);
  return out;
}

// Whether a value counts as text when values are joined in the plain form
// (a blank goes between two neighbours only when neither is text).
template <typename T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

}  // namespace quellor

// fmt prints an Error as its message.
template <>
struct fmt::formatter<quellor::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quellor::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#endif  // QUELLOR_CORE_FORMAT_H_
