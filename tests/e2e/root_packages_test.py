"""End-to-end tests of the portable RPM and tarball, installed into another
root: a chroot of another release (scripts/distro-check.sh --portable runs
them in its Debian 11 chroot, with the chroot's /proc, /sys, /dev, /tmp and
/run mounted).

  QUELLOR_TEST_ROOT    the root (its own passwd, useradd and setcap)
  QUELLOR_PACKAGE_DIR  what scripts/package.sh --portable made

The RPM goes in with `rpm --root`, its scriptlets run inside the root; the
root is not an RPM system, so its database starts empty (and rpm is told to
ignore that the root is Debian's, and to install without the requirements,
which no package there provides). The tarball's install.sh runs inside the
root. `quellorctl check` runs there as the agent's user, in a PID namespace
whose process 1 is a root process (this test's Python) that listens. Users,
files and the package made here are removed afterwards.
"""

import glob
import json
import os
import re
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ROOT = os.environ.get("QUELLOR_TEST_ROOT", "").rstrip("/")
PACKAGES = os.environ.get("QUELLOR_PACKAGE_DIR", "")
HELPER = "/usr/libexec/harnwick/quellor"
SETTINGS = "/etc/sysconfig/quellor"
CAPS = "cap_dac_read_search,cap_sys_ptrace=ep"
RPMDB = "/var/lib/rpm"
# rpm as Debian builds it: the database in the root's /var/lib/rpm, no
# complaint about a Debian root.
RPM = ["rpm", "--root", ROOT, "--dbpath", RPMDB, "--force-debian"]


def run(*cmd):
    return subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=harness.base_env(), stdin=subprocess.DEVNULL, timeout=600)


def inside(*cmd):
    return run("chroot", ROOT, *cmd)


def in_root(path):
    return os.path.join(ROOT, path.lstrip("/"))


def one(pattern):
    found = glob.glob(os.path.join(PACKAGES, pattern))
    if len(found) != 1:
        raise AssertionError("%s in %s: %s" % (pattern, PACKAGES, found))
    return found[0]


