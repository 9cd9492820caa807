"""End-to-end tests of the Debian package, on this machine's real paths.

Builds the package from the build tree under test (scripts/package.sh, which
also runs lintian; for a portable tree, with --portable, which makes the RPM
and the tarball as well), then installs, reinstalls and purges it with dpkg
as an operator would, with users made for the test as QUELLOR_USER. Needs
root and a machine without the package; everything it makes (users included)
is removed afterwards, also when a test fails.

QUELLOR_E2E_PACKAGE_DIR names packages made already from the tree under test
(scripts/distro-check.sh --portable makes them once and runs this test in
chroots of other releases, which lack the tools that make them).
"""

import grp
import hashlib
import json
import os
import pwd
import re
import secrets
import shutil
import stat
import subprocess
import tarfile
import tempfile
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HELPER = "/usr/libexec/harnwick/quellor"
CTL = "/usr/bin/quellorctl"
DEFAULTS = "/etc/default/quellor"
SHIPPED = [HELPER, os.path.dirname(HELPER), CTL, "/usr/share/man/man8/quellor.8.gz",
           "/usr/share/man/man1/quellorctl.1.gz", "/usr/share/doc/quellor"]
CAPS = "cap_dac_read_search,cap_sys_ptrace=ep"
# The tests of the maintainer scripts alone leave the man pages out: that
# saves the man-db index update of each install and purge.
NO_MAN_PAGES = "--path-exclude=/usr/share/man/*"
# The registry marker of a run of this test (see harness.list_marker).
MARKER = "package-test"
BUILD_DIR = os.environ.get("QUELLOR_BUILD_DIR", "")
PACKAGE_DIR = os.environ.get("QUELLOR_E2E_PACKAGE_DIR", "")


def portable_tree():
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            return "QUELLOR_PORTABLE:BOOL=ON\n" in f.read()
    except OSError:
        return False


PORTABLE = portable_tree()
# The package's version: the portable flavour's sorts below the
# Debian-native package of the same version.
VERSION = "1.8.407~portable" if PORTABLE else "1.8.407"


def made_packages(out):
    """The packages of the tree under test: [deb] or, for a portable tree,
    [deb, rpm, tarball]; made into out unless QUELLOR_E2E_PACKAGE_DIR has them."""
    if PACKAGE_DIR:
        found = sorted(os.listdir(PACKAGE_DIR))
        kinds = (".deb", ".rpm", ".tar.gz") if PORTABLE else (".deb",)
        by_kind = [[n for n in found if n.endswith(end)] for end in kinds]
        if any(len(k) != 1 for k in by_kind):
            raise AssertionError("not one package of each kind in %s: %s" % (PACKAGE_DIR, found))
        return [os.path.join(PACKAGE_DIR, k[0]) for k in by_kind]
    script = os.path.join(os.environ["QUELLOR_SOURCE_DIR"], "scripts", "package.sh")
    r = run(script, *(["--portable"] if PORTABLE else []), "--build-dir", BUILD_DIR, "--out", out)
    if r.returncode != 0:
        raise AssertionError("package.sh failed:\n" + r.stdout + r.stderr)
    # lintian has passed: package.sh fails on its errors and warnings
    return r.stdout.splitlines()[-3:] if PORTABLE else r.stdout.splitlines()[-1:]


