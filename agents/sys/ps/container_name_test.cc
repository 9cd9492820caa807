/*
 * Checks the tag or the error text that getContainerName gives for a process whose environment and
 * control groups are made up in a fixture. Most tests build tables of cases and pass them to one
 * helper, which writes the two files, asks for the tag and compares it, or the whole diagnostic,
 * with the wanted text. The tables follow the order in which the code tries its sources: HOSTNAME,
 * a docker marker, an lxc marker, then ids in control-group paths. Later tests cover very long
 * paths, escaping, cutting, the read bounds with their DEBUG lines, and a view without namespace
 * support. Since messages are compared in full, a change of wording or spacing in the code must be
 * made here too.
 */
#include "agents/sys/ps/container_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "agents/sys/ps/proc_testing.h"
#include "core/os/os.h"

namespace quellor::ps {
namespace {

using testing::LogCapture;
using testing::ProcFixture;
using namespace std::string_literals;

// 12 + 52 = 64 hex digits. The letters among the first twelve are capitals, so the expected
// HN=3f9a0c2b7d11 also shows that the short id is put in lower case.
const std::string kId64 = "3F9A0C2B7D11" + std::string(52, 'e');

struct ContainerCase {
  std::string name;
  std::optional<std::string> environ, cgroup;  // absent: no such file
  std::string want;                            // the tag, or the error message
};

// Builds a new fixture for each case, so that a file written for one case can't serve the next.
// The checks are EXPECTs carrying the case name, so one failing case doesn't hide those after it.
void CheckContainerCases(const std::vector<ContainerCase>& cases) {
  for (const auto& c : cases) {
    ProcFixture fx;
    fx.Process(77, "ns-77");
    // An absent file and an empty one are different inputs: without the file the diagnostic says
    // "environ not found", with an empty one "environ.HOSTNAME not found ".
    if (c.environ) fx.WriteFile("77/environ", *c.environ);
    if (c.cgroup) fx.WriteFile("77/cgroup", *c.cgroup);
    Result<std::string> tag = getContainerName(fx.View(), 77);
    // One comparison serves both outcomes: a tag where an error was wanted, or the reverse, fails
    // as a plain difference of texts.
    EXPECT_EQ(tag.ok() ? *tag : tag.error().message(), c.want) << c.name;
    if (!tag.ok()) {
      EXPECT_EQ(tag.code(), ErrorCode::kNotFound) << c.name;
    }
  }
}

// The value is judged after trimming but quoted untrimmed: blanks around twelve hex digits still
// give a tag, while " abc " keeps its blanks in the message. The first HOSTNAME entry settles the
// matter, so a good second one doesn't help.
TEST(GetContainerNameTest, FromTheEnvironment) {
  // Well-formed lines that hold no container. The devices line leads the path search to "/", which
  // has no id, so the control groups add exactly "/docker/ not found; /lxc/ not found" to the
  // message.
  const std::string no_cgroup_markers = "1:name=systemd:/\n2:devices:/\n";
  // The s suffix matters on literals with a NUL inside: without it the string would end at the
  // first NUL and the entries after it would be lost. The blank before the semicolon in
  // "environ.HOSTNAME not found ;" belongs to the message.
  CheckContainerCases({
      {"hostname decides, cgroup not read", "PATH=/bin\0HOSTNAME=ABCDEF012345\0"s, std::nullopt, "HN=abcdef012345"},
      {"blanks around the value", "HOSTNAME= abcdef012345\t\0"s, std::nullopt, "HN=abcdef012345"},
      {"last entry without NUL", "A=1\0HOSTNAME=0123456789ab"s, std::nullopt, "HN=0123456789ab"},
      {"non-hex host name", "HOSTNAME=webserverabc\0"s, no_cgroup_markers,
       "invalid environ.HOSTNAME webserverabc; /docker/ not found; /lxc/ not found"},
      {"value shown as found", "HOSTNAME= abc \0"s, no_cgroup_markers,
       "invalid environ.HOSTNAME  abc ; /docker/ not found; /lxc/ not found"},
      {"only the first entry counts", "HOSTNAME=short\0HOSTNAME=abcdef012345\0"s, no_cgroup_markers,
       "invalid environ.HOSTNAME short; /docker/ not found; /lxc/ not found"},
      {"13 digits", "HOSTNAME=abcdef0123456\0"s, no_cgroup_markers,
       "invalid environ.HOSTNAME abcdef0123456; /docker/ not found; /lxc/ not found"},
      {"key must open the entry", "XHOSTNAME=abcdef012345\0"s, no_cgroup_markers,
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {"empty environment", ""s, no_cgroup_markers, "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {"nothing readable", std::nullopt, std::nullopt, "environ not found; cgroup not found"},
      {"no environ, empty cgroup", std::nullopt, ""s, "environ not found; /docker/ not found; /lxc/ not found"},
      {"no cgroup", "HOSTNAME=x\0"s, std::nullopt, "invalid environ.HOSTNAME x; cgroup not found"},
  });
}

// The text between the line's start and the marker must parse as a number of at least 1: "+4"
// passes, while "0", "-4", "x4", nothing, and a number too big for 64 bits all give "docker parse
// LN".
TEST(GetContainerNameTest, FromADockerControlGroup) {
  // Has no HOSTNAME entry, so the environment fails with a fixed text and the control groups
  // decide.
  const std::string env = "PATH=/bin\0"s;
  const std::string pre = "environ.HOSTNAME not found ; ";
  // A wanted error also shows that the later path search found nothing. With /docker/abc ahead of
  // a good id, both searches stop at the first devices line, so the second is never used. In "id
  // with a path" the text after the marker runs to the line feed, 64 + 4 = 68 bytes, and so fails
  // the length check.
  CheckContainerCases({
      {"container id", env, "5:memory:/\n4:devices:/docker/" + kId64 + "\n3:cpu:/\n", "HN=3f9a0c2b7d11"},
      {"signed first field", env, "+4:devices:/docker/" + kId64 + "\n", "HN=3f9a0c2b7d11"},
      {"id before an lxc name", env, "4:devices:/docker/" + kId64 + "\n5:devices:/lxc/web01/system.slice/x\n",
       "HN=3f9a0c2b7d11"},
      {"last line without line feed", env, "1:cpu:/\n4:devices:/docker/" + kId64,
       pre + "docker parse EOL; /lxc/ not found"},
      {"marker opens the content", env, ":devices:/docker/" + kId64 + "\n", pre + "/docker/ not found; /lxc/ not found"},
      {"marker opens a line", env, "1:cpu:/\n:devices:/docker/" + kId64 + "\n", pre + "docker parse LN; /lxc/ not found"},
      {"first field 0", env, "0:devices:/docker/" + kId64 + "\n", pre + "docker parse LN; /lxc/ not found"},
      {"first field negative", env, "-4:devices:/docker/" + kId64 + "\n", pre + "docker parse LN; /lxc/ not found"},
      {"first field not a number", env, "x4:devices:/docker/" + kId64 + "\n", pre + "docker parse LN; /lxc/ not found"},
      {"first field too large", env, "99999999999999999999:devices:/docker/" + kId64 + "\n",
       pre + "docker parse LN; /lxc/ not found"},
      {"short id", env, "4:devices:/docker/abc\n", pre + "docker id expected len 64: abc; /lxc/ not found"},
      {"id with a path", env, "4:devices:/docker/" + kId64 + ".x/y\n",
       pre + "docker id expected len 64: " + kId64 + ".x/y; /lxc/ not found"},
      {"id not hex", env, "4:devices:/docker/" + std::string(63, 'a') + "g\n",
       pre + "docker id invalid hex: " + std::string(63, 'a') + "g; /lxc/ not found"},
      {"only the first marker counts", env, "4:devices:/docker/abc\n4:devices:/docker/" + kId64 + "\n",
       pre + "docker id expected len 64: abc; /lxc/ not found"},
  });
}

// A name is refused if it holds one of "@=:," or if, in lower case, it is among the view's local
// names. It is trimmed before these checks, but otherwise returned as written.
TEST(GetContainerNameTest, FromAnLxcControlGroup) {
  // The fixture's view names the machine "web-host".
  const std::string upper = "WEB-HOST";

  // Three characters, not twelve, so HOSTNAME fails and is quoted at the head of each message.
  const std::string env = "HOSTNAME=web\0"s;
  const std::string pre = "invalid environ.HOSTNAME web; /docker/ not found; ";
  // "slash first" leaves an empty name before the slash and fails before the suffix is looked at.
  // A blank name trims to nothing and has no forbidden character, so its refusal comes from the
  // local names. The error quotes the trimmed name, then the untrimmed rest of the line, which is
  // why the blank shows only after "suffix:".
  CheckContainerCases({
      {"name", env, "5:devices:/lxc/web01/system.slice/nginx.service\n", "LX=web01"},
      {"letter case kept", env, "5:devices:/lxc/Web01/system.slice/nginx.service\n", "LX=Web01"},
      {"blanks around the name", env, "5:devices:/lxc/ web01 /system.slice/x\n", "LX=web01"},
      {"after a failed docker id", env, "4:devices:/docker/abc\n5:devices:/lxc/web01/system.slice/\n", "LX=web01"},
      {"wrong suffix", env, "5:devices:/lxc/web01/init.scope\n", pre + "lxc invalid suffix: web01/init.scope"},
      {"no slash", env, "5:devices:/lxc/web01\n", pre + "lxc parse no '/' suffix: web01"},
      {"slash first", env, "5:devices:/lxc//system.slice/x\n", pre + "lxc parse no '/' suffix: /system.slice/x"},
      {"forbidden character", env, "5:devices:/lxc/we,b/system.slice/x\n",
       pre + "lxc invalid id: we,b suffix: we,b/system.slice/x"},
      {"blank name", env, "5:devices:/lxc/ /system.slice/x\n", pre + "lxc invalid id:  suffix:  /system.slice/x"},
      {"localhost", env, "5:devices:/lxc/LocalHost/system.slice/x\n",
       pre + "lxc invalid id: LocalHost suffix: LocalHost/system.slice/x"},
      {"machine host name", env, "5:devices:/lxc/" + upper + "/system.slice/x\n",
       pre + "lxc invalid id: " + upper + " suffix: " + upper + "/system.slice/x"},
      {"no line feed", env, "5:devices:/lxc/web01/system.slice/x", pre + "lxc parse EOL"},
      {"no leading number", env, "1:cpu:/\n:devices:/lxc/web01/system.slice/x\n", pre + "lxc parse LN"},
      {"both fail", env, "4:devices:/docker/abc\n5:devices:/lxc/web01/init.scope\n",
       "invalid environ.HOSTNAME web; docker id expected len 64: abc; lxc invalid suffix: web01/init.scope"},
  });
}

// Container ids in the paths of the unified hierarchy and of the devices
// controller, for the runtimes the markers above miss. They are looked for
// only after every other source failed, and a failure adds nothing to the
// diagnostic.
TEST(GetContainerNameTest, FromControlGroupPaths) {
  // 64 digits again, with capitals up front, so the tag depends on the id being accepted in upper
  // case and then lowered.
  const std::string id = "3F9A0C2B7D11" + std::string(52, 'c');
  const std::string tag = "HN=3f9a0c2b7d11";
  const std::string env = "PATH=/bin\0"s;
  // The whole message when no source works. A failed path search leaves no trace in it, so it is
  // the same whether the path held a near miss or nothing like an id.
  const std::string unnamed = "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found";
  // The elements here are "kubepods.slice" and longer names, not the exact "kubepods" that lets a
  // bare id count. Under this prefix an id is found only through its scope's name.
  const std::string pod = "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1f2e_3d4c.slice/";
  const std::string user = "/user.slice/user-1000.slice/user@1000.service/user.slice/";

  // A path and whether an id should be found in it. Each is tried below on a unified line and on a
  // devices line.
  struct PathCase {
    std::string name, path;
    bool named;
  };
  // A bare id needs "docker" directly above it or "kubepods" anywhere above; a scope needs a known
  // prefix, exactly 64 hex digits and ".scope". The monitor scope crio-conmon-<id>.scope does
  // start with "crio-", but what remains is "conmon-" and the id, 71 characters, so it is no id.
  const std::vector<PathCase> paths = {
      {"docker, cgroupfs driver", "/docker/" + id, true},
      {"kubernetes, cgroupfs driver", "/kubepods/burstable/pod1f2e3d4c-0000-4000-8000-000000000001/" + id, true},
      {"kubernetes, guaranteed pod", "/kubepods/pod1f2e3d4c-0000-4000-8000-000000000001/" + id, true},
      {"docker, systemd driver", "/system.slice/docker-" + id + ".scope", true},
      {"containerd under kubernetes", pod + "cri-containerd-" + id + ".scope", true},
      {"cri-o", pod + "crio-" + id + ".scope", true},
      {"podman", "/machine.slice/libpod-" + id + ".scope", true},
      {"rootless podman", user + "libpod-" + id + ".scope", true},
      {"podman's own sub-group", "/machine.slice/libpod-" + id + ".scope/container", true},
      {"systemd inside the container", "/system.slice/docker-" + id + ".scope/init.scope", true},
      {"seen from a cgroup namespace", "/../.." + pod + "cri-containerd-" + id + ".scope", true},
      {"the deepest id wins", "/docker/" + kId64 + "/docker/" + id, true},
      {"cri-o's monitor", pod + "crio-conmon-" + id + ".scope", false},
      {"podman's monitor", user + "libpod-conmon-" + id + ".scope", false},
      {"63 digits", "/system.slice/docker-" + id.substr(1) + ".scope", false},
      {"65 digits", "/system.slice/docker-" + id + "0.scope", false},
      {"64 characters, not hex", "/system.slice/docker-" + id.substr(1) + "g.scope", false},
      {"an id not under docker/ or kubepods", "/system.slice/" + id, false},
      {"an id two levels under docker/", "/docker/x/" + id, false},
      {"a scope name without .scope", "/system.slice/docker-" + id, false},
      {"an unknown runtime's scope", "/system.slice/runc-" + id + ".scope", false},
      {"a relative path", "docker-" + id + ".scope", false},
      {"a session", "/user.slice/user-1000.slice/session-3.scope", false},
  };
  std::vector<ContainerCase> cases;
  for (const PathCase& p : paths) {
    // The systemd line ahead has number 1 and no devices controller, so it counts as neither kind
    // and the search goes on to the "0::" line.
    cases.push_back({"unified line, " + p.name, env, "1:name=systemd:/\n0::" + p.path + "\n",
                     p.named ? tag : unnamed});
    // A docker id on the devices line fails the docker checks first.
    std::string v1_unnamed =
        p.path.starts_with("/docker/") ? "environ.HOSTNAME not found ; docker id expected len 64: " +
                                             p.path.substr(8) + "; /lxc/ not found"
                                       : unnamed;
    // For paths under /docker/ the docker marker matches first, so a failure quotes what follows
    // these 8 characters: "/docker/x/<id>" leaves "x/<id>", 66 bytes instead of 64. That is below
    // the cut of 256, so it appears whole.
    cases.push_back({"devices line, " + p.name, env, "5:devices:" + p.path + "\n3:cpu:/\n",
                     p.named ? tag : v1_unnamed});
  }
  const std::string scope = "/system.slice/docker-" + id + ".scope";
  // Its tag would be HN=aaaaaaaaaaaa, so a result shows which of the two lines was used.
  const std::string other = "/system.slice/docker-" + std::string(64, 'a') + ".scope";
  // The unified line wins wherever it stands in the file, and the devices line is tried if the
  // unified path has no id. The first line of a kind decides even when it is useless: "0::/" shuts
  // out the good "0::" line after it. A line "0:devices:" is neither kind, as number 0 requires an
  // empty controller list. The last four cases have ids in two places and show that the earlier
  // sources keep their precedence.
  cases.insert(cases.end(), {
      {"the unified line before the devices line", env, "5:devices:" + other + "\n0::" + scope + "\n", tag},
      {"the devices line when the unified one has no id", env, "5:devices:" + scope + "\n0::/init.scope\n", tag},
      {"devices among other controllers", env, "5:cpu,devices:" + scope + "\n", tag},
      {"only the first unified line counts", env, "0::/\n0::" + scope + "\n", unnamed},
      {"a devices line numbered 0", env, "0:devices:" + scope + "\n", unnamed},
      {"a line without its line feed", env, "1:cpu:/\n0::" + scope, unnamed},
      {"a pod name in HOSTNAME", "HOSTNAME=web-7d4b9c-xk2p9\0"s, "0::" + pod + "cri-containerd-" + id + ".scope\n",
       tag},
      // The sources above decide first.
      {"a docker line that fails its checks", env, "4:devices:/docker/abc\n0::" + scope + "\n", tag},
      {"a docker id", env, "4:devices:/docker/" + std::string(64, 'a') + "\n0::" + scope + "\n",
       "HN=aaaaaaaaaaaa"},
      {"an lxc name", env, "5:devices:/lxc/web01/system.slice/x\n0::" + scope + "\n", "LX=web01"},
      {"a hex HOSTNAME", "HOSTNAME=abcdef012345\0"s, "0::" + scope + "\n", "HN=abcdef012345"},
  });
  CheckContainerCases(cases);
}

// Paths are chosen by whoever makes the groups: an id only ever comes from
// the exact forms, whatever else the file holds, and the work stays linear in
// its length.
TEST(GetContainerNameTest, HostileControlGroupPaths) {
  const std::string id = std::string(64, 'd');
  // Has no leading slash; each case puts its own in front.
  const std::string scope = "docker-" + id + ".scope";
  const std::string env = "PATH=/bin\0"s;
  const std::string unnamed = "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found";
  std::string deep, wide;
  // 100,000 times "/a" is 200,000 bytes, well inside the 1 MiB that is read, so the line stays
  // whole and its id can be found. The 6 MiB lines run past that bound and, having no line feed
  // within it, are left out.
  for (int i = 0; i < 100000; ++i) deep += "/a";
  while (wide.size() < 6 * 1024 * 1024) wide += "/" + std::string(63, 'd');
  // With elements below the scope, the id must be remembered while the rest of the path is passed
  // over. When a line feed splits a path, its second half has no colons, so it isn't taken for a
  // control-group line, even where it holds a complete scope name.
  CheckContainerCases({
      {"100,000 elements above the scope", env, "0::" + deep + "/" + scope + "\n", "HN=dddddddddddd"},
      {"100,000 elements below the scope", env, "0::/" + scope + deep + "\n", "HN=dddddddddddd"},
      {"6 MiB of near-ids", env, "0::" + wide + "\n", unnamed},
      {"6 MiB of commas in the controllers", env, "1:" + std::string(6 << 20, ',') + ":/" + scope + "\n",
       unnamed},
      // A group named with a line feed shows its path on two lines.
      {"a line feed in a name", env, "0::/x\n/system.slice/" + scope + "\n", unnamed},
      {"a line feed inside the id", env, "0::/system.slice/docker-" + id.substr(0, 30) + "\n" + id.substr(30) +
       ".scope\n", unnamed},
  });
}

// Texts quoted from the container cannot put line breaks or other control
// bytes into the log line that carries the diagnostic; every other byte, and
// the diagnostic's own wording, stay as they are.
TEST(GetContainerNameTest, ControlBytesFromTheContainerAreEscaped) {
  // Opens with a line feed and then imitates the head of a log line. Printed raw, it would look
  // like a separate entry.
  const std::string forged = "\n[quellor] 2024/03/05 09:07:02 [WARN] pid[1] forged";
  // Only the line feed changes; the rest is printable and must come through untouched.
  const std::string forged_esc = "\\n[quellor] 2024/03/05 09:07:02 [WARN] pid[1] forged";
  const std::string env = "HOSTNAME=web\0"s;
  const std::string pre = "invalid environ.HOSTNAME web; ";
  // 62 digits and an escape byte make 63. The case adds one more "a" to reach 64, so the text
  // passes the length check and fails the hex check, whose message is the one wanted.
  const std::string hex63 = std::string(62, 'a') + "\x1b";
  CheckContainerCases({
      {"hostname value", "HOSTNAME= x\t\r" + forged + "\0"s, "1:cpu:/\n"s,
       "invalid environ.HOSTNAME  x\\t\\r" + forged_esc + "; /docker/ not found; /lxc/ not found"},
      {"every control byte, other bytes kept",
       "HOSTNAME=\a\b\f\v\x01\x1f\x7f \\\"\xc3\xa9\x9b\xc2\x9b\x80~\0"s, ""s,
       "invalid environ.HOSTNAME \\a\\b\\f\\v\\x01\\x1f\\x7f \\\"\xc3\xa9\\x9b\\u009b\\x80~; /docker/ not found; "
       "/lxc/ not found"},
      {"docker id of the wrong length", env, "4:devices:/docker/ab\rc\n",
       pre + "docker id expected len 64: ab\\rc; /lxc/ not found"},
      {"docker id not hex", env, "4:devices:/docker/" + hex63 + "a\n",
       pre + "docker id invalid hex: " + std::string(62, 'a') + "\\x1ba; /lxc/ not found"},
      {"lxc rest without a slash", env, "5:devices:/lxc/web\x1b[2J\n",
       pre + "/docker/ not found; lxc parse no '/' suffix: web\\x1b[2J"},
      {"lxc suffix", env, "5:devices:/lxc/web/init\r.scope\n",
       pre + "/docker/ not found; lxc invalid suffix: web/init\\r.scope"},
      {"lxc name", env, "5:devices:/lxc/w,\x7f/system.slice/\t\n",
       pre + "/docker/ not found; lxc invalid id: w,\\x7f suffix: w,\\x7f/system.slice/\\t"},
  });
}

// A text quoted from the container is cut to 256 bytes, never inside a UTF-8
// character, and the marker says how much was left out; the cut comes before
// the escaping, so an escape is never split either.
TEST(GetContainerNameTest, LongTextsFromTheContainerAreCut) {
  const std::string tail = "; /docker/ not found; /lxc/ not found";
  const std::string a255(255, 'a'), a256(256, 'a');
  const std::string csi = "\x9b\xc2\x9b";  // a raw CSI byte and CSI as UTF-8
  // One repeat is 3 + 4 = 7 bytes, so the text stops at 14,629 repeats, 102,403 bytes, of which
  // 102,147 are reported as left out.
  std::string hostile;
  while (hostile.size() < 100 * 1024) hostile += csi + "[2J\n";
  std::string hostile_head;  // 36 whole repeats and 4 bytes of the next
  // 36 repeats of 7 bytes are 252, and 4 more make 256. The limit counts bytes before escaping, so
  // the escaped text is longer than 256 characters.
  for (int i = 0; i < 36; ++i) hostile_head += "\\x9b\\u009b[2J\\n";
  hostile_head += "\\x9b\\u009b[";
  CheckContainerCases({
      {"256 bytes are kept whole", "HOSTNAME=" + a256 + "\0", ""s, "invalid environ.HOSTNAME " + a256 + tail},
      {"one more is cut", "HOSTNAME=" + a256 + "b\0", ""s,
       "invalid environ.HOSTNAME " + a256 + "...(1 more bytes)" + tail},
      {"a character across the cut goes whole", "HOSTNAME=" + a255 + "\xc3\xa9\xe2\x82\xac\0", ""s,
       "invalid environ.HOSTNAME " + a255 + "...(5 more bytes)" + tail},
      {"a character ending at the cut stays", "HOSTNAME=" + std::string(254, 'a') + "\xc3\xa9!\0", ""s,
       "invalid environ.HOSTNAME " + std::string(254, 'a') + "\xc3\xa9...(1 more bytes)" + tail},
      {"stray continuation bytes are cut anywhere", "HOSTNAME=" + a255 + "\x80\x80\x80\0", ""s,
       "invalid environ.HOSTNAME " + a255 + "\\x80...(2 more bytes)" + tail},
      {"100 KiB of terminal controls", "HOSTNAME=" + hostile + "\0", ""s,
       "invalid environ.HOSTNAME " + hostile_head + "...(" + std::to_string(hostile.size() - 256) +
           " more bytes)" + tail},
      {"a long docker id", "A=1\0"s, "4:devices:/docker/" + std::string(300, 'f') + "\n",
       "environ.HOSTNAME not found ; docker id expected len 64: " + std::string(256, 'f') +
           "...(44 more bytes); /lxc/ not found"},
      {"a long lxc name, cut in each piece", "A=1\0"s, "5:devices:/lxc/" + std::string(300, 'n') + ",/system.slice/\n",
       "environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: " + std::string(256, 'n') +
           "...(45 more bytes) suffix: " + std::string(256, 'n') + "...(59 more bytes)"},
  });
}

// What another process puts in its environment and control groups costs a
// bounded read: the environment is read up to the end of its first HOSTNAME
// entry and never past 1 MiB, the control groups never past 1 MiB.
TEST(GetContainerNameTest, BoundedReads) {
  // Stands for both limits, on the environment and on the control groups; the DEBUG texts below
  // spell it out as 1048576.
  constexpr std::size_t kBound = 1024 * 1024;
  // A single entry that is longer than the bound by itself, so whatever follows it lies out of
  // reach.
  const std::string filler = "FILLER=" + std::string(kBound, 'x') + "\0"s;
  const std::string no_markers = "1:name=systemd:/\n";
  const std::string docker_line = "4:devices:/docker/" + kId64 + "\n";
  // An empty debug means that nothing at all may be logged.
  struct Case {
    std::string what, environ, cgroup, want, debug;
  };
  const std::string env_cut = "no whole HOSTNAME entry in the first 1048576 bytes of its environment; read no further";
  // The entry HOSTNAME=abcdef012345 has 21 bytes. After kBound - 20 filler bytes and a NUL it ends
  // 2 bytes past the bound and counts as none; after kBound - 22 it ends exactly at the bound and
  // is still whole. In the control-group cases the filler is empty lines, and the docker line
  // begins either at the bound or 20 bytes before it, so it is never read whole.
  const Case cases[] = {
      {"found early, a huge environment after", "HOSTNAME=abcdef012345\0"s + filler + filler, "", "HN=abcdef012345",
       ""},
      {"past the bound", filler + "HOSTNAME=abcdef012345\0"s, no_markers,
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found", env_cut},
      {"begins within the bound, ends past it", std::string(kBound - 20, 'x') + "\0HOSTNAME=abcdef012345\0"s,
       no_markers, "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found", env_cut},
      {"ends at the bound", std::string(kBound - 22, 'x') + "\0HOSTNAME=abcdef012345"s, "", "HN=abcdef012345", ""},
      {"control groups past the bound", "A=1\0"s, std::string(kBound, '\n') + docker_line,
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found",
       "control groups longer than 1048576 bytes; the lines past them are left out"},
      {"a line cut by the bound does not count", "A=1\0"s, std::string(kBound - 20, '\n') + docker_line,
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found",
       "control groups longer than 1048576 bytes; the lines past them are left out"},
  };
  for (const Case& c : cases) {
    ProcFixture fx;
    fx.Process(77, "ns-77");
    fx.WriteFile("77/environ", c.environ);
    fx.WriteFile("77/cgroup", c.cgroup);
    // Has to exist before the call to catch its lines, and at debug level, as the notices about
    // cut input are DEBUG lines.
    LogCapture cap(log::LogLevel::kDebug);
    Result<std::string> tag = getContainerName(fx.View(), 77);
    EXPECT_EQ(tag.ok() ? *tag : tag.error().message(), c.want) << c.what;
    std::vector<std::string> want_lines;
    if (!c.debug.empty()) want_lines.push_back("[DEBUG] pid 77: " + c.debug);
    // Compares the full list, so an extra line fails as much as a missing one.
    EXPECT_EQ(cap.Lines(), want_lines) << c.what;
  }
}

// The HOSTNAME here would give a tag by itself, so getting the error shows that the namespace
// check comes before any source is used.
TEST(GetContainerNameTest, NeedsNamespaceSupport) {
  ProcFixture fx;
  fx.Process(77, "ns-77");
  fx.WriteFile("77/environ", "HOSTNAME=abcdef012345"s);
  ProcView view = fx.View();
  view.host_ns = 0;
  EXPECT_EQ(getContainerName(view, 77).error().message(), "no NS support");
}

}  // namespace
}  // namespace quellor::ps
