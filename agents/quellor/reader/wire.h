// The records between the serving process and the process reader
// (reader.h), and their checked decoding.
//
// Every message is one datagram of a SOCK_SEQPACKET pair, made of fixed-size
// records of integers in this machine's byte order (both ends are the same
// executable). The serving process sends only Request records. The reader sends one
// Hello when it starts, then answers each request with zero or more
// messages of records (ReplyHeader and its records) and one closing message
// (kEnd, kFile, kLooked or kRefused). Numbers cross, and one text only: the
// start of a HOSTNAME value (at most 257 bytes behind a LookRecord), of a
// process outside the helper's own and process 1's network namespaces.
// Descriptors cross only of socket tables and control-group files.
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
#include <vector>

#include "agents/quellor/sandbox/sandbox.h"
#include "agents/sys/ps/proc_source.h"
#include "core/error.h"

namespace quellor::reader {

inline constexpr std::uint32_t kWireMagic = 0x51524452;
// Checked when the reader starts: the two ends are one executable, but a
// reader left from an older one must never be spoken to.
inline constexpr std::uint32_t kWireVersion = 2;

// The highest process id a kernel hands out (PID_MAX_LIMIT).
using ps::kMaxPid;

// The largest message either end sends, and so the buffer either end reads
// into (one byte more tells a longer one).
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
enum class Op : std::uint32_t {
  kListProcesses = 1,     // pid 0, arg 0
  kStatNetNamespace = 2,  // pid 1..kMaxPid, or 0 for the reader's own namespace; arg 0
  kLook = 3,              // pid 1..kMaxPid; arg the parts (ps::kLook*), at least one
  kOpenFile = 4,          // pid 0 (the reader's own namespace); arg ps::ProcFile kNetTcp or kNetTcp6
};

struct Request {
  std::uint32_t op = 0;
  std::uint32_t arg = 0;
  std::uint64_t pid = 0;
};
static_assert(sizeof(Request) == 16);

// What the reader was doing when its start failed; kNone when it serves.
// From kCapabilities on, the steps of its confinement (sandbox.h), in their
// order.
enum class Step : std::uint32_t {
  kNone = 0,
  kParentGone = 1,     // the serving process had ended before the reader could watch it
  kCapabilities = 2,   // keeping its two capabilities
  kNoNewPrivs = 3,
  kNotDumpable = 4,
  kNoCoreFiles = 5,
  kSyscallFilter = 6,
};
inline constexpr std::uint32_t kLastStep = 6;

// The Step of a confinement step, and back.
constexpr Step StepOf(ConfinementStep step) {
  return static_cast<Step>(static_cast<std::uint32_t>(Step::kCapabilities) + static_cast<std::uint32_t>(step));
}
static_assert(StepOf(ConfinementStep::kCapabilities) == Step::kCapabilities);
static_assert(StepOf(ConfinementStep::kNoNewPrivs) == Step::kNoNewPrivs);
static_assert(StepOf(ConfinementStep::kNotDumpable) == Step::kNotDumpable);
static_assert(StepOf(ConfinementStep::kNoCoreFiles) == Step::kNoCoreFiles);
static_assert(StepOf(ConfinementStep::kSyscallFilter) == Step::kSyscallFilter);
constexpr bool IsConfinementStep(Step step) { return step >= Step::kCapabilities && step <= Step::kSyscallFilter; }
constexpr ConfinementStep ConfinementStepOf(Step step) {
  return static_cast<ConfinementStep>(static_cast<std::uint32_t>(step) - static_cast<std::uint32_t>(Step::kCapabilities));
}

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
  kSockets = 3,    // count SocketRecords follow
  kFile = 4,       // closes an kOpenFile answer; carries the descriptor (SCM_RIGHTS)
  kRefused = 5,    // closes the answer to a request that was none
  kLooked = 6,     // closes a kLook answer: a LookRecord, the HOSTNAME value's start; its descriptors
};

// ReplyHeader flags.
inline constexpr std::uint32_t kFlagCut = 1;        // a bound was hit: the listing is not whole
inline constexpr std::uint32_t kFlagInListing = 2;  // errnum is the listing's (readdir), not the open's
inline constexpr std::uint32_t kKnownFlags = kFlagCut | kFlagInListing;

