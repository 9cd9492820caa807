// The addresses of the kernel's socket tables: the hexadecimal text of a
// local-address column ("0100007F:0CEA") decoded into an address and port,
// the kernel's own form of that text, and the text of an address that
// answers and log lines show ("127.0.0.1:3306", "[::1]:22").
#ifndef QUELLOR_AGENTS_SYS_PS_PROC_ADDR_H_
#define QUELLOR_AGENTS_SYS_PS_PROC_ADDR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "xnet/ip.h"

namespace quellor::ps {

// A decoded local address.
struct TcpAddr {
  xnet::IP ip;
  std::uint16_t port = 0;
};
// "127.0.0.1:8080" for IPv4 and IPv4-mapped addresses, "[::1]:8080" otherwise.
std::string TcpAddrText(const TcpAddr& addr);

// Decodes a column-1 field: hexadecimal address, ":", hexadecimal port.
std::optional<TcpAddr> parseAddrFromProc(std::string_view text);
// Decodes the hexadecimal address of a table: 8 digits (IPv4) or 32 digits
// (IPv6), each 32-bit word least significant byte first.
std::optional<xnet::IP> parseIPFromProc(std::string_view hex);
// Reverses bytes in place.
void reverseBytes(std::span<std::uint8_t> bytes);

// The longest address column: 32 digits, ":", 4 digits.
inline constexpr std::size_t kMaxProcAddrText = 37;

// Writes the address column the kernel prints for addr (4 or 16 bytes in
// network order) and port: each 32-bit word as 8 upper-case digits, least
// significant byte first, ":", the port as 4 upper-case digits. Returns the
// length (13 or 37). parseAddrFromProc reads it back.
std::size_t FormatProcAddr(std::span<const std::uint8_t> addr, std::uint16_t port,
                           std::span<char, kMaxProcAddrText> out);

// Decodes text when it is exactly in the kernel's form (FormatProcAddr's: 8
// or 32 upper-case digits, ":", 4 upper-case digits): the address bytes in
// network order into addr (4 or 16 of them), the port into *port, and
// returns the number of address bytes; 0 for any other text, which
// parseAddrFromProc may still decode.
std::size_t DecodeKernelProcAddr(std::string_view text, std::span<std::uint8_t, 16> addr, std::uint16_t* port);

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_PROC_ADDR_H_