def run(*cmd, prefix=()):
    return subprocess.run(list(prefix) + list(cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=harness.base_env({"DEBIAN_FRONTEND": "noninteractive"}), stdin=subprocess.DEVNULL,
                          timeout=900)


def installed():
    r = run("dpkg-query", "-W", "-f=${Status}", "quellor")
    return r.stdout if r.returncode == 0 and "not-installed" not in r.stdout else ""


def as_user(user, *cmd, prefix=()):
    return run(*prefix, "setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--", *cmd)


@harness.requires_root
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A run of this test that was killed (a time-out, say) may have left
        # the package, /etc/default/quellor and users made for it: the
        # registry holds its marker. Package tests run one at a time (under
        # the dpkg lock), so what such a run left is undone here.
        for owner, _ in harness.dead_markers(MARKER):
            cls.purge_any()
            for entry in pwd.getpwall():
                if entry.pw_name.startswith("qpkg"):
                    run("userdel", "--force", entry.pw_name)
                    run("groupdel", entry.pw_name)
            harness.unlist_marker(MARKER, "machine", owner)
        if installed() or os.path.exists(DEFAULTS):
            raise unittest.SkipTest("quellor is installed here; this test would replace it")
        harness.list_marker(MARKER, "machine")
        harness.CLEANUP.add(lambda: harness.unlist_marker(MARKER, "machine"))  # runs last
        cls.out_dir = harness.TempDir("deb-")
        cls.out = cls.out_dir.path
        # Should the run be interrupted, the package goes, capabilities and all.
        harness.CLEANUP.add(cls.purge_any)
        cls.deb = made_packages(cls.out)[0]

    @classmethod
    def tearDownClass(cls):
        cls.out_dir.close()

    @staticmethod
    def purge_any():
        if installed():
            run("dpkg", "--purge", "quellor")
        if os.path.exists(DEFAULTS):
            os.remove(DEFAULTS)

    def setUp(self):
        self.addCleanup(self.purge)

    def purge(self):
        if installed():
            r = run("dpkg", "--purge", "quellor")
            self.assertEqual(r.returncode, 0, r)
        if os.path.exists(DEFAULTS):  # written by a test for a package that never configured
            os.remove(DEFAULTS)

    def user(self, name=None, uid=None):
        """A system user (and its group) made for the test; removed after it."""
        name = name or "qpkg" + secrets.token_hex(4)
        cmd = ["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin"]
        cmd += ["--user-group"] if uid is None else ["--non-unique", "--uid", str(uid), "--gid", "0", "--no-user-group"]
        r = run(*cmd, name)
        self.assertEqual(r.returncode, 0, r)
        self.addCleanup(self.remove_user, name)
        harness.CLEANUP.add(lambda: self.remove_user(name))  # also when the run is interrupted
        return name

    def remove_user(self, name):
        # -f: a user sharing root's id always has running processes.
        run("userdel", "--force", name)
        run("groupdel", name)

    def configure_for(self, user):
        with open(DEFAULTS, "w") as f:
            f.write("# written by the test\nQUELLOR_USER=%s\n" % user)

    def assert_helper(self, owner, caps=True):
        st = os.stat(HELPER)
        self.assertEqual(stat.filemode(st.st_mode), "-r-x------")
        self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name), (owner, owner))
        got = run("getcap", HELPER).stdout.split()
        self.assertEqual(got, [HELPER, CAPS] if caps else [])
        self.assertEqual(run("dpkg-statoverride", "--list", HELPER).stdout.split(), [owner, owner, "500", HELPER])

    def assert_version(self, user):
        r = as_user(user, "quellorctl", "version")  # the installed helper, found by default
        self.assertEqual(r.returncode, 0, r)
        self.assertRegex(r.stdout, r"^version: 1\.8\.407\nbuild: built .*\n$")

    def test_install_reinstall_purge(self):
        agent = self.user()
        self.configure_for(agent)
        r = run("dpkg", "-i", self.deb)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(installed(), "install ok installed")
        self.assert_helper(agent)
        self.assertEqual(stat.filemode(os.stat(CTL).st_mode), "-rwxr-xr-x")
        for path in SHIPPED:
            self.assertTrue(os.path.exists(path), path)
        self.assert_version(agent)

        # The listening table as the agent's user, in a PID namespace of its own.
        r = as_user(agent, "quellorctl", "--json", "listeners",
                    prefix=["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", harness.LISTEN_AND_RUN])
        self.assertEqual(r.returncode, 0, r)
        got = json.loads(r.stdout)
        self.assertEqual((got["rc"], got["err"]), (0, ""), got)
        self.assertEqual(json.loads(got["out"]), [{"Pid": 1, "Command": "python3", "Namespace": "",
                                                  "Bind": ["127.0.0.1:%d" % got["port"]]}])

        # Reinstalling unpacks a new file: dpkg applies the override, postinst
        # the capabilities.
        r = run("dpkg", "-i", self.deb)
        self.assertEqual(r.returncode, 0, r)
        self.assert_helper(agent)

        # An administrator's own override stands.
        admin = self.user()
        run("dpkg-statoverride", "--remove", HELPER)
        r = run("dpkg-statoverride", "--update", "--add", admin, admin, "0500", HELPER)
        self.assertEqual(r.returncode, 0, r)
        r = run("dpkg", "-i", self.deb)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("quellor: keeping the statoverride of %s (%s:%s, mode 500); QUELLOR_USER is %s"
                      % (HELPER, admin, admin, agent), r.stderr)
        self.assert_helper(admin)
        self.assert_version(admin)

        r = run("dpkg", "--purge", "quellor")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(installed(), "")
        for path in SHIPPED + [DEFAULTS]:
            self.assertFalse(os.path.lexists(path), path)
        self.assertNotEqual(run("dpkg-statoverride", "--list", HELPER).returncode, 0)
        for user in (agent, admin):
            pwd.getpwnam(user)  # users stay

    def repack(self, version, scripts):
        """The package under test as another version, with other maintainer scripts where given."""
        tree = tempfile.mkdtemp(dir=self.out)
        self.addCleanup(shutil.rmtree, tree)
        r = run("dpkg-deb", "-R", self.deb, tree)
        self.assertEqual(r.returncode, 0, r)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, text))
        for name, body in scripts.items():
            with open(os.path.join(tree, "DEBIAN", name), "w") as f:
                f.write(body)
            os.chmod(f.name, 0o755)
        deb = os.path.join(tree + ".deb")
        self.addCleanup(os.remove, deb)
        r = run("dpkg-deb", "-b", tree, deb)
        self.assertEqual(r.returncode, 0, r)
        return deb

    def test_links_keep_no_capabilities(self):
        # The agent's user owns the helper, so it may hard-link it; the link
        # is the same inode. Once dpkg has replaced or removed the file, no
        # link may still carry the capabilities.
        agent = self.user()
        links = tempfile.mkdtemp(prefix="quellor-e2e-links-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, links)
        os.chown(links, pwd.getpwnam(agent).pw_uid, -1)

        def link(name):
            path = os.path.join(links, name)
            r = as_user(agent, "ln", HELPER, path)
            if r.returncode != 0 and "Invalid cross-device link" in r.stderr:
                self.skipTest("%s is on another file system than %s" % (links, HELPER))
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(run("getcap", path).stdout.split(), [path, CAPS])
            return path

        cases = [
            ("from this package", {}),
            # An older package whose prerm left the capabilities on upgrade:
            # the new package's preinst takes them off.
            ("from a prerm that keeps them", {"prerm": "#!/bin/sh\nexit 0\n"}),
        ]
        for i, (what, scripts) in enumerate(cases):
            with self.subTest(what):
                self.purge()
                self.configure_for(agent)
                r = run("dpkg", "-i", NO_MAN_PAGES, self.repack("1.8.406", scripts))
                self.assertEqual(r.returncode, 0, r)
                old = link("old-%d" % i)
                r = run("dpkg", "-i", NO_MAN_PAGES, self.deb)
                self.assertEqual(r.returncode, 0, r)
                self.assert_helper(agent)
                self.assertEqual(run("getcap", old).stdout, "")

        # An upgrade that fails after prerm has run is called off: the file
        # that stays gets its capabilities back.
        r = run("dpkg", "-i", NO_MAN_PAGES, self.repack("1.8.408", {"preinst": "#!/bin/sh\nexit 1\n"}))
        self.assertNotEqual(r.returncode, 0, r)
        self.assertEqual(run("dpkg-query", "-W", "-f=${Version} ${Status}", "quellor").stdout,
                         VERSION + " install ok installed")
        self.assert_helper(agent)

        current = link("current")
        r = run("dpkg", "--purge", "quellor")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(run("getcap", current).stdout, "")

    def test_refused_users(self):
        alias = self.user(uid=0)
        cases = [
            ("root", "must not be root"),
            (alias, "must not be root"),
            ("Agent", "is not a valid user name: 'Agent'"),
            ("", "is not a valid user name: ''"),
            ("-agent", "is not a valid user name: '-agent'"),
            ("a;touch /x", "is not a valid user name: 'a;touch /x'"),
            ("a" * 33, "is not a valid user name"),
        ]
        for i, (user, message) in enumerate(cases):
            with self.subTest(user=user):
                with open(DEFAULTS, "w") as f:
                    f.write("QUELLOR_USER='%s'\n" % user)
                r = run("dpkg", "-i", NO_MAN_PAGES, self.deb) if i == 0 else run("dpkg", "--configure", "quellor")
                self.assertNotEqual(r.returncode, 0, r)
                self.assertIn("quellor: QUELLOR_USER in /etc/default/quellor " + message, r.stderr)
                self.assertEqual(installed(), "install ok half-configured")
                st = os.stat(HELPER)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o755))
                self.assertEqual(run("getcap", HELPER).stdout, "")

        # Mended, and naming a user that does not exist yet: it is made.
        new = "qpkg" + secrets.token_hex(4)
        self.addCleanup(self.remove_user, new)
        harness.CLEANUP.add(lambda: self.remove_user(new))
        self.configure_for(new)
        r = run("dpkg", "--configure", "quellor")
        self.assertEqual(r.returncode, 0, r)
        entry = pwd.getpwnam(new)
        self.assertLess(entry.pw_uid, 1000)  # a system user
        self.assertEqual(grp.getgrgid(entry.pw_gid).gr_name, new)
        self.assert_helper(new)

    def test_without_capabilities(self):
        agent = self.user()
        scratch_dir = harness.TempDir("setcap-")
        self.addCleanup(scratch_dir.close)
        scratch = scratch_dir.path
        failing = os.path.join(scratch, "setcap")
        with open(failing, "w") as f:
            f.write("#!/bin/sh\necho 'Failed to set capabilities on file: Operation not supported' >&2\nexit 1\n")
        os.chmod(failing, 0o755)
        setcap = shutil.which("setcap", path="/usr/sbin:/usr/bin:/sbin:/bin")
        # The helper stays configured without capabilities until setcap
        # works; setcap is replaced in a mount namespace of dpkg's own.
        cases = [
            ("setcap missing", "/dev/null", ["dpkg", "-i", NO_MAN_PAGES, self.deb],
             "quellor: setcap is missing (package libcap2-bin)"),
            ("no room for capabilities", failing, ["dpkg-reconfigure", "quellor"],
             "quellor: cannot set the capabilities of %s: Failed to set capabilities on file: Operation not "
             "supported" % HELPER),
        ]
        self.configure_for(agent)
        for what, stand_in, command, message in cases:
            with self.subTest(what):
                r = run("sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "-", stand_in, setcap, *command,
                        prefix=["unshare", "--mount"])
                self.assertEqual(r.returncode, 0, r)
                self.assertIn(message, r.stderr)
                self.assertEqual(installed(), "install ok installed")
                self.assert_helper(agent, caps=False)
        r = run("dpkg-reconfigure", "quellor")
        self.assertEqual(r.returncode, 0, r)
        self.assert_helper(agent)

