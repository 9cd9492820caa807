// UTF-8 text measured and cut by character: the width a text takes in a
// column of a terminal table, and a cut to a byte budget that does not split a
// character. Both look at the bytes only; text that is not valid UTF-8 is
// measured and cut without complaint.
#ifndef QUELLOR_CORE_UTF8_H_
#define QUELLOR_CORE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace quellor {

// True for the bytes that continue a UTF-8 character (0x80 to 0xBF).
inline bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The display width of s: one column per character, that is per byte that
// does not continue a character.
std::size_t DisplayWidth(std::string_view s);

// The length of s cut to at most max bytes, moved back to the start of a
// UTF-8 character that the cut would split. Bytes that are not part of a
// whole character are cut like single characters.
std::size_t CutAtCharacter(std::string_view s, std::size_t max);

}  // namespace quellor

#endif  // QUELLOR_CORE_UTF8_H_
