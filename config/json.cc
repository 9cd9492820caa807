/*
 * Turns one JSON configuration document into a flat map from top-level key to text, and formats
 * the numbers in it. DecodeObjectTexts respells negative zeros, parses under a depth limit,
 * refuses a root that is neither an object nor null, and has AppendText write each value.
 * AppendText recurses through arrays and objects and sends numbers through NumberText. The depth
 * check must stay ahead of that recursion, because it is what bounds the call stack.
 */
#include "config/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace quellor::config {
namespace {

using Json = nlohmann::json;

// nlohmann's messages start with a tag such as "[json.exception.parse_error.101] ".
std::string DecoderMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error AppendText(std::string* out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out->append(kNilText);
      return Error();
    case Json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return Error();
    case Json::value_t::string:
      out->append(v.get_ref<const std::string&>());
      return Error();
    case Json::value_t::number_integer:
      out->append(NumberText(static_cast<double>(v.get<std::int64_t>())));
      return Error();
    // Integers pass through double as well, so digits beyond its precision are rounded:
    // 18446744073709551615 comes out as 1.8446744073709552e+19.
    case Json::value_t::number_unsigned:
      out->append(NumberText(static_cast<double>(v.get<std::uint64_t>())));
      return Error();
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Error("JSON number out of range of a 64-bit float");
      out->append(NumberText(d));
      return Error();
    }
    case Json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out->push_back(' ');
        first = false;
        if (Error err = AppendText(out, item)) return err;
      }
      out->push_back(']');
      return Error();
    }
    case Json::value_t::object: {
      out->append("map[");
      bool first = true;
      for (const auto& [key, item] : v.items()) {  // std::map: byte order of key
        if (!first) out->push_back(' ');
        first = false;
        out->append(key).push_back(':');
        if (Error err = AppendText(out, item)) return err;
      }
      out->push_back(']');
      return Error();
    }
    default:
      return Error("unsupported JSON value");
  }
}

// The decoder reads "-0" as the integer 0 and loses its sign; every number is
// a 64-bit float here, so write such tokens as "-0.0" before decoding.
// Returns false when the text holds none.
bool SpellNegativeZeroAsFloat(std::string_view in, std::string* out) {
  bool in_string = false;
  bool found = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < in.size() && in[i + 1] == '0') {
      const char next = i + 2 < in.size() ? in[i + 2] : ' ';
      // A token such as -0.5 or -0e1 is already read as a float, and -01 is left as it is for the
      // decoder to refuse.
      if (next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9')) {
        // In {"k":-0} the minus is at index 5: the first seven characters are copied, .0 is added
        // and copied becomes 7, which leaves the closing brace for the final append.
        out->append(in.substr(copied, i + 2 - copied)).append(".0");
        copied = i + 2;
        found = true;
      }
    }
  }
  if (found) out->append(in.substr(copied));
  return found;
}

}  // namespace

Error DecodeObjectTexts(std::string_view bytes, std::map<std::string, std::string>* out) {
  // Cleared first, so an error from parsing or the root checks leaves the map empty. An error in
  // the last loop leaves the keys converted before it.
  out->clear();
  bool too_deep = false;
  Json::parser_callback_t limit_depth = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxJsonDepth) {
      too_deep = true;
      return false;  // drop the subtree; the document is refused below
    }
    return true;
  };
  // Declared outside the if because bytes may view it until parsing is done.
  std::string respelled;
  if (SpellNegativeZeroAsFloat(bytes, &respelled)) bytes = respelled;
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end(), limit_depth);
  } catch (const std::exception& e) {
    return Error(DecoderMessage(e));
  }
  // Tested before doc is looked at, since dropped subtrees leave it incomplete. A syntax error
  // takes precedence, as parse throws before this point.
  if (too_deep) return Error(fmt::format("JSON nesting deeper than {} levels", kMaxJsonDepth));
  if (doc.is_null()) return Error();
  if (!doc.is_object()) {
    return Error(fmt::format("cannot apply a JSON {}: the configuration must be a JSON object", KindName(doc)));
  }
  for (const auto& [key, value] : doc.items()) {
    std::string text;
    if (Error err = AppendText(&text, value)) return err;
    (*out)[key] = std::move(text);
  }
  return Error();
}

// Splits the scientific form into digits and exponent and lays them out again: 123456.5 arrives as
// 1.234565e+05, giving digits 1234565 and exponent 5, so six digits go before the point.
std::string NumberText(double v) {
  // Shortest round-trip digits in scientific form, e.g. "1.234567e+06".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // Infinities and NaN have no exponent part to split, so they leave here.
  if (!std::isfinite(v)) return std::string(sci);

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
  } else if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    // 100000 has the single digit 1 and exponent 5, so int_len is 6 and five zeros are appended.
    if (digits.size() <= int_len) {
      out.append(digits).append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len).append(".").append(digits, int_len);
    }
  } else {
    // 0.00012 is 1.2e-04, so three zeros follow the point and then the digits 12.
    out.append("0.").append(static_cast<std::size_t>(-exp - 1), '0').append(digits);
  }
  return out;
}

}  // namespace quellor::config
