"""The portable build in a root with no C library and no shared object at all.

The root holds the static programs of a portable tree (QUELLOR_BUILD_DIR) and
nothing else they could load: the helper (installed as in production: the
agent's user's, mode 0500, with its file capabilities), quellorctl, the unit
test programs, a /proc of the run's own PID namespace, an /etc/passwd and
/etc/group with the agent's line, and what the unit tests use: /etc/hosts
with localhost, /tmp, /dev/null and /dev/zero, and a static BusyBox (package
busybox-static) as /bin/sh, tr, sleep and true for the tests of child
processes. Such a root stands for any host whatever its C library (glibc of
any version, musl): what runs here uses none.

A second root holds nothing but a static BusyBox for its tools, as a small
Alpine root does: the tarball's install.sh installs and uninstalls there.

Python cannot run in these roots, so this test runs outside, as root, and starts the
programs chrooted into the root: every unit test program (as root, which the
unit tests are run as), then quellorctl as the agent's user, asking the
helper for its version, the listening table and the installation check. Run
by scripts/distro-check.sh --portable in a mount namespace of its own.
"""

import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BUILD = os.environ.get("QUELLOR_BUILD_DIR", "")
AGENT_ID = 61990  # the agent's uid and gid, named only in the root's passwd
CAPS = "cap_dac_read_search,cap_sys_ptrace+ep"
BUSYBOX = "/bin/busybox"
# Unit tests that need a program this root cannot have; they run in the
# Debian chroots.
NEEDS_MORE = {"SignRequest.MatchesAnotherSigner": "runs Python as the other signer"}


def elf_interpreter(path):
    """The PT_INTERP text of an ELF file ("" for none), None for a file that
    is not ELF."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF":
            return None
        if head[4] != 2:
            raise AssertionError("%s: not a 64-bit ELF file" % path)
        endian = "<" if head[5] == 1 else ">"
        phoff, = struct.unpack(endian + "Q", head[32:40])
        phentsize, phnum = struct.unpack(endian + "HH", head[54:58])
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            p_type, _, p_offset, _, _, p_filesz = struct.unpack(endian + "IIQQQQ", f.read(40))
            if p_type == 2:
                raise AssertionError("%s has a dynamic section" % path)
            if p_type == 3:
                f.seek(p_offset)
                return f.read(p_filesz).rstrip(b"\0").decode()
    return ""


def unit_test_programs():
    r = subprocess.run(["ctest", "--show-only=json-v1", "-L", "unit"], cwd=BUILD, stdout=subprocess.PIPE,
                       check=True, timeout=120)
    # The test programs of the tree (a check that runs a tool of this machine
    # on them is not one).
    programs = {t["command"][0] for t in json.loads(r.stdout)["tests"]}
    return sorted(p for p in programs if os.path.realpath(p).startswith(os.path.realpath(BUILD) + "/"))


def run(*cmd, timeout=600):
    return subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=harness.base_env(), stdin=subprocess.DEVNULL, timeout=timeout)


@harness.requires_root
@unittest.skipUnless(BUILD, "QUELLOR_BUILD_DIR names a portable tree")
class EmptyRootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(BUSYBOX) or elf_interpreter(BUSYBOX) != "":
            raise AssertionError("the tests' shell is a static BusyBox: install busybox-static")
        cls.tmp = harness.TempDir("empty-root-")
        root = cls.root = cls.tmp.path
        for d in ("proc", "tmp", "dev", "etc", "bin", "tests", "usr/bin", "usr/libexec/harnwick"):
            os.makedirs(os.path.join(root, d))
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        for name, minor in (("null", 3), ("zero", 5)):
            os.mknod(os.path.join(root, "dev", name), 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        shutil.copy(BUSYBOX, os.path.join(root, "bin/busybox"))
        for applet in ("sh", "tr", "sleep", "true", "cat"):
            os.symlink("busybox", os.path.join(root, "bin", applet))
        with open(os.path.join(root, "etc/hosts"), "w") as f:
            f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n")
        with open(os.path.join(root, "etc/passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/nonexistent\nagent:x:%d:%d::/nonexistent:/nonexistent\n"
                    % (AGENT_ID, AGENT_ID))
        with open(os.path.join(root, "etc/group"), "w") as f:
            f.write("root:x:0:\nagent:x:%d:\n" % AGENT_ID)
        cls.programs = unit_test_programs()
        for program in cls.programs:
            shutil.copy(program, os.path.join(root, "tests"))
        shutil.copy(os.path.join(BUILD, "tools/quellorctl"), os.path.join(root, "usr/bin"))
        helper = os.path.join(root, "usr/libexec/harnwick/quellor")
        shutil.copy(os.path.join(BUILD, "agents/quellor/quellor"), helper)
        os.chown(helper, AGENT_ID, AGENT_ID)
        os.chmod(helper, 0o500)
        subprocess.run(["setcap", CAPS, helper], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def in_root(self, *cmd, user=None):
        """cmd chrooted into the root, as root or as the agent's user, as the
        child of process 1 of a PID namespace (this test's Python, which
        listens) whose /proc is the root's."""
        chroot = ["chroot"] + (["--userspec=%d:%d" % (user, user), "--groups=%d" % user] if user else [])
        r = run("unshare", "--pid", "--fork", "--mount-proc=" + os.path.join(self.root, "proc"), sys.executable,
                "-c", harness.LISTEN_AND_RUN, *chroot, self.root, *cmd)
        self.assertEqual(r.returncode, 0, r)
        return json.loads(r.stdout)

    def test_nothing_to_load(self):
        # Every file of the root that is a program is static; nothing else is ELF.
        found = {}
        for d, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(d, name)
                if stat.S_ISREG(os.lstat(path).st_mode):
                    found[os.path.relpath(path, self.root)] = elf_interpreter(path)
        programs = {k: v for k, v in found.items() if v is not None}
        self.assertEqual(set(programs.values()), {""}, programs)
        self.assertEqual(set(programs), {"bin/busybox", "usr/bin/quellorctl", "usr/libexec/harnwick/quellor"} |
                         {"tests/" + os.path.basename(p) for p in self.programs})

    def test_unit_tests(self):
        self.assertTrue(self.programs)
        for program in self.programs:
            with self.subTest(os.path.basename(program)):
                got = self.in_root("/tests/" + os.path.basename(program), "--gtest_filter=-" + ":".join(NEEDS_MORE))
                self.assertEqual(got["rc"], 0, got["out"][-4000:] + got["err"][-4000:])
                self.assertRegex(got["out"], r"\[  PASSED  \] \d+ tests?\.")

    def test_helper_as_the_agent(self):
        got = self.in_root("/usr/bin/quellorctl", "version", user=AGENT_ID)
        self.assertEqual(got["rc"], 0, got)
        self.assertRegex(got["out"], r"^version: 1\.8\.407\nbuild: built .*\n$")

        got = self.in_root("/usr/bin/quellorctl", "--json", "listeners", user=AGENT_ID)
        self.assertEqual((got["rc"], got["err"]), (0, ""), got)
        self.assertEqual(json.loads(got["out"]), [{"Pid": 1, "Command": "python3", "Namespace": "",
                                                  "Bind": ["127.0.0.1:%d" % got["port"]]}])

        got = self.in_root("/usr/bin/quellorctl", "check", user=AGENT_ID)
        self.assertEqual(got["rc"], 0, got)
        lines = got["out"].splitlines()
        self.assertIn("ok       user: agent (uid %d)" % AGENT_ID, lines)
        self.assertIn("ok       helper: /usr/libexec/harnwick/quellor (in quellorctl's installation)", lines)
        self.assertEqual([line for line in lines if not line.startswith("ok ")], [], got["out"])


