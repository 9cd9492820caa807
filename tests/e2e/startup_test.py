"""Start-up of the installed helper: informational options, self-checks,
option sources and their precedence, and bad command lines.

Every run uses a copy installed as in production (mode 0500, owned by nobody,
with file capabilities) and started as nobody unless a test says otherwise.
"""

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

VERSION_LINE = b"quellor version 1.8.407\n"

USAGE = (harness.USAGE_HEAD + """  -config-file                 %s
  -help                        "true"
  -help-json                   "false"
  -parameter-store-prefix      ""
  -version                     "false"
""").encode()


def usage(config_file=b'""'):
    return USAGE % config_file


def run_with_empty_argv(path, env):
    """Executes path as nobody with no arguments at all, not even a program
    name, and an empty pipe on standard input. Returns a harness.Result."""
    libc = ctypes.CDLL(None, use_errno=True)
    argv = (ctypes.c_char_p * 1)(None)
    entries = [f"{k}={v}".encode() for k, v in env.items()]
    envp = (ctypes.c_char_p * (len(entries) + 1))(*entries, None)
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: become nobody, then exec with argc == 0
        try:
            os.dup2(in_r, 0)
            os.dup2(out_w, 1)
            os.dup2(err_w, 2)
            os.setgroups([harness.RUN_GID])  # as harness.NOBODY: the run's directory may be entered
            os.setgid(65534)
            os.setuid(65534)
            libc.execve(path.encode(), argv, envp)
        finally:
            os._exit(127)
    for fd in (in_r, out_w, err_w):
        os.close(fd)
    os.close(in_w)
    try:
        deadline = time.monotonic() + 60
        out = harness.read_to_end(out_r, deadline)
        err = harness.read_to_end(err_r, deadline)
    except TimeoutError:
        os.kill(pid, 9)  # a hang: by its pid
        raise
    finally:
        os.close(out_r)
        os.close(err_r)
        status = os.waitpid(pid, 0)[1]
    return harness.Result(os.waitstatus_to_exitcode(status), out, err)


