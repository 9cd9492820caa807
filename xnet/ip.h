// IP address values and their text forms.
//
// Accepted text: IPv4 as four decimal fields 0 to 255 joined by "." (leading
// zeros allowed: "010.0.0.1" is 10.0.0.1); IPv6 as groups of one to four
// hexadecimal digits of either case, at most one "::", optionally a dotted
// IPv4 tail in the last 32 bits; no zone suffix.
//
// Produced text: IPv4 in dotted decimal without leading zeros; IPv6 in the
// canonical form of RFC 5952 (lower case, no leading zeros in a group, the
// longest run of two or more zero groups as "::", the first of equally long
// runs) and never with a dotted tail.
#ifndef QUELLOR_XNET_IP_H_
#define QUELLOR_XNET_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quellor::xnet {

// 4 (IPv4) or 16 (IPv6) address bytes in network order.
class IP {
 public:
  IP() = default;
  static IP V4(std::span<const std::uint8_t, 4> bytes);
  static IP V6(std::span<const std::uint8_t, 16> bytes);

  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  // The IPv4 address of an IPv4 or IPv4-mapped address; itself otherwise.
  IP Unmap() const;

  friend bool operator==(const IP& a, const IP& b) { return a.bytes_ == b.bytes_ && a.size_ == b.size_; }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t size_ = 0;
};

// Parses accepted IP text (no brackets). IPv4 text gives 4 bytes, IPv6 text
// 16 bytes (an IPv4-mapped address stays 16 bytes here).
std::optional<IP> ParseIP(std::string_view text);

// The produced text of an address: dotted decimal for 4 bytes, RFC 5952 for
// 16 bytes (an IPv4-mapped address as ::ffff:XXXX:XXXX, never dotted).
std::string IPText(const IP& ip);
void AppendIPText(std::string* out, const IP& ip);

}  // namespace quellor::xnet

#endif  // QUELLOR_XNET_IP_H_
