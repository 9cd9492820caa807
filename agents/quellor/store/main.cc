#include "agents/quellor/store/main.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/quellor/store/wire.h"
#include "core/os/io.h"
#include "core/os/os.h"
#include "log/log.h"

namespace quellor {
namespace {

using store_child::FrameKind;
using store_child::SendFrame;

// Reads exactly n bytes, waiting as long as it takes; false at the end of
// input or on an error.
bool RecvAll(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = os::Receive(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sends the child's log records to the helper, which writes them.
class ForwardingSink : public log::RecordSink {
 public:
  void WriteRecord(log::LogLevel level, std::string_view message) override {
    (void)SendFrame(kStoreChildChannelFd, FrameKind::kLogRecord, store_child::EncodeLogRecord(level, message));
  }
};

// Leaves open only the channel (moved to kStoreChildChannelFd) and the null
// device on standard input, output and error: the helper's pipes to its peer
// and anything else it holds are not the child's business.
Error KeepOnlyChannel(int channel) {
  if (channel != kStoreChildChannelFd && ::dup2(channel, kStoreChildChannelFd) < 0) {
    return SystemError("dup2", "channel", errno);
  }
  if (Error err = os::CloseDescriptorsFrom(kStoreChildChannelFd + 1)) return err;
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return SystemError("open", "/dev/null", errno);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fd != null && ::dup2(null, fd) < 0) return SystemError("dup2", "/dev/null", errno);
  }
  if (null > STDERR_FILENO) ::close(null);
  return Error();
}

}  // namespace

void StoreChildMain(int channel, bool parent_watched, const StoreChildOptions& options) {
  // A serving process that is already gone needs no answer.
  if (!parent_watched) ::_exit(1);
  // Before anything else runs in this process.
  Error err = options.isolate ? options.isolate() : Error();
  if (Error kept = KeepOnlyChannel(channel)) {
    // The channel may still be where it was.
    (void)SendFrame(channel, FrameKind::kError, store_child::EncodeError(kept));
    ::_exit(1);
  }
  if (!err && options.confine) err = options.confine();
  static ForwardingSink sink;
  log::SetRecordSink(&sink);
  const int fd = kStoreChildChannelFd;

  std::unique_ptr<config::ParameterStoreClient> client;
  if (!err) {
    if (options.make_client) err = options.make_client(&client);
    if (!err && !client) err = Error("failed to create ssm client");
  }
  if (err) {
    (void)SendFrame(fd, FrameKind::kError, store_child::EncodeError(err));
    ::_exit(1);
  }
  if (!SendFrame(fd, FrameKind::kReady, "")) ::_exit(1);

  // One answer per request, until the helper closes the channel.
  for (;;) {
    std::string header(store_child::kFrameHeaderBytes, '\0');
    if (!RecvAll(fd, header.data(), header.size())) ::_exit(0);
    Result<store_child::FrameHeader> h = store_child::DecodeHeader(header);
    if (!h.ok() || h->kind != FrameKind::kRequest) ::_exit(1);
    std::string payload(h->payload_length, '\0');
    if (!RecvAll(fd, payload.data(), payload.size())) ::_exit(1);
    Result<config::GetParametersByPathRequest> request = store_child::DecodeRequest(payload);
    if (!request.ok()) ::_exit(1);

    std::optional<config::ParametersPage> page;
    bool sent = false;
    if (Error call = client->GetParametersByPath(*request, &page)) {
      sent = SendFrame(fd, FrameKind::kError, store_child::EncodeError(call));
    } else if (!page) {
      sent = SendFrame(fd, FrameKind::kNoPage, "");
    } else {
      sent = SendFrame(fd, FrameKind::kPage, store_child::EncodePage(*page));
    }
    if (!sent) ::_exit(1);
  }
}

}  // namespace quellor