if PORTABLE:
    class PortablePackagesTest(unittest.TestCase):
        """What the three packages of a portable tree hold, read without
        installing them."""

        @classmethod
        def setUpClass(cls):
            cls.out_dir = harness.TempDir("packages-")
            cls.deb, cls.rpm, cls.tarball = made_packages(cls.out_dir.path)
            cls.arch = run("dpkg", "--print-architecture").stdout.strip()

        @classmethod
        def tearDownClass(cls):
            cls.out_dir.close()

        def digest(self, cmd):
            r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(r.returncode, 0, r)
            self.assertGreater(len(r.stdout), 100000)
            return hashlib.sha256(r.stdout).hexdigest()

        def test_names(self):
            self.assertEqual([os.path.basename(p) for p in (self.deb, self.rpm, self.tarball)],
                             ["quellor_%s_%s.deb" % (VERSION, self.arch),
                              "quellor-1.8.407-1.%s.rpm" % {"amd64": "x86_64", "arm64": "aarch64"}[self.arch],
                              "quellor_1.8.407_%s.tar.gz" % self.arch])

        def test_deb_needs_no_library(self):
            r = run("dpkg-deb", "-f", self.deb, "Version", "Depends", "Recommends")
            self.assertEqual(r.stdout, "Version: %s\nDepends: adduser\nRecommends: libcap2-bin\n" % VERSION, r)
            listing = run("dpkg-deb", "-c", self.deb).stdout
            self.assertRegex(listing, r"\./usr/share/doc/quellor/licenses/\S+\n")

        def test_rpm_files_and_scripts(self):
            r = run("rpm", "-qp", "--qf", "[%{FILEMODES:octal} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILECAPS} "
                    "%{FILENAMES}\n]", self.rpm)
            self.assertEqual(r.returncode, 0, r)
            files = {line.split()[-1]: line.split()[:-1] for line in r.stdout.splitlines()}
            self.assertEqual(files[HELPER], ["100500", "root:root", CAPS])
            self.assertEqual(files[CTL], ["100755", "root:root"])
            self.assertTrue([f for f in files if f.startswith("/usr/share/doc/quellor/licenses/")], files)
            # rpm -V leaves out the owner the scriptlets set, nothing else.
            r = run("rpm", "-qp", "--qf", "[%{FILENAMES} %{FILEVERIFYFLAGS:hex}\n]", self.rpm)
            flags = dict(line.split() for line in r.stdout.splitlines())
            self.assertEqual(int(flags[HELPER], 16) & 0x18, 0)  # RPMVERIFY_USER | RPMVERIFY_GROUP off
            self.assertNotEqual(int(flags[HELPER], 16) & 0x8000, 0)  # RPMVERIFY_CAPS on
            r = run("rpm", "-qp", "--requires", self.rpm)
            self.assertEqual([req for req in r.stdout.splitlines() if ".so" in req], [], r.stdout)
            scripts = run("rpm", "-qp", "--scripts", self.rpm).stdout
            for expected in ("/etc/sysconfig/quellor", "quellor_take /usr/libexec/harnwick/quellor",
                             "quellor_give /usr/libexec/harnwick/quellor", "useradd --system"):
                self.assertIn(expected, scripts)
            self.assertNotIn("#AGENT_USER#", scripts)

        def test_tarball_listing(self):
            top = "quellor_1.8.407_%s/" % self.arch
            with tarfile.open(self.tarball) as tar:
                members = {m.name: m for m in tar.getmembers()}
                listed = tar.extractfile(top + "files.list").read().decode().splitlines()
                install = tar.extractfile(top + "install.sh").read().decode()
            self.assertEqual({(m.uid, m.gid) for m in members.values()}, {(0, 0)})
            self.assertEqual(oct(members[top + "install.sh"].mode), "0o755")
            self.assertNotIn("#AGENT_USER#", install)
            files = sorted(n[len(top + "files/"):] for n, m in members.items() if m.isfile() and
                           n.startswith(top + "files/"))
            self.assertEqual(listed, files)
            for path in ("bin/quellorctl", "libexec/harnwick/quellor", "share/man/man8/quellor.8.gz"):
                self.assertIn(path, listed)
            self.assertTrue([f for f in listed if f.startswith("share/doc/quellor/licenses/")], listed)

        def test_one_payload(self):
            helper = self.digest("dpkg-deb --fsys-tarfile %s | tar -xOf - .%s" % (self.deb, HELPER))
            r = run("rpm", "-qp", "--qf", "%{FILEDIGESTALGO}[ %{FILENAMES}=%{FILEDIGESTS}]", self.rpm)
            algo, *digests = r.stdout.split()
            self.assertEqual(algo, "8")  # sha256
            self.assertIn("%s=%s" % (HELPER, helper), digests)
            self.assertEqual(self.digest("tar -xzOf %s quellor_1.8.407_%s/files/libexec/harnwick/quellor"
                                         % (self.tarball, self.arch)), helper)


if __name__ == "__main__":
    harness.main()
