// The serving process's side of the process reader (reader.h): a
// ProcSource that asks the reader instead of opening anything.
//
// Every reply is checked (wire.h) and, beyond that, against the
// request it answers: the kinds that may come, descriptors only with kFile
// (one) and kLooked (as many as its record says), each a file open for
// reading, listings within their bounds. A reader that ended, sent
// what the request cannot have, or refused a request is a fault: the
// serving process must not take it for an empty answer. The fault handler
// hears of it; the default one ends the helper with one FATAL line. When the handler
// returns (tests), the operation fails with the fault's error.
#ifndef QUELLOR_AGENTS_QUELLOR_READER_CLIENT_H_
#define QUELLOR_AGENTS_QUELLOR_READER_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/quellor/reader/wire.h"
#include "agents/sys/ps/proc_source.h"
#include "core/error.h"
#include "core/os/os.h"

namespace quellor::reader {

class ReaderClient : public ps::ProcSource {
 public:
  using FaultHandler = std::function<void(const Error&)>;

  // Speaks over sock; faults go to on_fault (by default: the FATAL line
  // "The process reader failed: <what>" and exit status 1).
  explicit ReaderClient(os::UniqueFd sock, FaultHandler on_fault = {});

  // Reads the reader's Hello: a reader of another version, one that could
  // not confine itself ("<step>: <system message>") or that ended fails.
  Error AwaitHello();

  // Sends the request of StatNetNamespace(pid) ahead of the call that takes
  // its answer, also before the hello has been read: the reader answers it
  // right after its hello, without being woken for it. The next
  // StatNetNamespace(pid) takes that answer; any other request first takes
  // it and lets it go. A request that cannot be sent is not pending: the
  // call asks again, and reports what is wrong.
  void AskAheadStatNetNamespace(ps::ns_pid pid);
  // The same for Look(pid, parts): the next Look of that pid and those parts
  // takes the answer; any other request first reads it to its end and lets
  // it go (its descriptors closed). At most one request is ahead at a time:
  // asking another ahead first lets go of the answer of the one before.
  void AskAheadLook(ps::ns_pid pid, std::uint32_t parts) override;

  int fd() const { return sock_.get(); }
  // Requests sent so far: each is one round trip.
  std::uint64_t round_trips() const { return round_trips_; }

  const std::string& root() const override { return root_; }
  Result<ps::ProcessList> ListProcesses() override;
  Result<ps::NamespaceStat> StatNetNamespace(ps::ns_pid pid) override;
  ps::ProcessLook Look(ps::ns_pid pid, std::uint32_t parts) override;
  Result<os::UniqueFd> OpenProcFile(ps::ns_pid pid, ps::ProcFile which) override;

 private:
  // One message of the reply, with the descriptors it carried.
  struct Message {
    ReplyHeader header;
    std::span<const std::byte> bytes;
    std::vector<os::UniqueFd> fds;
  };
  // Whether fd is a file open for reading only, as every descriptor the
  // reader passes must be.
  static bool IsFileForReading(int fd);
  // Whether no process can have pid: past the highest pid a kernel hands
  // out. Asked about one, the client answers for the reader what the
  // kernel would (ENOENT), and the reader never sees a pid out of range.
  static bool NoSuchProcess(ps::ns_pid pid);
  Error Ask(Op op, ps::ns_pid pid, std::uint32_t arg = 0);
  // Sends a request ahead (AskAhead*), unless one is ahead already.
  void SendAhead(Op op, ps::ns_pid pid, std::uint32_t arg);
  // Whether the request ahead is this one; if so, it is no longer ahead:
  // its answer is the next message.
  bool TakeAhead(Op op, ps::ns_pid pid, std::uint32_t arg);
  // Reads the answer of the request ahead to its end and lets it go.
  Error LetGoOfAhead();
  // The reply to a look at pid that has been asked for.
  ps::ProcessLook ReceiveLook(ps::ns_pid pid, std::uint32_t parts);
  Error Receive(Message* out);
  // Reports a fault and returns it.
  Error Fault(Error err);
  // The fault of a reply of a kind this answer cannot have.
  Error Unexpected(const ReplyHeader& h, std::string_view answer);
  // The error of a failed call the reader reports: op on path with errnum.
  static Error CallFailed(std::string_view op, const std::string& path, int errnum);
  // The closing kEnd of a listing of path (listing names it in a fault):
  // its failure as the call that failed, else whether a bound cut it.
  Result<bool> EndOfListing(const ReplyHeader& h, std::string_view listing, const std::string& path);
  // A look that the reader could not give: every part asked fails with err.
  static ps::ProcessLook FailedLook(ps::ns_pid pid, const Error& err);

  os::UniqueFd sock_;
  FaultHandler on_fault_;
  std::string root_ = "/proc";
  // A message at most, and one byte to tell a longer one (MSG_TRUNC aside).
  static constexpr std::size_t kBufferBytes = kMaxMessageBytes + 1;
  std::unique_ptr<std::byte[]> buf_;
  std::uint64_t round_trips_ = 0;
  bool broken_ = false;
  // The request sent ahead, its answer not yet taken.
  struct Ahead {
    Op op;
    ps::ns_pid pid;
    std::uint32_t arg;
  };
  std::optional<Ahead> asked_ahead_;
};

}  // namespace quellor::reader

#endif  // QUELLOR_AGENTS_QUELLOR_READER_CLIENT_H_
