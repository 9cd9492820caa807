/*
 * Checks that a direct call, a look and a listing give the same namespace inode for a process as
 * stat does on the same file. The fixture tree covers a process in the host's namespace, one in
 * another, one whose ns/net is a directory and one that does not exist. A last step repeats the
 * direct call on the real /proc.
 */
#include "agents/sys/ps/ns_inode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "agents/sys/ps/proc_testing.h"

namespace quellor::ps {
namespace {

using testing::ProcFixture;

TEST(NamespaceInodeTest, StatusOfTheNamespaceFile) {
  ProcFixture fx;
  fx.Process(42, "ns-host");
  fx.Process(43, "ns-other");
  fx.MakeDir("44/ns/net");  // a directory is no namespace
  struct stat host, other;
  ASSERT_EQ(::stat(fx.Path("ns-host").c_str(), &host), 0);
  ASSERT_EQ(::stat(fx.Path("ns-other").c_str(), &other), 0);
  EXPECT_EQ(getNetNamespaceInode(fx.View(), 42), host.st_ino);
  EXPECT_EQ(getNetNamespaceInode(fx.View(), 43), other.st_ino);
  EXPECT_EQ(getNetNamespaceInode(fx.View(), 44), 0u);
  EXPECT_EQ(getNetNamespaceInode(fx.View(), 45), 0u);
  // A look at the process checks its namespace the same way.
  struct Case {
    ns_pid pid;
    ns_inode inode;
    std::string error;
  };
  const Case looked[] = {{42, host.st_ino, ""},
                         {43, other.st_ino, ""},
                         {44, 0, "stat " + fx.path() + "/44/ns/net: not a namespace file"},
                         {45, 0, "stat " + fx.path() + "/45/ns/net: No such file or directory"}};
  for (const Case& c : looked) {
    Result<ns_inode> ns = fx.View().Source().Look(c.pid, kLookNamespace).ns;
    // A failed look counts as 0 and a successful one as an empty message, so both checks apply to
    // every row.
    EXPECT_EQ(ns.ok() ? *ns : 0, c.inode) << c.pid;
    EXPECT_EQ(ns.ok() ? std::string() : ns.error().message(), c.error) << c.pid;
  }
  // The listing of processes carries the same inodes (45 has no directory).
  Result<ProcessList> procs = fx.View().Source().ListProcesses();
  ASSERT_TRUE(procs.ok());
  EXPECT_FALSE(procs->cut);
  std::map<ns_pid, ns_inode> listed;
  for (const ProcessEntry& e : procs->processes) listed[e.pid] = e.net_ns;
  // Process 1 comes from the fixture itself. 44 stays in the listing with inode 0 instead of being
  // dropped.
  EXPECT_EQ(listed, (std::map<ns_pid, ns_inode>{{1, host.st_ino}, {42, host.st_ino}, {43, other.st_ino}, {44, 0}}));

  struct stat real;
  // stat follows the link, so st_ino is the namespace's inode and not the link's own.
  ASSERT_EQ(::stat("/proc/self/ns/net", &real), 0);
  EXPECT_EQ(getNetNamespaceInode(ProcView{.source = std::make_shared<LocalProcSource>()}, static_cast<ns_pid>(::getpid())),
            real.st_ino);
}

}  // namespace
}  // namespace quellor::ps
