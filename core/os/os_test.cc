#include "core/os/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/os/kernel_testing.h"
#include "core/os/subprocess_testing.h"
#include "core/os/temp_dir_testing.h"

namespace quellor::os {
namespace {

using testing::TempDir;

// The lengths sit on both sides of each doubling: 127 fits the first buffer, 255 needs 256 bytes,
// 256 fills that and needs 512, and 4000 needs 4096. The longest stays below the 4096-byte path
// limit of Linux, which symlink itself enforces.
TEST(ReadlinkTest, TargetsAroundTheBufferSizes) {
  TempDir dir;
  // 128 fills the first buffer exactly and must be read again with 256.
  for (std::size_t len : {1u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u, 4000u}) {
    // Reading a link returns its stored text without following it, so the target need not exist.
    std::string target(len, 'x');
    target[0] = '/';
    std::string link = "l" + std::to_string(len);
    dir.Symlink(link, target);
    std::string got;
    Error err = Readlink(dir.Path(link), &got);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got, target) << len;
  }
}

TEST(ReadlinkTest, ErrorsNameTheOperationAndPath) {
  TempDir dir;
  dir.WriteFile("plain", "x");
  // Old content shows whether a failed call really empties the output.
  std::string got = "stale";
  Error err = Readlink(dir.Path("missing"), &got);
  EXPECT_EQ(err.message(), "readlink " + dir.Path("missing") + ": No such file or directory");
  EXPECT_EQ(got, "");
  // The path exists but is no link, which the system reports as EINVAL, "Invalid argument".
  err = Readlink(dir.Path("plain"), &got);
  EXPECT_EQ(err.message(), "readlink " + dir.Path("plain") + ": Invalid argument");
}

TEST(ReadlinkTest, ReadsProcessLinks) {
  std::string got;
  // Needs standard input to be open in the test process, since the link exists only for an open
  // descriptor.
  ASSERT_FALSE(Readlink("/proc/self/fd/0", &got));
  EXPECT_FALSE(got.empty());
  int fd = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string via_at;
  // The name looked up and the path shown differ on purpose: the message must carry the caller's
  // path, not the entry name.
  EXPECT_EQ(ReadlinkAt(fd, "nonexistent", "shown/path", &via_at).message(),
            "readlink shown/path: No such file or directory");
  ::close(fd);
}

TEST(ReadFileTest, WholeAndCut) {
  TempDir dir;
  // 10004 bytes in all. The distinct ending reveals a lost last part, which a run of equal letters
  // would show only by its length.
  std::string big(10000, 'a');
  big += "tail";
  dir.WriteFile("f", big);
  std::string got;
  ASSERT_FALSE(ReadFile(dir.Path("f"), 1 << 20, &got));
  EXPECT_EQ(got, big);
  ASSERT_FALSE(ReadFile(dir.Path("f"), 5000, &got));
  EXPECT_EQ(got, big.substr(0, 5000));
  dir.WriteFile("empty", "");
  // got still holds 5000 bytes here, so an empty file must clear it and still count as success.
  ASSERT_FALSE(ReadFile(dir.Path("empty"), 10, &got));
  EXPECT_EQ(got, "");
  EXPECT_EQ(ReadFile(dir.Path("nope"), 10, &got).message(),
            "open " + dir.Path("nope") + ": No such file or directory");
  // /proc files report size 0 but have content.
  ASSERT_FALSE(ReadFile("/proc/self/stat", 1 << 16, &got));
  EXPECT_FALSE(got.empty());
}

// The callers' ways of reading one small file: /proc files cut at a limit,
// configuration files refused when larger, settings files that must be
// regular files and may be missing.
TEST(ReadFileTest, OptionsOfEachCaller) {
  TempDir dir;
  dir.WriteFile("ten", "0123456789");
  dir.WriteFile("plain", "x");
  dir.MakeDir("sub");
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  // Leaves refuse_longer off, so the ten-byte file comes back as its first four bytes and without
  // an error.
  const ReadFileOptions cut{.max_bytes = 4};
  const ReadFileOptions config{.max_bytes = 10, .refuse_longer = true, .longer_text = "file larger than"};
  // One byte less than the ten-byte file, so this and config test both sides of the limit.
  const ReadFileOptions small_config{.max_bytes = 9, .refuse_longer = true, .longer_text = "file larger than"};
  const ReadFileOptions settings{.max_bytes = 9, .refuse_longer = true, .regular_only = true};
  struct Case {
    std::string path;
    ReadFileOptions options;
    std::string content;  // when ok
    ErrorCode code;
    std::string error;
  };
  // /dev/zero has no end, so its refusal must come after a bounded amount of reading. The
  // directory gives two results: with config it opens and the read fails with kIo, while with
  // settings the check for a regular file refuses it first with kInvalid.
  const Case cases[] = {
      {dir.Path("ten"), cut, "0123", ErrorCode::kOk, ""},
      {dir.Path("ten"), config, "0123456789", ErrorCode::kOk, ""},  // exactly the limit
      {dir.Path("ten"), small_config, "", ErrorCode::kInvalid,
       "read " + dir.Path("ten") + ": file larger than 9 bytes"},
      {dir.Path("ten"), settings, "", ErrorCode::kInvalid, "read " + dir.Path("ten") + ": larger than 9 bytes"},
      {"/dev/zero", small_config, "", ErrorCode::kInvalid, "read /dev/zero: file larger than 9 bytes"},
      {dir.Path("sub"), config, "", ErrorCode::kIo, "read " + dir.Path("sub") + ": Is a directory"},
      {dir.Path("sub"), settings, "", ErrorCode::kInvalid, "read " + dir.Path("sub") + ": not a regular file"},
      // A FIFO without a writer would block an open that waits.
      {dir.Path("fifo"), settings, "", ErrorCode::kInvalid, "read " + dir.Path("fifo") + ": not a regular file"},
      {dir.Path("none"), settings, "", ErrorCode::kNotFound,
       "open " + dir.Path("none") + ": No such file or directory"},
      {dir.Path("plain/x"), cut, "", ErrorCode::kNotFound, "open " + dir.Path("plain/x") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = ReadFile(c.path, c.options);
    EXPECT_EQ(got.code(), c.code);
    // Compared for successes too: an ok result must have an empty message.
    EXPECT_EQ(got.error().message(), c.error);
    if (got.ok()) {
      EXPECT_EQ(*got, c.content);
    }
  }
}

// A descriptor handed over (a table from the process reader, the pipe a
// filter program comes through) is read from where it stands, to its end or
// its limit, and stays open; errors name what the caller says it is.
TEST(ReadFileTest, ThroughAnOpenDescriptor) {
  TempDir dir;
  const std::string big = std::string(9000, 'a') + "tail";
  UniqueFd file(::open(dir.WriteFile("f", big).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::lseek(file.get(), 100, SEEK_SET), 100);
  Result<std::string> got = ReadFile(file.get(), "shown", {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, big.substr(100));
  EXPECT_GE(::fcntl(file.get(), F_GETFD), 0);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  ASSERT_EQ(::write(write_end.get(), "program", 7), 7);
  write_end.reset();
  got = ReadFile(read_end.get(), "filter", {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "program");

  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(ReadFile(file.get(), "shown", {.max_bytes = 9, .refuse_longer = true}).error().message(),
            "read shown: larger than 9 bytes");
  EXPECT_EQ(ReadFile(read_end.get(), "filter", {.regular_only = true}).error().message(),
            "read filter: not a regular file");
  UniqueFd sub(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(ReadFile(sub.get(), "shown", {}).error().message(), "read shown: Is a directory");
}

// Byte order is neither numeric nor alphabetical: "10" comes before "2" because '1' is less than
// '2', "B" (0x42) before "b" (0x62), and "d10" before "d9".
TEST(ListDirTest, ByteOrderAndDirectoriesOnly) {
  TempDir dir;
  for (const char* n : {"2", "10", "1", "0", "b", "B"}) dir.WriteFile(n, "");
  dir.MakeDir("d9");
  dir.MakeDir("d10");
  std::vector<std::string> names;
  ASSERT_FALSE(ListDir(dir.path(), &names));
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "10", "2", "B", "b", "d10", "d9"}));
  ASSERT_FALSE(ListDir(dir.path(), &names, /*dirs_only=*/true));
  EXPECT_EQ(names, (std::vector<std::string>{"d10", "d9"}));
  // A plain file already fails at the open, so the message starts with "open". names holds two
  // entries from the call before and must come back empty.
  EXPECT_EQ(ListDir(dir.Path("0"), &names).message(), "open " + dir.Path("0") + ": Not a directory");
  EXPECT_TRUE(names.empty());
}

// Directories larger than one read of the system call: every name, sorted
// by bytes, and only the directories when asked.
TEST(ReadDirNamesTest, ManyEntriesInByteOrder) {
  TempDir dir;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    // The number keeps names unique, and the padding of 0 to 39 letters varies their length, so
    // entries of many sizes meet the ends of the read chunks. For example, 1 gives "1x" and 41
    // gives "41x".
    std::string name = std::to_string(i) + std::string(i % 40, 'x');
    if (i % 7 == 0) {
      dir.MakeDir(name);
    } else {
      dir.WriteFile(name, "");
    }
    want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  UniqueFd fd;
  ASSERT_FALSE(OpenDir(dir.path(), &fd));
  DirNames names;
  ASSERT_FALSE(ReadDirNames(fd.get(), dir.path(), &names));
  std::vector<std::string> got;
  for (std::size_t i = 0; i < names.size(); ++i) got.emplace_back(names[i]);
  EXPECT_EQ(got, want);
  // Uses the descriptor that the first call has read to its end, so the listing must start over by
  // itself.
  ASSERT_FALSE(ReadDirNames(fd.get(), dir.path(), &names, /*dirs_only=*/true));
  // The multiples of 7 from 0 to 2996: 3000 / 7 is 428 in integers, plus one for 0.
  EXPECT_EQ(names.size(), 3000u / 7 + 1);
  // "1x" comes from i = 1, which is no multiple of 7 and so a regular file. It opens normally, and
  // the failure comes from reading it as a directory.
  UniqueFd file(::open(dir.Path("1x").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadDirNames(file.get(), "f", &names).message(), "readdir f: Not a directory");
  EXPECT_TRUE(names.empty());
}

// Names of digits only (descriptors, processes) are ordered by a faster
// route: the same byte order.
TEST(ReadDirNamesTest, DigitNamesInByteOrder) {
  // The first list mixes leading zeros, names that are prefixes of others, and 9999999999, which
  // does not fit in 32 bits. Its right order begins 0, 007, 07, 1, 10, 100, 1000000000, 2. One
  // longer or non-digit name in a list must not disturb the order of the rest.
  const std::vector<std::vector<std::string>> dirs = {
      {"0", "1", "10", "100", "2", "20", "9", "007", "07", "7", "70", "9999999999", "1000000000"},
      {"2", "10", "1", "12345678901"},  // eleven digits: ordered by text
      {"3", "11", "x"},
  };
  for (const auto& entries : dirs) {
    TempDir dir;
    for (const std::string& e : entries) dir.WriteFile(e, "");
    std::vector<std::string> want = entries;
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    ASSERT_FALSE(ListDir(dir.path(), &got));
    EXPECT_EQ(got, want);
  }
}

TEST(ListDirTest, OpenDirectoryCanBeListedAgain) {
  TempDir dir;
  dir.WriteFile("a", "");
  dir.WriteFile("b", "");
  UniqueFd fd;
  ASSERT_FALSE(OpenDir(dir.path(), &fd));
  std::vector<std::string> names;
  // The second round would find nothing if listing went on from where the first one stopped.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(ListDirFd(fd.get(), dir.path(), &names));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  }
  std::string target;
  // The target is plain text in the form that /proc uses for sockets. The link is made after the
  // directory was opened, and the lookup through the descriptor still finds it.
  dir.Symlink("l", "socket:[1]");
  ASSERT_FALSE(ReadlinkAt(fd.get(), "l", "x", &target));
  EXPECT_EQ(target, "socket:[1]");
}

// How a kernel, or what stands between it and the process, treats the calls
// CloseDescriptorsFrom makes, and what the process holds at that moment.
struct CloseCase {
  const char* what;
  std::vector<testing::KernelAnswer> kernel;
  bool lower_soft_limit = false;  // a descriptor above the soft limit, opened before it was lowered
  bool table_full = false;        // not one descriptor left to open
};

// In a child: descriptors 3 (the report), 4, 5, 6, 100 and 900 open, the
// kernel as the case says; CloseDescriptorsFrom(5), then the descriptors
// still open. "kept 3 4; open above: ; error: " where all went well.
std::string CloseInChild(const CloseCase& c) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string out;
    auto finish = [&](const std::string& text) {
      [[maybe_unused]] ssize_t n = ::write(3, text.data(), text.size());
      ::_exit(0);
    };
    if (::dup2(report[1], 3) != 3) ::_exit(2);
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) finish("setrlimit failed");
    for (int fd : {4, 5, 6, 100, 900}) {
      if (::dup2(STDERR_FILENO, fd) != fd) finish("dup2 failed");
    }
    if (c.lower_soft_limit) {
      const rlimit lower{200, 1024};
      if (::setrlimit(RLIMIT_NOFILE, &lower) != 0) finish("setrlimit failed");
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !testing::SimulateKernel(c.kernel)) {
      finish("cannot simulate the kernel");
    }
    if (c.table_full) {
      while (::dup(STDERR_FILENO) >= 0) {
      }
      if (errno != EMFILE) finish("filling the table failed");
    }
    Error err = CloseDescriptorsFrom(5);
    std::string kept, above;
    for (int fd = 0; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0) continue;
      if (fd == 3 || fd == 4) kept += (kept.empty() ? "" : " ") + std::to_string(fd);
      if (fd >= 5) above += (above.empty() ? "" : " ") + std::to_string(fd);
    }
    finish("kept " + kept + "; open above: " + above + "; error: " + err.message());
  }
  ::close(report[1]);
  Result<std::string> out = testing::ReadToEndWithin(report[0], std::chrono::seconds(60));
  ::close(report[0]);
  if (!out.ok()) ::kill(pid, SIGKILL);  // one that hangs, by its pid
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!out.ok()) return out.error().message();
  return *out + (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "; child status " + std::to_string(status));
}