@harness.requires_root
@unittest.skipUnless(ROOT and PACKAGES, "QUELLOR_TEST_ROOT and QUELLOR_PACKAGE_DIR name the root and the packages")
class RootPackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rpm = one("quellor-*.rpm")
        cls.tarball = one("quellor_*.tar.gz")
        cls.scratch = tempfile.mkdtemp(prefix="quellor-root-test-", dir=in_root("/var/tmp"))
        os.chmod(cls.scratch, 0o755)
        harness.CLEANUP.add(lambda: harness.remove_tree(cls.scratch))

    def setUp(self):
        self.addCleanup(self.erase)

    def erase(self):
        if inside("sh", "-c", "test -d %s" % RPMDB).returncode == 0 and \
                run(*RPM, "-q", "quellor").returncode == 0:
            r = run(*RPM, "-e", "--nodeps", "quellor")
            self.assertEqual(r.returncode, 0, r)
        if os.path.exists(in_root(SETTINGS)):
            os.remove(in_root(SETTINGS))

    def user(self):
        name = "qpkg" + secrets.token_hex(4)

        def remove():
            inside("userdel", "--force", name)
            inside("groupdel", name)
        self.addCleanup(remove)
        harness.CLEANUP.add(remove)
        return name

    def settings(self, text):
        os.makedirs(os.path.dirname(in_root(SETTINGS)), exist_ok=True)
        with open(in_root(SETTINGS), "w") as f:
            f.write(text)

    def rpm_install(self, *args, pkg=None):
        os.makedirs(in_root(RPMDB), exist_ok=True)
        return run(*RPM, "-U", "--nodeps", *args, pkg or self.rpm)

    def assert_helper(self, path, owner, caps=True):
        st = os.stat(in_root(path))
        self.assertEqual(stat.filemode(st.st_mode), "-r-x------")
        got = inside("stat", "-c", "%U:%G", path)
        self.assertEqual(got.stdout.strip(), "%s:%s" % (owner, owner), got)
        got = inside("getcap", path).stdout.split()
        self.assertEqual(got, [path, CAPS] if caps else [])

    def assert_check(self, user, ctl):
        """quellorctl check as the user, inside the root: every line ok."""
        r = run("unshare", "--pid", "--fork", "--mount-proc=" + in_root("/proc"), sys.executable, "-c",
                harness.LISTEN_AND_RUN, "chroot", ROOT, "setpriv", "--reuid=" + user, "--regid=" + user,
                "--clear-groups", "--", ctl, "check")
        self.assertEqual(r.returncode, 0, r)
        got = json.loads(r.stdout)
        self.assertEqual(got["rc"], 0, got["out"] + got["err"])
        lines = got["out"].splitlines()
        self.assertTrue(lines, got)
        self.assertEqual([line for line in lines if not line.startswith("ok ")], [], got["out"])

    def link(self, path, user, name):
        """A hard link the agent's user makes to the helper: it has the capabilities."""
        links = os.path.join(self.scratch, "links-" + user)
        os.makedirs(links, exist_ok=True)
        shutil.chown(links, user=int(inside("id", "-u", user).stdout), group=0)
        target = os.path.join(links[len(ROOT):], name)
        r = inside("setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--", "ln", path, target)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(inside("getcap", target).stdout.split(), [target, CAPS])
        return target

    def older_rpm(self, version):
        """The RPM under test as another version: its files and scriptlets
        rebuilt under another version number."""
        work = tempfile.mkdtemp(dir=self.scratch)
        payload = os.path.join(work, "payload")
        os.mkdir(payload)
        r = subprocess.run("rpm2archive -n - <%s | tar -xf -" % self.rpm, shell=True, cwd=payload,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r)
        script = {}
        for tag, section in (("PREIN", "pre"), ("POSTIN", "post"), ("PREUN", "preun")):
            script[section] = run("rpm", "-qp", "--qf", "%%{%s}" % tag, self.rpm).stdout.replace("%", "%%")
        files = run("rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]", self.rpm).stdout
        arch = run("rpm", "-qp", "--qf", "%{ARCH}", self.rpm).stdout
        spec = os.path.join(work, "old.spec")
        with open(spec, "w") as f:
            f.write("%%global __os_install_post %%{nil}\n%%global _build_id_links none\n"
                    "Name: quellor\nVersion: %s\nRelease: 1\nSummary: an older one\nLicense: test\n"
                    "AutoReqProv: no\n%%description\nolder\n%%install\ncp -a %s/. %%{buildroot}/\n" % (version, payload))
            for section, text in script.items():
                f.write("%%%s\n%s\n" % (section, text))
            f.write("%files\n")
            for line in files.splitlines():
                perms, name = line.split(" ", 1)
                if perms.startswith("d"):
                    f.write("%%dir %s\n" % name)
                elif name == HELPER:
                    f.write("%%attr(0500,root,root) %%caps(%s) %%verify(not user group) %s\n" % (CAPS, name))
                else:
                    f.write("%s\n" % name)
        r = run("rpmbuild", "-bb", "--quiet", "--target", arch + "-linux", "--define", "_topdir " + work,
                "--define", "_rpmdir " + work, "--define", "_build_name_fmt old.rpm", spec)
        self.assertEqual(r.returncode, 0, r)
        return os.path.join(work, "old.rpm")

    def test_rpm_install_verify_erase(self):
        # No settings: the file is written with the default user, who is made.
        created = inside("id", "-u", "harnwick").returncode != 0
        if created:
            self.addCleanup(inside, "groupdel", "harnwick")
            self.addCleanup(inside, "userdel", "--force", "harnwick")
        r = self.rpm_install()
        self.assertEqual(r.returncode, 0, r)
        with open(in_root(SETTINGS)) as f:
            self.assertRegex(f.read(), r"(?m)^QUELLOR_USER=harnwick$")
        if created:
            entry = inside("getent", "passwd", "harnwick").stdout.split(":")
            self.assertLess(int(entry[2]), 1000, entry)  # a system user
            self.assertEqual(entry[5], "/nonexistent")
        self.assert_helper(HELPER, "harnwick")
        self.assertEqual(stat.filemode(os.stat(in_root("/usr/bin/quellorctl")).st_mode), "-rwxr-xr-x")
        self.assertTrue(os.listdir(in_root("/usr/share/doc/quellor/licenses")))
        r = run(*RPM, "-V", "--nodeps", "quellor")
        self.assertEqual((r.returncode, r.stdout), (0, ""), r)
        self.assert_check("harnwick", "/usr/bin/quellorctl")

        r = run(*RPM, "-e", "--nodeps", "quellor")
        self.assertEqual(r.returncode, 0, r)
        for path in (HELPER, "/usr/bin/quellorctl", "/usr/share/doc/quellor"):
            self.assertFalse(os.path.lexists(in_root(path)), path)
        self.assertEqual(inside("id", "-u", "harnwick").returncode, 0)  # the user stays

    def test_rpm_links_keep_no_capabilities(self):
        agent = self.user()
        self.settings("QUELLOR_USER=%s\n" % agent)
        r = self.rpm_install(pkg=self.older_rpm("1.8.406"))
        self.assertEqual(r.returncode, 0, r)
        self.assert_helper(HELPER, agent)
        old = self.link(HELPER, agent, "old")
        r = self.rpm_install()  # the upgrade
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(run(*RPM, "-q", "quellor").stdout.strip(), os.path.basename(self.rpm)[:-len(".rpm")])
        self.assert_helper(HELPER, agent)
        self.assertEqual(inside("getcap", old).stdout, "")
        r = run(*RPM, "-V", "--nodeps", "quellor")
        self.assertEqual((r.returncode, r.stdout), (0, ""), r)

        current = self.link(HELPER, agent, "current")
        r = run(*RPM, "-e", "--nodeps", "quellor")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(inside("getcap", current).stdout, "")

    def test_rpm_refused_users(self):
        cases = [
            ("root", "must not be root"),
            ("Agent", "is not a valid user name: 'Agent'"),
            ("", "is not a valid user name: ''"),
            ("a;touch /x", "is not a valid user name: 'a;touch /x'"),
            ("a" * 33, "is not a valid user name"),
        ]
        for user, message in cases:
            with self.subTest(user=user):
                self.settings("QUELLOR_USER='%s'\n" % user)
                r = self.rpm_install()
                self.assertNotEqual(r.returncode, 0, r)
                self.assertIn("quellor: QUELLOR_USER in %s %s" % (SETTINGS, message), r.stderr)
                self.assertNotEqual(run(*RPM, "-q", "quellor").returncode, 0)
                self.assertFalse(os.path.lexists(in_root(HELPER)))
                self.assertFalse(os.path.exists(in_root("/x")))

        # Refused on an upgrade (here: the same package again): the helper
        # installed stays as it was.
        agent = self.user()
        self.settings("QUELLOR_USER=%s\n" % agent)
        r = self.rpm_install()
        self.assertEqual(r.returncode, 0, r)
        self.settings("QUELLOR_USER=root\n")
        r = self.rpm_install("--replacepkgs")
        self.assertNotEqual(r.returncode, 0, r)
        self.assertIn("quellor: QUELLOR_USER in %s must not be root" % SETTINGS, r.stderr)
        self.assert_helper(HELPER, agent)

    def unpack_tarball(self):
        tree = tempfile.mkdtemp(dir=self.scratch)
        r = run("tar", "-C", tree, "-xzf", self.tarball)
        self.assertEqual(r.returncode, 0, r)
        (top,) = os.listdir(tree)
        return os.path.join(tree[len(ROOT):], top, "install.sh")

    def test_tarball_install_upgrade_uninstall(self):
        install = self.unpack_tarball()
        prefix = "/opt/quellor-test-" + secrets.token_hex(4)
        self.addCleanup(lambda: harness.remove_tree(in_root(prefix)))
        helper = prefix + "/libexec/harnwick/quellor"
        agent = self.user()
        r = inside("sh", install, "--prefix", prefix, "--user", agent)
        self.assertEqual(r.returncode, 0, r)
        self.assert_helper(helper, agent)
        self.assert_check(agent, prefix + "/bin/quellorctl")
        self.assertTrue(os.listdir(in_root(prefix + "/share/doc/quellor/licenses")))

        # Installed again (the user taken from the installed helper): the
        # link to the file it replaced keeps no capabilities.
        old = self.link(helper, agent, "old")
        r = inside("sh", install, "--prefix", prefix)
        self.assertEqual(r.returncode, 0, r)
        self.assert_helper(helper, agent)
        self.assertEqual(inside("getcap", old).stdout, "")

        current = self.link(helper, agent, "current")
        r = inside("sh", prefix + "/share/quellor/install.sh", "--uninstall", "--prefix", prefix)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(inside("getcap", current).stdout, "")
        left = [os.path.relpath(os.path.join(d, n), in_root(prefix)) for d, _, names in os.walk(in_root(prefix))
                for n in names]
        self.assertEqual(left, [])
        for gone in ("libexec/harnwick", "share/doc/quellor", "share/quellor"):
            self.assertFalse(os.path.exists(in_root(prefix + "/" + gone)), gone)
        self.assertEqual(inside("id", "-u", agent).returncode, 0)  # the user stays

    def test_tarball_refuses_unsafe_input(self):
        install = self.unpack_tarball()
        cases = [
            (["--user", "root"], "quellor: --user must not be root"),
            (["--user", "Agent"], "quellor: --user is not a valid user name: 'Agent'"),
            (["--user", "a;touch /x"], "quellor: --user is not a valid user name: 'a;touch /x'"),
            (["--prefix", "opt/q"], "quellor: not a plain absolute path: --prefix 'opt/q'"),
            (["--prefix", "/opt/../etc"], "quellor: not a plain absolute path: --prefix '/opt/../etc'"),
            (["--prefix", "/opt/q w"], "quellor: not a plain absolute path: --prefix '/opt/q w'"),
            (["--prefix", "/opt/$(touch /x)"], "quellor: not a plain absolute path"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = inside("sh", install, *args)
                self.assertEqual(r.returncode, 1, r)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(in_root("/x")))
        self.assertFalse(os.path.exists(in_root("/usr/local/libexec/harnwick")))


if __name__ == "__main__":
    harness.main()
