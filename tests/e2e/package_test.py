"""End-to-end tests of the Debian package, on this machine's real paths.

Builds the package from the build tree under test (scripts/package.sh, which
also runs lintian), then installs, reinstalls and purges it with dpkg as an
operator would, with users made for the test as QUELLOR_USER. Needs root and
a machine without the package; everything it makes (users included) is
removed afterwards, also when a test fails.
"""

import grp
import json
import os
import pwd
import re
import secrets
import shutil
import stat
import subprocess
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

# Process 1 of a private PID namespace: listens on 127.0.0.1 and runs the
# command it is given (quellorctl as the agent's user), so the listing sees
# only this process and the command's own.
LISTEN_AND_RUN = r"""
import json, socket, subprocess, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
r = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
print(json.dumps({"port": s.getsockname()[1], "rc": r.returncode, "out": r.stdout.decode(),
                  "err": r.stderr.decode()}))
"""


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
        src = os.environ["QUELLOR_SOURCE_DIR"]
        r = run(os.path.join(src, "scripts", "package.sh"), "--build-dir", os.environ["QUELLOR_BUILD_DIR"],
                "--out", cls.out)
        if r.returncode != 0:
            raise AssertionError("package.sh failed:\n" + r.stdout + r.stderr)
        cls.deb = r.stdout.splitlines()[-1]  # lintian has passed: package.sh fails on its errors and warnings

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
                    prefix=["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", LISTEN_AND_RUN])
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
                         "1.8.407 install ok installed")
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

if __name__ == "__main__":
    harness.main()
