// The peer side of the helper: start a quellor helper on pipes, send it
// requests as request-interface values and read its answers, as a
// monitoring agent does.
//
//   Result<std::unique_ptr<peer::Helper>> helper = peer::Helper::Start("/usr/bin/quellor", {});
//   if (!helper.ok()) ...
//   Result<types::GetVersionResponse> v = (*helper)->Version();
//   if (!v.ok()) ...   // the error names the helper's FATAL line when it refused to start
//
// Writes to a helper that has ended raise the broken-pipe signal unless the
// caller ignores it (quellorctl does).
#ifndef QUELLOR_TOOLS_PEER_H_
#define QUELLOR_TOOLS_PEER_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/quellor/types/records.h"
#include "core/error.h"
#include "core/os/subprocess.h"
#include "stream/decoder.h"
#include "stream/encoder.h"
#include "stream/io.h"

namespace quellor::peer {

class Helper {
 public:
  // Starts the program at path (no shell, no PATH search) with args, its
  // standard input and output on pipes and its standard error collected.
  // With forward_log the helper's log lines are also copied to our
  // standard error as they arrive.
  static Result<std::unique_ptr<Helper>> Start(const std::string& path, const std::vector<std::string>& args,
                                               bool forward_log = false);
  ~Helper();  // closes the helper's input and waits for it to end

  Result<types::GetVersionResponse> Version();
  Result<types::GetProcessBindingsResponse> ProcessBindings(const types::GetProcessBindingsArgs& request);

  // The two halves, for pipelining: requests go out in order and answers
  // come back in the same order.
  Error Send(const types::Quellor& request);
  template <typename R>
  Error Receive(R* answer) {
    Error err = dec_.Decode(answer);
    return err ? Ended(err) : err;
  }

  // Closes the helper's input and waits for it to end. Returns an error when
  // it ended with a non-zero status or by a signal.
  Error Finish();
  // The same, the error told for people: "the helper refused to start
  // (STATUS): FATAL LINE" when it left one, else "the helper ended badly
  // (STATUS)".
  Error Close();
  // What the helper wrote to its standard error so far (the last 64 KiB).
  const std::string& log() const { return output_.log; }
  pid_t pid() const { return child_.pid(); }

 private:
  // The helper's standard output, read while its standard error is drained.
  struct Output : stream::Source {
    int out_fd = -1;
    int err_fd = -1;
    bool forward = false;
    std::string log;
    Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;
    void TakeLog(const char* data, std::size_t n);
  };

  Helper(os::Subprocess child, bool forward_log);
  // Turns a failed exchange into the reason the helper gave: when its output
  // has ended, waits for it and names its last FATAL line and exit status.
  Error Ended(const Error& err);
  Error Gone(const Error& err);
  // A bad end status with the helper's FATAL line, or with otherwise.
  Error Describe(const Error& status, std::string_view otherwise) const;
  Error Wait();

  os::Subprocess child_;      // holds the helper's input; its output and log are output_'s
  std::optional<int> status_;  // the wait status, once waited for
  Output output_;
  stream::FdSink input_;
  stream::StreamDecoder dec_;
  stream::StreamEncoder enc_;
};

}  // namespace quellor::peer

#endif  // QUELLOR_TOOLS_PEER_H_