struct ReplyHeader {
  std::uint32_t kind = 0;
  std::uint32_t flags = 0;
  std::int32_t errnum = 0;  // kEnd: the errno of the failed call, or 0
  std::uint32_t count = 0;  // kProcesses, kSockets: the records that follow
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

struct SocketRecord {
  std::uint32_t fd = 0;
  std::uint32_t reserved = 0;
  std::uint64_t inode = 0;
};
static_assert(sizeof(SocketRecord) == 16);

// LookRecord environ_flags.
inline constexpr std::uint32_t kEnvironInRead = 1;  // environ_errnum is the read's, not the open's
inline constexpr std::uint32_t kEnvironFound = 2;   // the value fields hold the first HOSTNAME entry's value
inline constexpr std::uint32_t kEnvironCut = 4;     // the scan's bound came before the entry ended
inline constexpr std::uint32_t kKnownEnvironFlags = kEnvironInRead | kEnvironFound | kEnvironCut;

// What a look found (ps::LookStatus as numbers). Parts not asked, or not
// given, leave their fields 0. The descriptors of the parts looked at
// without an errno travel with it, in this order: net/tcp, net/tcp6, cgroup.
struct LookRecord {
  std::uint32_t parts = 0;      // as asked
  std::uint32_t not_given = 0;  // of them, those refused (kLookTables, kLookNaming only)
  std::int32_t ns_errnum = 0;
  std::uint32_t ns_mode = 0;
  std::uint64_t ns_inode = 0;
  std::int32_t sockets_errnum = 0;
  std::uint32_t sockets_flags = 0;  // kFlagCut, kFlagInListing
  std::int32_t tcp_errnum = 0;
  std::int32_t tcp6_errnum = 0;
  std::int32_t cgroup_errnum = 0;
  std::int32_t environ_errnum = 0;
  std::uint32_t environ_flags = 0;
  std::uint32_t head_length = 0;  // the bytes of the value that follow
  std::uint64_t value_length = 0;
  std::uint64_t core_length = 0;
  char core[ps::EnvironValue::kCoreBytes] = {};  // the value's core when core_length fits, then zeros
};
static_assert(sizeof(LookRecord) == 88);

inline constexpr std::size_t kMaxProcessRecords = (kMaxMessageBytes - sizeof(ReplyHeader)) / sizeof(ProcessRecord);
inline constexpr std::size_t kMaxSocketRecords = (kMaxMessageBytes - sizeof(ReplyHeader)) / sizeof(SocketRecord);

// A request as the reader takes it: exactly one Request, a known operation,
// an arg as the operation takes it, a pid within the operation's range.
// Fails (kInvalid) naming what is wrong.
Result<Request> DecodeRequest(std::span<const std::byte> message);

// The reader's Hello: the size, the magic and the version, a known step.
Result<Hello> DecodeHello(std::span<const std::byte> message);

// A reply's header: at least a ReplyHeader, a known kind, known flags, an
// errnum within 0..4095, reserved 0, and for kEnd, kFile and kRefused
// nothing after it. Records are decoded by those below.
Result<ReplyHeader> DecodeReplyHeader(std::span<const std::byte> message);

// The ProcessRecords after a kProcesses header: exactly count of them, each
// pid within 1..kMaxPid.
Error DecodeProcesses(std::span<const std::byte> message, const ReplyHeader& header,
                      const std::function<void(const ProcessRecord&)>& fn);

// The SocketRecords after a kSockets header: exactly count of them, each
// with a descriptor number below 2^31 and reserved 0.
Error DecodeSockets(std::span<const std::byte> message, const ReplyHeader& header,
                    const std::function<void(const ps::SocketDescriptor&)>& fn);

// The LookRecord after a kLooked header, for a look that asked parts, and
// the value's start after it: the parts echoed, only parts asked filled in,
// errnos within 0..4095, flags known, a value's fields only when it was
// found and then consistent (the start as long as the value up to
// EnvironValue::kHeadBytes, the core within the value), nothing left over.
// descriptors is how many descriptors must come with it.
struct DecodedLook {
  ps::LookStatus status;
  std::size_t descriptors = 0;
};
Result<DecodedLook> DecodeLook(std::span<const std::byte> message, const ReplyHeader& header, std::uint32_t parts);

// A look's closing message as the reader sends it (its side of DecodeLook):
// the header, the record and the value's start, and the descriptors to pass
// beside them, in order.
struct LookMessage {
  std::vector<std::byte> bytes;
  std::vector<int> pass_fds;
};
LookMessage EncodeLook(std::uint32_t parts, const ps::LookStatus& status);

// Sends message as one datagram on sock, with pass_fd (unless -1) as its one
// descriptor (SCM_RIGHTS); repeats on EINTR and never raises SIGPIPE.
Error SendMessage(int sock, std::span<const std::byte> message, int pass_fd = -1);
// The same with any number of descriptors (at most kMaxPassedFds).
Error SendMessageWith(int sock, std::span<const std::byte> message, std::span<const int> pass_fds);
inline constexpr std::size_t kMaxPassedFds = 3;

template <typename T>
std::span<const std::byte> BytesOf(const T& record) {
  return std::as_bytes(std::span<const T, 1>(&record, 1));
}

}  // namespace quellor::reader

#endif  // QUELLOR_AGENTS_QUELLOR_READER_WIRE_H_