PACKAGES = os.environ.get("QUELLOR_PACKAGE_DIR", "")
APPLETS = ("sh", "id", "chown", "chmod", "stat", "cp", "mv", "mkdir", "rm", "rmdir", "sed", "sort", "cat",
           "dirname", "false", "ln", "tar", "gzip")


@harness.requires_root
@unittest.skipUnless(PACKAGES, "QUELLOR_PACKAGE_DIR names the portable packages")
class BusyBoxRootTest(unittest.TestCase):
    """The tarball's install.sh where BusyBox is all there is (as on a small
    Alpine root): no useradd, no setcap. Debian's BusyBox has no adduser, so
    the agent's user exists already here; install.sh gives it the helper,
    says that the capabilities cannot be set, and uninstalls."""

    def test_install_and_uninstall(self):
        if not os.path.exists(BUSYBOX) or elf_interpreter(BUSYBOX) != "":
            raise AssertionError("the root's tools are a static BusyBox: install busybox-static")
        (tarball,) = [n for n in os.listdir(PACKAGES) if n.endswith(".tar.gz")]
        with harness.TempDir("busybox-root-") as tmp:
            root = tmp.path
            for d in ("bin", "etc", "tmp", "dev", "usr/local"):
                os.makedirs(os.path.join(root, d))
            os.mknod(os.path.join(root, "dev/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            shutil.copy(BUSYBOX, os.path.join(root, "bin/busybox"))
            for applet in APPLETS:
                os.symlink("busybox", os.path.join(root, "bin", applet))
            with open(os.path.join(root, "etc/passwd"), "w") as f:
                f.write("root:x:0:0:root:/root:/bin/sh\nagent:x:61991:61992::/nonexistent:/bin/false\n")
            with open(os.path.join(root, "etc/group"), "w") as f:
                f.write("root:x:0:\nagent:x:61992:\n")
            shutil.copy(os.path.join(PACKAGES, tarball), os.path.join(root, "tmp"))
            r = run("chroot", root, "/bin/sh", "-c", "cd /tmp && tar -xzf " + tarball)
            self.assertEqual(r.returncode, 0, r)
            install = "/tmp/%s/install.sh" % tarball[:-len(".tar.gz")]

            r = run("chroot", root, "/bin/sh", install, "--user", "agent")
            self.assertEqual(r.returncode, 0, r)
            self.assertIn("quellor: setcap is missing: /usr/local/libexec/harnwick/quellor has no capabilities", r.stderr)
            uid, gid = 61991, 61992
            helper = os.path.join(root, "usr/local/libexec/harnwick/quellor")
            st = os.stat(helper)
            self.assertEqual((st.st_uid, st.st_gid, stat.filemode(st.st_mode)), (uid, gid, "-r-x------"))

            r = run("chroot", root, "/bin/sh", "/usr/local/share/quellor/install.sh", "--uninstall")
            self.assertEqual(r.returncode, 0, r)
            left = sorted(os.path.relpath(os.path.join(d, n), os.path.join(root, "usr/local"))
                          for d, dirs, names in os.walk(os.path.join(root, "usr/local")) for n in dirs + names)
            # The prefix's common directories stay.
            self.assertEqual(left, ["bin", "libexec", "share", "share/doc", "share/man", "share/man/man1",
                                    "share/man/man8"])


if __name__ == "__main__":
    harness.main()