// Every way the kernel may have or refuse close_range, and every way the
// listing of /proc/self/fd may fail: the same descriptors stay, all the
// others go.
TEST(CloseDescriptorsFromTest, ClosesEverythingFromTheFirstOnEveryKernel) {
  if (!testing::KernelTakesFilters()) GTEST_SKIP() << "this kernel (or emulator) takes no system-call filters";
  const testing::KernelAnswer no_close_range{.nr = SYS_close_range, .errnum = ENOSYS};
  std::vector<testing::KernelAnswer> no_listing = {no_close_range, {.nr = SYS_openat, .errnum = ENOENT}};
#ifdef SYS_open
  no_listing.push_back({.nr = SYS_open, .errnum = ENOENT});
#endif
  const CloseCase cases[] = {
      {"this kernel", {}},
      {"no close_range (before Linux 5.9)", {no_close_range}},
      {"close_range refused by a container's filter", {{.nr = SYS_close_range, .errnum = EPERM}}},
      {"no close_range, no /proc", no_listing},
      {"no close_range, no /proc, a descriptor above the soft limit", no_listing, /*lower_soft_limit=*/true},
      {"no close_range, no descriptor left to list /proc/self/fd with", {no_close_range}, false,
       /*table_full=*/true},
  };
  for (const CloseCase& c : cases) {
    EXPECT_EQ(CloseInChild(c), "kept 3 4; open above: ; error: ") << c.what;
  }
}

}  // namespace
}  // namespace quellor::os
