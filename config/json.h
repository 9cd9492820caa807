// JSON for the configuration library: reading one configuration document
// into the text forms of its values. (JSON strings are written by
// AppendJsonString in core/format.h.)
//
// Text forms of decoded values: a string is itself; true/false are "true" and
// "false"; null is "<nil>"; a number is read as a 64-bit float and written in
// its shortest round-trip digits ("100000", "1e+06", "1.234567e+06", "1e-05",
// "2.5"); an array is "[a b]"; an object is "map[k1:v1 k2:v2]" in byte order
// of key.
#ifndef QUELLOR_CONFIG_JSON_H_
#define QUELLOR_CONFIG_JSON_H_

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quellor::config {

// Decodes bytes as one JSON document holding an object, and gives each key
// with the text form of its value (a key given twice keeps its last value).
// A document that is null gives no entries. Malformed text, an empty
// document, text after the value, a value that is not an object, and nesting
// deeper than kMaxJsonDepth are errors.
Error DecodeObjectTexts(std::string_view bytes, std::map<std::string, std::string>* out);

inline constexpr int kMaxJsonDepth = 512;

// The shortest text that reads back as v, in exponent form when the decimal
// exponent is below -4 or at least 6.
std::string NumberText(double v);

}  // namespace quellor::config

#endif  // QUELLOR_CONFIG_JSON_H_
