// The local host names: names that stand for this machine or for no machine,
// and so are never taken for a container's name.
#ifndef QUELLOR_AGENTS_SYS_PS_LOCAL_HOST_NAMES_H_
#define QUELLOR_AGENTS_SYS_PS_LOCAL_HOST_NAMES_H_

#include <string>
#include <string_view>

namespace quellor::ps {

// Local host names: "", "localhost", "localhost.localdomain", "127.0.0.1",
// "localhost6", "localhost6.localdomain6", "ip6-localhost", "ip6-loopback",
// "ip6-localnet", "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters", and
// the machine's host name in lower case when start-up found one.
class LocalHostNames {
 public:
  // The fixed names only.
  LocalHostNames() = default;
  // The fixed names, and host_name (taken as given) besides them.
  explicit LocalHostNames(std::string host_name) : host_name_(std::move(host_name)) {}
  // The fixed names and the name the system reports for this machine, with
  // white space stripped and in lower case (none when it reports none).
  static LocalHostNames OfThisMachine();

  // Whether name (in lower case) is a local host name.
  bool Contains(std::string_view name) const;
  // The machine's host name; "" when there is none.
  const std::string& host_name() const { return host_name_; }

 private:
  std::string host_name_;
};

}  // namespace quellor::ps

#endif  // QUELLOR_AGENTS_SYS_PS_LOCAL_HOST_NAMES_H_