@harness.requires_root
class StartupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = harness.Installed(harness.helper_bin())
        cls.tmp_dir = harness.TempDir("startup-")
        cls.tmp = cls.tmp_dir.path

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()
        cls.tmp_dir.close()

    # --- helpers -----------------------------------------------------------

    def run_helper(self, args=(), **kw):
        return harness.run(self.inst.path, args, **kw)

    def write(self, name, content, mode=0o644, owner=None):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        if owner:
            shutil.chown(path, owner)
        return path

    def assertFatal(self, r, message):
        """Exit 1, nothing on stdout, exactly one FATAL line in the log layout.
        message is the whole text, or a compiled pattern it must match."""
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(r.stdout, b"", r)
        self.assertTrue(r.stderr.endswith(b"\n"), r)
        self.assertEqual(len(r.lines), 1, r)
        m = re.fullmatch(harness.LOG_LINE, r.lines[0])
        self.assertIsNotNone(m, r)
        self.assertEqual(m.group("level"), "FATAL", r)
        self.assertGreater(int(m.group("pid")), 1)
        if isinstance(message, re.Pattern):
            self.assertRegex(m.group("msg"), message)
        else:
            self.assertEqual(m.group("msg"), message)

    def assertOutput(self, r, stdout):
        self.assertEqual((r.rc, r.stdout, r.stderr), (0, stdout, b""), r)

    def assertStarted(self, r):
        """A normal start: past the checks, nothing on stdout, no FATAL line."""
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.stdout, b"", r)
        self.assertFalse([line for line in r.lines if "[FATAL]" in line], r)

    # --- informational options -----------------------------------------------

    def test_version_and_build_stamp(self):
        for args in (["-version"], ["--version"], ["-version", "-build-version", "-help"]):
            self.assertOutput(self.run_helper(args), VERSION_LINE)
        r = self.run_helper(["-build-version"])
        self.assertEqual((r.rc, r.stderr), (0, b""), r)
        self.assertRegex(
            r.stdout.decode(),
            r"\Abuilt \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC with \S+ [\d.]+, "
            r"(?:static project libraries(?: and libstdc\+\+, dynamic libc|, dynamic libc/libstdc\+\+)"
            r"|fully static: project libraries, libc, libstdc\+\+)"
            r"[^\n]*, revision ([0-9a-f]{4,}(-dirty)?|unknown)\n\Z")

    def test_usage_outputs(self):
        self.assertOutput(self.run_helper(["-help"]), usage())
        self.assertOutput(self.run_helper(["-h"]), usage())
        stamp = self.run_helper(["-build-version"]).stdout.decode().rstrip("\n")
        expected = ('{"name":"quellor","version":"1.8.407","synopsis":"Harnwick\'s Process Helper.\\n",'
                    '"buildVersion":' + json.dumps(stamp) + ',"options":['
                    '{"name":"config-file","description":"Read configuration from this array of files","default":""},'
                    '{"name":"help","description":"Show this usage message","default":"false"},'
                    '{"name":"help-json","description":"Show this usage message as JSON","default":"false"},'
                    '{"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated",'
                    '"default":""},'
                    '{"name":"version","description":"Show version and exit","default":"false"}]}\n')
        self.assertOutput(self.run_helper(["-help-json"]), expected.encode())
        self.assertOutput(self.run_helper(["-help-json", "-help"]), expected.encode())

    def test_license(self):
        for kw in ({}, {"as_root": True}, {"stdin": "tty"}, {"as_root": True, "stdin": "tty"},
                   {"stdout": "null"}):
            r = self.run_helper(["-license"], **kw)
            self.assertEqual((r.rc, r.stderr), (0, b""), (kw, r))
            if kw.get("stdout") != "null":
                self.assertIn(b"Harnwick", r.stdout, kw)
                self.assertTrue(r.stdout.endswith(b"\n") and r.stdout.count(b"\n") == 1, r)
        # The configuration's own outputs win over the notice.
        self.assertOutput(self.run_helper(["-version", "-license"]), VERSION_LINE)
        self.assertOutput(self.run_helper(["-license", "-help"]), usage())
        self.assertOutput(self.run_helper([], env={"HW_LICENSE": "true", "HW_VERSION": "1"}), VERSION_LINE)
        # license given as false starts normally.
        self.assertStarted(self.run_helper(["-license=false"]))

    # --- self-checks ----------------------------------------------------------

    def test_self_checks(self):
        root = "quellor must not run as root"
        terminal_in = "This program does not take input from a terminal"
        terminal_out = "This program does not write to terminals"
        cases = [
            ({"as_root": True}, root),
            ({"as_root": True, "stdin": "tty"}, root),  # checks run in order
            ({"as_root": True, "stdout": "null"}, root),
            ({"stdin": "null"}, terminal_in),  # any character device counts
            ({"stdin": "tty"}, terminal_in),
            ({"stdin": "null", "stdout": "null"}, terminal_in),
            ({"stdout": "null"}, terminal_out),
        ]
        for kw, message in cases:
            with self.subTest(**kw):
                self.assertFatal(self.run_helper([], **kw), message)
        # Pipes and regular files pass.
        self.assertStarted(self.run_helper([]))
        self.assertStarted(self.run_helper([], stdin=None))
        with open(self.write("input", ""), "rb") as f:
            r = subprocess.run(harness.NOBODY + [self.inst.path], stdin=f, capture_output=True,
                               env=harness.base_env(), timeout=60)
            self.assertStarted(harness.Result(r.returncode, r.stdout, r.stderr))

    def test_configuration_runs_before_the_checks(self):
        for kw in ({"as_root": True}, {"stdin": "tty"}, {"stdout": "null"}):
            with self.subTest(**kw):
                r = self.run_helper(["-help"], **kw)
                self.assertEqual((r.rc, r.stderr), (0, b""), r)
                if "stdout" not in kw:
                    self.assertEqual(r.stdout, usage())
                self.assertFatal(self.run_helper(["-nosuch"], **kw), "flag provided but not defined: -nosuch")

    def test_wrong_mode(self):
        for mode, shown in ((0o550, "r-xr-x---"), (0o700, "rwx------"), (0o555, "r-xr-xr-x")):
            with self.subTest(mode=oct(mode)), harness.Installed(harness.helper_bin(), mode=mode) as inst:
                r = harness.run(inst.path)
                self.assertFatal(r, f'File permissions for "{inst.path}" are "{shown}" and expected "r-x------"')
                # Informational options do not need the checks.
                self.assertOutput(harness.run(inst.path, ["-version"]), VERSION_LINE)
        with harness.Installed(harness.helper_bin(), mode=0o4500) as inst:
            self.assertStarted(harness.run(inst.path))

    # --- option sources ---------------------------------------------------------

    def test_environment_and_files(self):
        version_true = self.write("version-true.json", '{"version": true}')
        version_one = self.write("version-one.json", '{"version": 1}')
        help_file = self.write("help.json", '{"help": true, "unknown-key": [1, {"a": null}]}')
        plain = self.write("plain.json", "{}")
        cases = [
            ([], {"HW_VERSION": "true"}, VERSION_LINE),
            ([], {"HW_CONFIG_FILE": version_true}, VERSION_LINE),
            ([], {"HW_CONFIG_FILE": version_one}, VERSION_LINE),
            ([], {"HW_Config_File": version_true}, VERSION_LINE),
            (["-version"], {"HW_VERSION": "no"}, VERSION_LINE),  # the bad text is ignored
            (["-version=false"], {"HW_VERSION": "true"}, None),  # the command line wins
            (["-help"], {"HW_HELP_JSON": "yes"}, usage()),
            ([], {"HW_H": "1"}, usage()),
            ([], {"HW_CONFIG_FILE": help_file}, usage(json.dumps(help_file).encode())),
            # Only the environment names help.json: the dry run reads it and sets
            # help; the real pass reads plain.json alone, and help stays.
            (["-config-file=" + plain], {"HW_CONFIG_FILE": help_file}, usage(json.dumps(plain).encode())),
            ([], {"HW_": "x", "hw_version": "1", "HWX_VERSION": "1"}, None),
        ]
        for args, env, stdout in cases:
            with self.subTest(args=args, env=env):
                r = self.run_helper(args, env=env)
                if stdout is None:
                    self.assertStarted(r)
                else:
                    self.assertOutput(r, stdout)

    def test_file_precedence(self):
        a = self.write("a.json", '{"help-json": false, "help": true}')
        b = self.write("b.json", '{"help-json": true, "help": true}')
        both = "-config-file=" + a + "," + b
        cases = [
            ([both], {}, "text"),  # the earlier file wins
            (["-config-file=" + b + "," + a], {}, "json"),
            ([both], {"HW_HELP_JSON": "true"}, "json"),  # the environment beats files
            ([both, "-help-json=false"], {"HW_HELP_JSON": "true"}, "text"),  # the command line beats both
        ]
        for args, env, kind in cases:
            with self.subTest(args=args, env=env):
                r = self.run_helper(args, env=env)
                self.assertEqual((r.rc, r.stderr), (0, b""), r)
                self.assertEqual(r.stdout.startswith(b"{"), kind == "json", r)

    def test_file_errors(self):
        good = self.write("good.json", "{}")
        malformed = self.write("malformed.json", '{"help": ')
        array = self.write("array.json", "[1,2]")
        million = self.write("million.json", '{"version": 1e6}')
        directory = os.path.join(self.tmp, "a-directory")
        os.makedirs(directory, exist_ok=True)
        missing = os.path.join(self.tmp, "missing.json")
        cases = [
            (["-config-file=" + missing], {}, f"open {missing}: No such file or directory"),
            ([], {"HW_CONFIG_FILE": missing}, f"open {missing}: No such file or directory"),
            (["-config-file=" + good + ","], {}, "open : No such file or directory"),
            (["-config-file=" + malformed], {}, re.compile(r"^parse error at line 1, column \d+: .+")),
            (["-config-file=" + array], {}, re.compile(r"^cannot apply a JSON array")),
            (["-config-file=" + million], {}, "parse error"),
            (["-config-file=" + directory], {}, f"read {directory}: Is a directory"),
            (["-version", "-nosuch"], {}, "flag provided but not defined: -nosuch"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                self.assertFatal(self.run_helper(args, env=env), message)

    def test_option_files_are_read_with_the_callers_rights(self):
        # Root's own file: nobody cannot read it, the helper's capabilities could.
        secret = self.write("secret.json", '{"help": true}', mode=0o600)
        for args, env in ((["-config-file=" + secret], {}), ([], {"HW_CONFIG_FILE": secret})):
            with self.subTest(args=args, env=env):
                self.assertFatal(self.run_helper(args, env=env), f"open {secret}: Permission denied")
        # The same file given to nobody is read.
        shutil.chown(secret, "nobody")
        self.assertOutput(self.run_helper(["-config-file=" + secret]), usage(json.dumps(secret).encode()))

    def test_option_files_are_read_once_by_a_process_without_capabilities(self):
        """While an option file is read, the process that reads and parses it
        (the one started) holds no capability in any set, also when root
        starts it: only its process reader, forked before, holds the two,
        and it ends with the helper. And each file is opened and read once,
        though both passes of the configuration apply it: here it is a FIFO
        written once, so a second open would wait for a writer for ever (and
        the run's time-out fail the test)."""
        reader_caps = dict(harness.NO_CAPABILITIES, CapPrm=harness.SERVING_CAPABILITIES,
                           CapEff=harness.SERVING_CAPABILITIES)
        for n, (name, as_root) in enumerate((("-config-file", False), ("HW_CONFIG_FILE", False),
                                             ("-config-file", True))):
            fifo = os.path.join(self.tmp, f"options-{n}.fifo")
            args, env = ([f"{name}={fifo}"], {}) if name.startswith("-") else ([], {name: fifo})
            with self.subTest(name, as_root=as_root):
                os.mkfifo(fifo, 0o644)
                p = harness.start(([] if as_root else harness.NOBODY) + [self.inst.path] + args,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=harness.base_env(env))
                # Open for reading and writing, the test's end never waits for
                # the helper's; the helper's open returns once it is there,
                # and its read waits for the bytes.
                held = os.open(fifo, os.O_RDWR)
                try:
                    harness.wait_until(lambda: harness.blocked_in(p.pid, ["read"], harness.descriptor_of(p.pid, fifo)),
                                       "the helper reads the option file")
                    helper = harness.capability_sets(p.pid)
                    readers = harness.children(p.pid)
                    self.assertEqual(helper, harness.NO_CAPABILITIES)
                    self.assertEqual(len(readers), 1, readers)
                    # Forked by root, the reader starts with all of root's
                    # capabilities and keeps only the two.
                    harness.wait_until(lambda: harness.capability_sets(readers[0]) == reader_caps,
                                       "the reader holds the two capabilities and no other")
                    os.write(held, b'{"help": true}')
                finally:
                    os.close(held)
                out, err = harness.communicate(p)
                self.assertEqual((p.returncode, out, err), (0, usage(json.dumps(fifo).encode()), b""))
                harness.wait_until(lambda: harness.ended(readers[0]), "the reader ends with the helper")

    # --- any command line ---------------------------------------------------------

    def test_any_command_line(self):
        """Each ends in one FATAL line and exit 1, an output and exit 0, or a
        normal start; never a crash, never stray bytes on stdout."""
        cases = [
            ([], None),
            ([""], None),
            (["-"], None),
            (["--"], None),
            (["--", "-nosuch"], None),
            (["plain", "-nosuch"], None),
            (["-=x"], "bad flag syntax: -=x"),
            (["---"], "bad flag syntax: ---"),
            (["--=x"], "bad flag syntax: --=x"),
            (["-h=maybe"], 'invalid boolean value "maybe" for -h: parse error'),
            (["-version="], 'invalid boolean value "" for -version: parse error'),
            (["-config-file"], "flag needs an argument: -config-file"),
            (["-config-file", "-version"], "open -version: No such file or directory"),
            (["-é"], "flag provided but not defined: -é"),
            # One FATAL line whatever the name holds: controls escaped.
            (["-a\nb\x1b[2J\u009b"], r"flag provided but not defined: -a\nb\x1b[2J\u009b"),
            (["-" + "x" * 100000], "flag provided but not defined: -" + "x" * 100000),
            (["-license", "-license=maybe"], 'invalid boolean value "maybe" for -license: parse error'),
        ]
        for args, fatal in cases:
            with self.subTest(args=[a[:40] for a in args]):
                r = self.run_helper(args)
                if fatal is None:
                    self.assertStarted(r)
                else:
                    self.assertFatal(r, fatal)
        self.assertOutput(self.run_helper(["-version"] * 20000), VERSION_LINE)
        # A byte that is not UTF-8 as well.
        r = self.run_helper(["-\xff".encode("latin-1").decode("utf-8", "surrogateescape")])
        self.assertFatal(r, r"flag provided but not defined: -\xff")

    def test_empty_argv(self):
        r = run_with_empty_argv(self.inst.path, harness.base_env())
        self.assertStarted(r)
        r = run_with_empty_argv(self.inst.path, harness.base_env({"HW_VERSION": "true"}))
        self.assertOutput(r, VERSION_LINE)


if __name__ == "__main__":
    harness.main()
