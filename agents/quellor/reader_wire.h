// The records between the serving helper and its process reader
// (reader.h), and their checked decoding.
//
// Every message is one datagram of a SOCK_SEQPACKET pair, made of fixed-size
// records of integers in this machine's byte order (both ends are the same
// executable). The helper sends only Request records. The reader sends one
// Hello when it starts, then answers each request with zero or more
// messages of records (ReplyHeader and its records) and one closing message
// (kEnd, kFile or kRefused). Link texts travel as bytes behind their
// LinkRecord; nothing else that is not a number ever crosses.
//
// Both ends decode strictly: exact sizes, known kinds and flags, counts and
// lengths within their bounds, nothing left over.
#ifndef QUELLOR_AGENTS_QUELLOR_READER_WIRE_H_
#define QUELLOR_AGENTS_QUELLOR_READER_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/error.h"

namespace quellor::reader {

inline constexpr std::uint32_t kWireMagic = 0x51524452;
// Checked when the reader starts: the two ends are one executable, but a
// reader left from an older one must never be spoken to.
inline constexpr std::uint32_t kWireVersion = 1;

// The highest process id a kernel hands out (PID_MAX_LIMIT).
inline constexpr std::uint64_t kMaxPid = 4194304;

// The largest message either end sends, and so the buffer either end reads
// into (one byte more tells a longer one).
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// The longest descriptor link the reader passes on: the kernel writes less.
inline constexpr std::size_t kMaxLinkBytes = 4096;

enum class Op : std::uint32_t {
  kListProcesses = 1,     // pid 0, file 0
  kStatNetNamespace = 2,  // pid 1..kMaxPid, or 0 for the reader's own namespace; file 0
  kDescriptorLinks = 3,   // pid 1..kMaxPid; file 0
  kOpenFile = 4,          // pid 1..kMaxPid (or 0 for net/tcp, net/tcp6); file a ps::ProcFile
};

struct Request {
  std::uint32_t op = 0;
  std::uint32_t file = 0;
  std::uint64_t pid = 0;
};
static_assert(sizeof(Request) == 16);

// What the reader was doing when its start failed; kNone when it serves.
enum class Step : std::uint32_t {
  kNone = 0,
  kParentGone = 1,     // the helper had ended before the reader could watch it
  kCapabilities = 2,   // keeping its two capabilities
  kNoNewPrivs = 3,
  kNotDumpable = 4,
  kNoCoreFiles = 5,
  kSyscallFilter = 6,
};
inline constexpr std::uint32_t kLastStep = 6;

struct Hello {
  std::uint32_t magic = kWireMagic;
  std::uint32_t version = kWireVersion;
  std::uint32_t failed_step = 0;  // a Step
  std::int32_t errnum = 0;        // the errno of the failed step
};
static_assert(sizeof(Hello) == 16);

enum class ReplyKind : std::uint32_t {
  kEnd = 1,        // closes an answer: errnum, value and mode, flags
  kProcesses = 2,  // count ProcessRecords follow
  kLinks = 3,      // count LinkRecords, each with its bytes, follow
  kFile = 4,       // closes an kOpenFile answer; carries the descriptor (SCM_RIGHTS)
  kRefused = 5,    // closes the answer to a request that was none
};

// ReplyHeader flags.
inline constexpr std::uint32_t kFlagCut = 1;        // a bound was hit: the listing is not whole
inline constexpr std::uint32_t kFlagInListing = 2;  // errnum is the listing's (readdir), not the open's
inline constexpr std::uint32_t kKnownFlags = kFlagCut | kFlagInListing;

struct ReplyHeader {
  std::uint32_t kind = 0;
  std::uint32_t flags = 0;
  std::int32_t errnum = 0;  // kEnd: the errno of the failed call, or 0
  std::uint32_t count = 0;  // kProcesses, kLinks: the records that follow
  std::uint64_t value = 0;  // kEnd of kStatNetNamespace: the inode
  std::uint32_t mode = 0;   // kEnd of kStatNetNamespace: the mode
  std::uint32_t reserved = 0;
};
static_assert(sizeof(ReplyHeader) == 32);

struct ProcessRecord {
  std::uint64_t pid = 0;
  std::uint64_t net_ns = 0;
};
static_assert(sizeof(ProcessRecord) == 16);

struct LinkRecord {
  std::uint32_t fd = 0;
  std::uint32_t length = 0;  // the bytes of the link that follow
};
static_assert(sizeof(LinkRecord) == 8);

inline constexpr std::size_t kMaxProcessRecords = (kMaxMessageBytes - sizeof(ReplyHeader)) / sizeof(ProcessRecord);

// A request as the reader takes it: exactly one Request, a known operation,
// a file only for kOpenFile and one of ps::ProcFile there, a pid within the
// operation's range. Fails (kInvalid) naming what is wrong.
Result<Request> DecodeRequest(std::span<const std::byte> message);

// The reader's Hello: the size, the magic and the version, a known step.
Result<Hello> DecodeHello(std::span<const std::byte> message);

// A reply's header: at least a ReplyHeader, a known kind, known flags, an
// errnum within 0..4095, reserved 0, and for kEnd, kFile and kRefused
// nothing after it. Records are decoded by the two below.
Result<ReplyHeader> DecodeReplyHeader(std::span<const std::byte> message);

// The ProcessRecords after a kProcesses header: exactly count of them, each
// pid within 1..kMaxPid.
Error DecodeProcesses(std::span<const std::byte> message, const ReplyHeader& header,
                      const std::function<void(const ProcessRecord&)>& fn);

// The LinkRecords after a kLinks header: exactly count of them, each with a
// descriptor number below 2^31 and at most kMaxLinkBytes, ending with the
// message.
Error DecodeLinks(std::span<const std::byte> message, const ReplyHeader& header,
                  const std::function<void(std::uint32_t fd, std::string_view link)>& fn);

// Sends message as one datagram on sock, with pass_fd (unless -1) as its one
// descriptor (SCM_RIGHTS); repeats on EINTR and never raises SIGPIPE.
Error SendMessage(int sock, std::span<const std::byte> message, int pass_fd = -1);

template <typename T>
std::span<const std::byte> BytesOf(const T& record) {
  return std::as_bytes(std::span<const T, 1>(&record, 1));
}

}  // namespace quellor::reader

#endif  // QUELLOR_AGENTS_QUELLOR_READER_WIRE_H_
