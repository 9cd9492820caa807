"""The parameter store as an option source, end to end.

The installed helper (mode 0500, owned by nobody, file capabilities, started
as nobody) reads its options from a loopback fake of the service
(fake_ssm.Fake), which checks every request's signature with its own signer. The
client finds its settings in the environment only: the endpoint in
AWS_ENDPOINT_URL_SSM, the region in AWS_REGION, the credentials in AWS_*; the
instance metadata service is always disabled.
"""

import ctypes
import fcntl
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_ssm  # noqa: E402
import harness  # noqa: E402
import service_test  # noqa: E402  (the peer's side of the value stream)

KEY_ID = "ASIAE2EPARAMSTORE"
SECRET = "e2e/Secret+Key/9f3c1a77d2"
TOKEN = "e2e-session/Token+5b8e0c44=="
# Parameter values that must never appear in a log line or an error text.
HIDDEN_VALUE = "hidden-value-7d41c9"

USAGE_HEAD = harness.USAGE_HEAD


def mapped_libraries(pid):
    return {os.path.basename(line.split()[5]) for line in harness.read_proc(f"/proc/{pid}/maps").splitlines()
            if len(line.split()) >= 6 and ".so" in line.split()[5]}


def store_process(helper):
    """The pid of the helper's store process, None when it has none. The
    kernel lists a process's children in the order they were forked: first
    the process reader, forked before any option is read, then the store
    process."""
    children = harness.read_proc(f"/proc/{helper}/task/{helper}/children").split()
    return int(children[1]) if len(children) > 1 else None


def usage(**current):
    """The usage text with these current values (keys with "_" for "-");
    help is true, everything else at its default unless given."""
    values = {"config-file": "", "help": "true", "help-json": "false", "parameter-store-prefix": "",
              "version": "false"}
    values.update({k.replace("_", "-"): v for k, v in current.items()})
    rows = "".join(f"  -{name:<27} {json.dumps(value)}\n" for name, value in sorted(values.items()))
    return (USAGE_HEAD + rows).encode()


@harness.requires_root
class ParameterStoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = harness.Installed(harness.helper_bin())
        cls.tmp_dir = harness.TempDir("store-")
        cls.tmp = cls.tmp_dir.path
        cls.fake = fake_ssm.Fake().start()
        harness.CLEANUP.add(cls.fake.stop)

    @classmethod
    def tearDownClass(cls):
        harness.CLEANUP.discard(cls.fake.stop)
        cls.fake.stop()
        cls.inst.close()
        cls.tmp_dir.close()

    def setUp(self):
        self.fake.reset()
        # Temporary credentials: the session token has to travel as well.
        self.fake.set(keys={KEY_ID: (SECRET, TOKEN)}, hang_seconds=12)

    # --- helpers -----------------------------------------------------------

    def env(self, **extra):
        env = {"AWS_REGION": "us-east-1", "AWS_ENDPOINT_URL_SSM": self.fake.url, "AWS_ACCESS_KEY_ID": KEY_ID,
               "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_SESSION_TOKEN": TOKEN}
        env.update(extra)
        return env

    def run_helper(self, args=(), env=None, **kw):
        return harness.run(self.inst.path, args, env=self.env(**(env or {})), **kw)

    def write(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, 0o644)
        return path

    def calls(self):
        """(path, token) of every parameter-store call, in order."""
        return [(e["path"], e["token"]) for e in self.fake.log if e["kind"] == "ssm"]

    def assertCallsWellFormed(self):
        for e in self.fake.log:
            self.assertEqual(e["kind"], "ssm", e)
            self.assertTrue(e["signed"], e)
            self.assertEqual(e["key"], KEY_ID, e)
            self.assertIs(e["decrypt"], True, e)
            self.assertEqual(e["fields"], ["NextToken", "Path", "WithDecryption"] if e["token"] else
                             ["Path", "WithDecryption"], e)

    def assertOutput(self, r, stdout):
        self.assertEqual((r.rc, r.stdout.decode(), r.stderr), (0, stdout.decode(), b""), r)

    def assertNoSecrets(self, r):
        for secret in (SECRET, TOKEN, HIDDEN_VALUE):
            self.assertNotIn(secret.encode(), r.stdout + r.stderr, r)

    def assertFatal(self, r, pattern):
        """Exit 1, nothing on stdout, one FATAL line whose message matches
        pattern, and no secret anywhere."""
        self.assertEqual((r.rc, r.stdout), (1, b""), r)
        self.assertEqual(len(r.lines), 1, r)
        m = re.fullmatch(harness.LOG_LINE, r.lines[0])
        self.assertIsNotNone(m, r)
        self.assertEqual(m.group("level"), "FATAL", r)
        self.assertRegex(m.group("msg"), pattern)
        self.assertNoSecrets(r)

    # --- reading the store ---------------------------------------------------

    def test_store_values_show_as_current_values(self):
        self.fake.set(params={
            # Applied after the configuration files: shown, but no file is read.
            "/app/config-file": "/nonexistent/from-store.json",
            # The version switch is tested before the store is read: the value
            # shows, the version line is not printed.
            "/app/version": "true",
            "/app/help-json": "maybe",  # not a boolean: dropped, stays false
            "/app/nosuch": "x",  # no such option: dropped
            "/web/help": "true",
        })
        r = self.run_helper(["-parameter-store-prefix=/app", "-help"])
        self.assertOutput(r, usage(config_file="/nonexistent/from-store.json", version="true",
                                   parameter_store_prefix="/app"))
        # help from the store alone prints the usage at the end of parsing.
        r = self.run_helper(["-parameter-store-prefix=/web"])
        self.assertOutput(r, usage(parameter_store_prefix="/web"))
        self.assertEqual(self.calls(), [("/app/", None), ("/web/", None)])
        self.assertCallsWellFormed()

    def test_pages(self):
        # Nine names, three to a page; the options come last.
        params = {f"/pg/0-filler-{i}": "x" for i in range(7)}
        params.update({"/pg/config-file": "from-page-3", "/pg/help": "true"})
        self.fake.set(params=params, page_size=3)
        r = self.run_helper(["-parameter-store-prefix=/pg"])
        self.assertOutput(r, usage(config_file="from-page-3", parameter_store_prefix="/pg"))
        self.assertEqual(self.calls(), [("/pg/", None), ("/pg/", "page-3"), ("/pg/", "page-6")])
        self.assertCallsWellFormed()

    def test_repeated_next_token_ends_the_path(self):
        # One name to a page, each page answering NextToken "again": the
        # second page repeats the token it was asked with, so the third
        # (version) is never asked for.
        self.fake.set(params={"/rt/config-file": "page-1", "/rt/help": "true", "/rt/version": "true"},
                      page_size=1, behaviors={"/rt/": "repeat-token"})
        r = self.run_helper(["-parameter-store-prefix=/rt"])
        self.assertOutput(r, usage(config_file="page-1", parameter_store_prefix="/rt"))
        self.assertEqual(self.calls(), [("/rt/", None), ("/rt/", "again")])

    def test_prefix_lists(self):
        self.fake.set(params={"/a/config-file": "from-a", "/a/help": "true", "/b/config-file": "from-b",
                              "/b/help-json": "false", "/b/help": "true", "/help": "true"})
        cases = [
            ("/a,/b", [("/a/", None), ("/b/", None)], "from-a"),  # the first prefix wins
            ("/b,/a", [("/b/", None), ("/a/", None)], "from-b"),
            ("/a,/a/", [("/a/", None), ("/a/", None)], "from-a"),  # the same path
            ("/nothing,", [("/nothing/", None), ("/", None)], ""),  # a trailing comma reads "/"
        ]
        for prefixes, calls, config_file in cases:
            with self.subTest(prefixes=prefixes):
                self.fake.set(log=[])
                r = self.run_helper(["-parameter-store-prefix=" + prefixes])
                self.assertOutput(r, usage(config_file=config_file, parameter_store_prefix=prefixes))
                self.assertEqual(self.calls(), calls)

    def test_where_the_prefix_comes_from(self):
        """Each case: the paths read. The client is made from the prefix that
        the dry run leaves (file over environment over command line), the
        store read with the one the real pass leaves (command line over
        environment over file)."""
        c_file = self.write("c.json", '{"parameter-store-prefix": "/c"}')
        empty_file = self.write("empty.json", '{"parameter-store-prefix": ""}')
        cases = [
            ([], {"HW_PARAMETER_STORE_PREFIX": "/env"}, ["/env/"]),
            (["-config-file=" + c_file], {}, ["/c/"]),
            ([], {"HW_CONFIG_FILE": c_file}, ["/c/"]),
            # The dry run ends with /c (a client is made); the real pass with /a.
            (["-parameter-store-prefix=/a"], {"HW_PARAMETER_STORE_PREFIX": "/b", "HW_CONFIG_FILE": c_file}, ["/a/"]),
            # The dry run ends with an empty prefix (no client at first); the
            # real pass has a path, so the client is made when the store is read.
            (["-parameter-store-prefix=/p", "-config-file=" + empty_file], {}, ["/p/"]),
            (["-parameter-store-prefix=/p"], {"HW_PARAMETER_STORE_PREFIX": ""}, ["/p/"]),
            (["-config-file=" + empty_file], {"HW_PARAMETER_STORE_PREFIX": "/env"}, ["/env/"]),
            # No prefix in the end: no call.
            ([], {"HW_CONFIG_FILE": empty_file}, []),
            (["-parameter-store-prefix="], {"HW_PARAMETER_STORE_PREFIX": "/env"}, []),
        ]
        for args, env, paths in cases:
            with self.subTest(args=args, env=env):
                self.fake.set(log=[])
                r = self.run_helper(args, env=env)
                self.assertEqual((r.rc, r.stdout, r.stderr), (0, b"", b""), r)
                self.assertEqual([p for p, _ in self.calls()], paths)
                self.assertCallsWellFormed()

    def mapped_while_serving(self, args, env=None):
        """Starts the helper, waits for its answer to a version request and
        returns the file names of the shared objects it maps while it serves;
        then closes its input and checks that it ended cleanly."""
        p = harness.start(harness.NOBODY + [self.inst.path] + list(args), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.base_env(self.env(**(env or {}))))
        try:
            p.stdin.write(service_test.Peer().version())
            p.stdin.flush()
            deadline = time.monotonic() + 60
            for _ in range(2):  # the answer's type descriptor and its value
                harness.read_message(p.stdout.fileno(), deadline)
            # A store process, if there was one, has ended and been reaped:
            # the one child left is the process reader.
            children = harness.read_proc(f"/proc/{p.pid}/task/{p.pid}/children").split()
            self.assertEqual(len(children), 1, children)
            mapped = mapped_libraries(p.pid) | mapped_libraries(int(children[0]))
        finally:
            _, err = harness.communicate(p)  # closes its input
        self.assertEqual((p.returncode, err), (0, b""))
        return mapped

    def test_the_https_stack_is_loaded_only_for_reading_the_store(self):
        # No prefix: no client, no call, none of its libraries.
        mapped = self.mapped_while_serving([])
        self.assertEqual(self.calls(), [])
        self.assertFalse([name for name in mapped if name.startswith(("libcurl", "libssl", "libcrypto"))], mapped)

    def test_serving_helper_never_maps_the_client(self):
        """With a prefix the store is read, by a child process: the helper
        that serves has never loaded libcurl, OpenSSL or anything they bring."""
        self.fake.set(params={"/serve/nosuch": "x"})
        mapped = self.mapped_while_serving(["-parameter-store-prefix=/serve"])
        self.assertEqual(self.calls(), [("/serve/", None)])
        self.assertFalse([name for name in mapped if name.startswith(
            ("libcurl", "libssl", "libcrypto", "libnghttp2", "libssh2", "libgnutls", "libp11-kit"))], mapped)

    def test_older_kernels(self):
        """On kernels without the newer calls the store process and the
        process reader make, or whose container filter refuses them, both
        still start: the store is read, the helper serves (the reader has
        said hello) and answers. Where the kernel also lacks sandbox layers
        (Linux 3.10), the one WARN line names them, and nothing else is
        said."""
        old_kernel = os.environ.get("OLD_KERNEL_BIN")
        if not old_kernel:
            self.skipTest("OLD_KERNEL_BIN not set")
        self.fake.set(params={"/old/nosuch": "x"})
        cases = [
            ("close_range", []),  # before 5.9: RHEL 8, Ubuntu 20.04, Amazon Linux 2
            ("close_range refused", []),  # a container filter that does not know it
            ("ambient,seccomp call,audit log,close_range,clone3,getrandom",  # 3.10: RHEL 7
             ["WARN Serving without sandbox layers this kernel lacks: ambient capability set, "
              "system-call filter thread sync"]),
        ]
        for layers, log in cases:
            with self.subTest(kernel=layers):
                self.fake.set(log=[])
                r = self.run_helper(["-parameter-store-prefix=/old"], stdin=service_test.Peer().version(),
                                    prefix=[old_kernel, layers])
                self.assertEqual(r.rc, 0, r)
                lines = [re.fullmatch(harness.LOG_LINE, line) for line in r.lines]
                self.assertEqual([m and m.group("level") + " " + m.group("msg") for m in lines], log, r)
                self.assertEqual([fields.get(0) for _, fields in service_test.answers(r.stdout)], [b"1.8.407"], r)
                self.assertEqual(self.calls(), [("/old/", None)])
                self.assertCallsWellFormed()

    # --- failures ------------------------------------------------------------

    def test_failures_end_in_one_fatal_line(self):
        """Each failure of the service ends the start in one clear FATAL line
        and exit 1; the paths after it are not read, and neither the
        credentials nor any value read before show. (The hanging store
        answers only once the fake stops: the client's own time-out ends the
        call, whatever the machine's speed.)"""
        self.fake.set(hang_seconds=3600)
        self.fake.set(params={"/ok/db-password": HIDDEN_VALUE, "/ok/config-file": HIDDEN_VALUE},
                      behaviors={"/deny/": "deny", "/garbage/": "garbage", "/empty/": "empty", "/close/": "close",
                                 "/hang/": "hang", "/unavailable/": "error503-always"})
        op = r"^ssm GetParametersByPath: "
        url = re.escape(f"POST {self.fake.url}/: ")
        cases = [
            ("/deny", [], {}, op + r"AccessDeniedException: User: arn:aws:iam::123456789012:user/fake is not "
             r"authorized to perform: ssm:GetParametersByPath on resource: \S+:parameter/deny/ because no "
             r"identity-based policy allows the ssm:GetParametersByPath action \(HTTP 400, request id fake-\w+\)$"),
            # A store error comes before the usage output.
            ("/deny", ["-help"], {}, op + r"AccessDeniedException: User: .*\(HTTP 400, request id fake-\w+\)$"),
            ("/ok", [], {"AWS_SECRET_ACCESS_KEY": "e2e/Wrong+Key"},
             op + r"InvalidSignatureException: The request signature we calculated does not match the signature "
             r"you provided\. .*\(HTTP 400, request id fake-\w+\)$"),
            ("/garbage", [], {}, op + r"malformed answer \(HTTP 200, \d+ bytes\)$"),
            ("/empty", [], {}, r"^unexpected EOF$"),
            ("/close", [], {}, op + url + r".+ \(after 3 attempts\)$"),
            ("/unavailable", [], {}, op + r"service error \(HTTP 503\)$"),
            ("/hang", [], {}, op + url + r".*timed out.*$"),
        ]
        for bad, args, env, pattern in cases:
            with self.subTest(path=bad, args=args, env=env):
                self.fake.set(log=[])
                prefixes = bad if bad == "/ok" else f"/ok,{bad},/later"
                r = self.run_helper(["-parameter-store-prefix=" + prefixes] + args, env=env)
                self.assertFatal(r, pattern)
                paths = [p for p, _ in self.calls()]
                self.assertEqual(paths[-1], bad + "/")
                self.assertNotIn("/later/", paths)

    def run_held(self, args, stop_at=None, watch=None):
        """Runs the helper (input closed) until it ends, with a standard error
        whose pipe is full: it waits in its first log line, the FATAL line
        that ends it here, and its own peak resident set is read there, with
        all its work done. By then its store process must be gone, reaped.

        stop_at=(path, n): the helper is stopped when the store is asked for
        the n-th page of path, until its store process has taken that page
        and waits to hand it over or for the next request; the store
        process's peak is read there. watch(helper pid, store pid) runs once
        the store process has been asked for its first page.
        Returns (result, helper peak KiB, store peak KiB or None)."""
        err_r, err_w = os.pipe()
        fill = fcntl.fcntl(err_w, harness.F_SETPIPE_SZ, 4096)
        os.write(err_w, b"#" * fill)
        stopped = threading.Event()
        p = harness.start(harness.NOBODY + [self.inst.path] + list(args), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=err_w, env=harness.base_env(self.env()))
        os.close(err_w)
        p.stdin.close()
        if stop_at:
            def before_answer(path, n):
                if (path, n) == stop_at:
                    os.kill(p.pid, signal.SIGSTOP)
                    stopped.set()
            self.fake.set(before_answer=before_answer)

        try:
            store, store_kib = None, None
            if watch:
                harness.wait_until(lambda: self.calls() and store_process(p.pid), "the store process is asked")
                store = store_process(p.pid)
                watch(p.pid, store)
            if stop_at:
                harness.wait_until(lambda: stopped.is_set() or p.poll() is not None,
                                   "the store is asked for page %d" % stop_at[1], timeout=300)
                self.assertTrue(stopped.is_set(), "the helper ended first")
                store = store_process(p.pid)
                harness.wait_until(lambda: harness.blocked_in(store, ["sendto", "recvfrom"], 3),
                                   "the store process has taken its page")
                store_kib = int(harness.proc_status(store)["VmHWM"].split()[0])
                os.kill(p.pid, signal.SIGCONT)
            harness.wait_until(lambda: harness.blocked_in(p.pid, ["write"], 2) or p.poll() is not None,
                               "the helper's last line", timeout=300)
            self.assertIsNone(p.poll(), "the helper ended without a word")
            helper_kib = int(harness.proc_status(p.pid)["VmHWM"].split()[0])
            # Only the process reader is left.
            self.assertEqual(len(harness.read_proc(f"/proc/{p.pid}/task/{p.pid}/children").split()), 1)
            if store is not None:
                self.assertEqual(harness.proc_status(store), {})  # gone, and reaped by the helper
            deadline = time.monotonic() + 60
            err = harness.read_to_end(err_r, deadline)
            self.assertEqual(err[:fill], b"#" * fill)
            out = harness.read_to_end(p.stdout.fileno(), deadline)
            harness.end(p)
        finally:
            self.fake.set(before_answer=None)
            if p.poll() is None:
                p.kill()  # by its pid; a stopped process ends as well
                p.wait()
            os.close(err_r)
            p.stdout.close()
        return harness.Result(p.returncode, out, err[fill:]), helper_kib, store_kib

    def test_hostile_store_ends_at_a_bound(self):
        """A store that pages for ever, floods its pages with parameters or
        sends huge ones ends the start at the bound it crossed: one FATAL line
        naming it, exit 1, memory bounded, no value in any line."""
        self.fake.set(filler=HIDDEN_VALUE, behaviors={"/endless/": "endless", "/flood/": "flood", "/big/": "oversized"})
        cases = [
            ("/endless", r"more than 1000 pages \(reading /endless/\)", 1000),
            ("/flood", r"more than 10000 parameters \(reading /flood/\)", 6),
            ("/big", r"more than 16777216 bytes of parameter names and values \(reading /big/\)", 3),
        ]
        for prefix, pattern, calls in cases:
            with self.subTest(prefix=prefix):
                self.fake.set(log=[], calls={})
                r, helper_kib, store_kib = self.run_held(["-parameter-store-prefix=" + prefix],
                                                         stop_at=(prefix + "/", calls))
                self.assertFatal(r, "^parameter store: " + pattern + "$")
                self.assertEqual(len(self.calls()), calls)
                self.assertLess(helper_kib, 48 << 10, "helper's peak resident set (KiB)")
                self.assertLess(store_kib, 256 << 10, "store process's peak resident set (KiB)")

    def test_slow_store_ends_at_the_time_limit(self):
        """A store that answers every page slowly and never stops ends the
        start when the store's time limit (60 seconds) runs out: the limit
        holds for the whole read, not for one page. While the helper waits,
        neither it nor its store process holds a capability, the store
        process is under a system-call filter, and only it maps the client's
        libraries."""
        self.fake.set(behaviors={"/slow/": "slow"}, slow_seconds=3)
        seen = {}

        def watch(helper, store):
            seen["helper"], seen["store"] = harness.proc_status(helper), harness.proc_status(store)
            seen["helper libs"], seen["store libs"] = mapped_libraries(helper), mapped_libraries(store)

        r, _, _ = self.run_held(["-parameter-store-prefix=/slow"], watch=watch)
        self.assertFatal(r, r"^parameter store: not read within 60 seconds$")
        self.assertGreater(len(self.calls()), 1)

        store, helper = seen["store"], seen["helper"]
        self.assertEqual(store["PPid"], helper["Pid"])
        for caps in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            self.assertEqual(store[caps], "0000000000000000", caps)
        self.assertEqual(store["NoNewPrivs"], "1")
        self.assertEqual(store["Seccomp"], "2")  # a filter of its own
        for caps in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            self.assertEqual(helper[caps], "0000000000000000", caps)
        if os.environ.get("QUELLOR_PORTABLE") == "1":
            # The portable helper links its client in: nothing of it is mapped.
            self.assertFalse([n for n in seen["store libs"] | seen["helper libs"]
                              if n.startswith(("libcurl", "libssl", "libcrypto", "libcares"))], seen)
        else:
            self.assertTrue([n for n in seen["store libs"] if n.startswith("libcurl")], seen["store libs"])
        self.assertFalse([n for n in seen["helper libs"] if n.startswith(("libcurl", "libssl", "libcrypto"))],
                         seen["helper libs"])

    def test_killed_while_reading_the_store(self):
        """A helper killed while its store process waits for a page takes
        the store process with it."""
        self.fake.set(behaviors={"/hang/": "hang"}, hang_seconds=3600)
        libc = ctypes.CDLL(None, use_errno=True)
        # The store process, orphaned, comes to us: we see how it ended.
        self.assertEqual(libc.prctl(36, 1, 0, 0, 0), 0)  # PR_SET_CHILD_SUBREAPER
        self.addCleanup(libc.prctl, 36, 0, 0, 0, 0)
        p = harness.start(harness.NOBODY + [self.inst.path, "-parameter-store-prefix=/hang"], stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=harness.base_env(self.env()))
        harness.wait_until(lambda: self.calls(), "the store process is asked")
        store = store_process(p.pid)
        self.assertIsNotNone(store)
        p.kill()
        self.assertEqual(harness.end(p), -signal.SIGKILL)
        p.stdin.close()
        ended = {}

        def reaped():
            pid, status = os.waitpid(store, os.WNOHANG)
            ended["status"] = status
            return pid == store
        harness.wait_until(reaped, "the store process ends")
        self.assertTrue(os.WIFSIGNALED(ended["status"]) and os.WTERMSIG(ended["status"]) == signal.SIGKILL,
                        ended["status"])

    def test_no_capability_while_the_store_is_read(self):
        """While the store's answer is awaited (the fake holds it back), the
        process that will parse it, the one started, holds no capability in
        any set; then it applies the answer as ever."""
        asked, release = threading.Event(), threading.Event()

        def hold(path, n):
            asked.set()
            release.wait(60)
        self.fake.set(params={"/held/help": "true"}, before_answer=hold)
        p = harness.start(harness.NOBODY + [self.inst.path, "-parameter-store-prefix=/held"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.base_env(self.env()))
        try:
            harness.wait_until(lambda: asked.is_set() or p.poll() is not None, "the store is asked")
            helper = harness.capability_sets(p.pid)
        finally:
            release.set()
            self.fake.set(before_answer=None)
        out, err = harness.communicate(p)
        self.assertOutput(harness.Result(p.returncode, out, err), usage(parameter_store_prefix="/held"))
        self.assertEqual(helper, harness.NO_CAPABILITIES)
        self.assertEqual(self.calls(), [("/held/", None)])

    def test_unusable_settings(self):
        """Settings that keep the client from working are one FATAL line too,
        and never show the secret."""
        cases = [
            ({"AWS_ACCESS_KEY_ID": "AKIDUNKNOWN"}, r"UnrecognizedClientException: The security token included in "
             r"the request is invalid\."),
            ({"AWS_REGION": "", "AWS_DEFAULT_REGION": ""}, r"no region"),
            # libcurl's own words: "Couldn't" in curl 7.88 (Debian 12), "Could not" in curl 8.14 (Debian 13).
            ({"AWS_ENDPOINT_URL_SSM": "http://127.0.0.1:1"}, r"Could(n't| not) connect to server \(after 3 attempts\)$"),
        ]
        for env, pattern in cases:
            with self.subTest(env=env):
                self.assertFatal(self.run_helper(["-parameter-store-prefix=/ok"], env=env), pattern)

    def test_https_and_the_callers_rights(self):
        """Over HTTPS, the production transport. The files the client reads
        (shared config and credentials, CA bundle) are named by the caller, so
        they are opened with the caller's rights: a file that only the
        helper's capabilities could read is refused."""
        cert, key = os.path.join(self.tmp, "cert.pem"), os.path.join(self.tmp, "key.pem")
        subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-batch"],
                       check=True, capture_output=True)
        os.chmod(cert, 0o644)
        credentials = self.write("credentials", f"[default]\naws_access_key_id = {KEY_ID}\n"
                                 f"aws_secret_access_key = {SECRET}\naws_session_token = {TOKEN}\n")
        config = self.write("config", "[default]\nregion = us-east-1\n")
        fake = fake_ssm.Fake().start(tls=(cert, key))
        try:
            self.assertTrue(fake.url.startswith("https://"), fake.url)
            fake.set(keys={KEY_ID: (SECRET, TOKEN)}, params={"/tls/help": "true"})
            env = {"AWS_ENDPOINT_URL_SSM": fake.url, "AWS_REGION": "", "AWS_ACCESS_KEY_ID": "",
                   "AWS_SECRET_ACCESS_KEY": "", "AWS_SESSION_TOKEN": "", "AWS_CONFIG_FILE": config,
                   "AWS_SHARED_CREDENTIALS_FILE": credentials, "AWS_CA_BUNDLE": cert}
            args = ["-parameter-store-prefix=/tls"]
            self.assertOutput(self.run_helper(args, env=env), usage(parameter_store_prefix="/tls"))
            self.assertEqual([(e["path"], e["key"], e["signed"]) for e in fake.log], [("/tls/", KEY_ID, True)])

            r = self.run_helper(args, env=dict(env, AWS_CA_BUNDLE=""))
            self.assertFatal(r, r"SSL certificate problem")
            for path, pattern in ((credentials, f"^open {re.escape(credentials)}: Permission denied$"),
                                  (config, f"^open {re.escape(config)}: Permission denied$"),
                                  (cert, f"error setting certificate file: {re.escape(cert)}$")):
                with self.subTest(unreadable=os.path.basename(path)):
                    os.chmod(path, 0o600)
                    try:
                        self.assertFatal(self.run_helper(args, env=env), pattern)
                    finally:
                        os.chmod(path, 0o644)
            self.assertEqual(len(fake.log), 1)  # nothing more was sent
        finally:
            fake.stop()


# Where each family of distributions keeps its CA bundle, in the order the
# portable client looks.
CA_BUNDLE_PATHS = ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                   "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
                   "/var/lib/ca-certificates/ca-bundle.pem", "/etc/ssl/cert.pem"]
# The name of the fake, known only to the /etc/hosts of the helper's mount namespace.
FAKE_NAME = "ssm.test.invalid"
# Brings the helper up in a mount namespace of its own where /etc and /var/lib
# are overlays of the host's: the places of every family's CA bundle gone,
# then the run's files (the tree in $1/files) put in place. Nothing of it
# outlives the helper.
HOST_FILES_SCRIPT = r"""
t=$1; shift
for top in etc var/lib; do
  n=$(echo "$top" | tr / -)
  mkdir "$t/up-$n" "$t/work-$n"
  mount -t overlay overlay -o "lowerdir=/$top,upperdir=$t/up-$n,workdir=$t/work-$n" "/$top"
done
rm -rf /etc/ssl/certs/ca-certificates.crt /etc/pki /etc/ssl/ca-bundle.pem /var/lib/ca-certificates /etc/ssl/cert.pem
cp -a "$t/files/." /
if [ -f "$t/openssl.cnf" ]; then mount --bind "$t/openssl.cnf" /usr/lib/ssl/openssl.cnf; fi
exec "$@"
"""
# An OpenSSL configuration that leaves only the null provider: TLS cannot
# work with it. A client that read it could not reach the store.
NULL_PROVIDER_CNF = """openssl_conf = openssl_init
config_diagnostics = 1
[openssl_init]
providers = provider_sect
[provider_sect]
null = null_sect
[null_sect]
activate = 1
"""


class ConnectProxy:
    """An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests to the fake,
    whatever host they name, and records each request line."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.requests = []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self.tunnel, args=(client,), daemon=True).start()

    def tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 8192:
                chunk = client.recv(1024)
                if not chunk:
                    return
                head += chunk
            self.requests.append(head.split(b"\r\n", 1)[0].decode(errors="replace"))
            if not head.startswith(b"CONNECT "):
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            with socket.create_connection(("127.0.0.1", self.target_port), timeout=60) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                pump = threading.Thread(target=self.copy, args=(upstream, client), daemon=True)
                pump.start()
                self.copy(client, upstream)
                pump.join(60)

    @staticmethod
    def copy(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.server.close()


class DnsServer:
    """A name server on a loopback address of its own, port 53, UDP and TCP:
    the A record of every name is 127.0.0.1, there is no AAAA record. It
    records each question as (name, type)."""

    def __init__(self):
        self.questions = []
        for _ in range(100):
            self.address = "127.%d.%d.%d" % tuple(random.randrange(1, 255) for _ in range(3))
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.udp.bind((self.address, 53))
                break
            except OSError:
                self.udp.close()
        self.tcp = socket.socket()
        self.tcp.bind((self.address, 53))
        self.tcp.listen()
        self.threads = [threading.Thread(target=fn, daemon=True) for fn in (self._serve_udp, self._serve_tcp)]
        for t in self.threads:
            t.start()

    def _answer(self, query):
        qid = struct.unpack(">H", query[:2])[0]
        pos, labels = 12, []
        while query[pos]:
            labels.append(query[pos + 1:pos + 1 + query[pos]].decode(errors="replace"))
            pos += 1 + query[pos]
        qtype = struct.unpack(">H", query[pos + 1:pos + 3])[0]
        self.questions.append((".".join(labels), qtype))
        record = b""
        if qtype == 1:
            record = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        return (struct.pack(">HHHHHH", qid, 0x8180, 1, 1 if record else 0, 0, 0) + query[12:pos + 5] + record)

    def _serve_udp(self):
        try:
            while True:
                query, peer = self.udp.recvfrom(512)
                self.udp.sendto(self._answer(query), peer)
        except OSError:
            pass

    def _serve_tcp(self):
        try:
            while True:
                conn, _ = self.tcp.accept()
                with conn:
                    conn.settimeout(30)
                    size = struct.unpack(">H", conn.recv(2))[0]
                    answer = self._answer(conn.recv(size))
                    conn.sendall(struct.pack(">H", len(answer)) + answer)
        except (OSError, struct.error):
            pass

    def close(self):
        for sock in (self.udp, self.tcp):
            try:
                sock.shutdown(socket.SHUT_RDWR)  # wakes the thread that waits on it
            except OSError:
                pass  # an unconnected socket says so, and is woken all the same
            sock.close()
        for t in self.threads:
            t.join(timeout=30)


@harness.requires_root
class HostFilesTest(unittest.TestCase):
    """What the client reads of the host it runs on: the CA bundle, the names
    of /etc/hosts, OpenSSL's configuration. The portable build links its own
    libcurl and OpenSSL: it finds the bundle where the host's family keeps it,
    resolves names without the C library's NSS and reads no OpenSSL
    configuration. The native build uses the system's libcurl as the system
    sets it up, so the same runs show the difference (and that each fixture
    hides what it claims to)."""

    @classmethod
    def setUpClass(cls):
        cls.portable = os.environ.get("QUELLOR_PORTABLE") == "1"
        cls.inst = harness.Installed(harness.helper_bin())
        cls.tmp_dir = harness.TempDir("hostfiles-")
        cls.tmp = cls.tmp_dir.path
        # A test CA, and the fake's certificate signed by it for its name and
        # its address.
        ca_key, cls.ca = os.path.join(cls.tmp, "ca.key"), os.path.join(cls.tmp, "ca.pem")
        key, csr, cert = (os.path.join(cls.tmp, n) for n in ("fake.key", "fake.csr", "fake.pem"))
        ext = os.path.join(cls.tmp, "ext.cnf")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{FAKE_NAME},IP:127.0.0.1\n")
        # The CA's extensions from a configuration of its own: OpenSSL 1.1
        # (Debian 11) adds -addext ones beside those of the system's
        # configuration, and a CA with two basicConstraints is invalid.
        ca_cnf = os.path.join(cls.tmp, "ca.cnf")
        with open(ca_cnf, "w") as f:
            f.write("[req]\ndistinguished_name = dn\nx509_extensions = ca\n[dn]\n[ca]\n"
                    "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n"
                    "subjectKeyIdentifier = hash\n")
        openssl = ["/usr/bin/openssl"]
        for cmd in (["req", "-config", ca_cnf, "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", ca_key, "-out", cls.ca, "-days", "1", "-subj", "/CN=quellor test CA"],
                    ["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key, "-out", csr, "-subj", "/CN=" + FAKE_NAME],
                    ["x509", "-req", "-in", csr, "-CA", cls.ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
                     "-extfile", ext, "-out", cert]):
            subprocess.run(openssl + cmd + ([] if cmd[0] == "x509" else ["-batch"]), check=True,
                           capture_output=True, timeout=60)
        with open(cls.ca) as f:
            cls.ca_pem = f.read()
        cls.fake = fake_ssm.Fake().start(tls=(cert, key))
        harness.CLEANUP.add(cls.fake.stop)
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        harness.CLEANUP.discard(cls.fake.stop)
        cls.fake.stop()
        cls.inst.close()
        cls.tmp_dir.close()

    def setUp(self):
        self.fake.reset()
        self.fake.set(keys={KEY_ID: (SECRET, TOKEN)}, params={"/host/help": "true"})

    def run_with(self, files, endpoint_host="127.0.0.1", env=None, openssl_cnf=None):
        """Runs the helper, reading the store at /host over HTTPS, with the
        host's files changed as files says ({path: (content, mode)}, on top
        of every CA bundle path gone) in a mount namespace of its own."""
        HostFilesTest.runs += 1
        run = os.path.join(self.tmp, "run-%d" % self.runs)
        for path, (content, mode) in files.items():
            staged = os.path.join(run, "files", path.lstrip("/"))
            os.makedirs(os.path.dirname(staged), mode=0o755, exist_ok=True)
            with open(staged, "w") as f:
                f.write(content)
            os.chmod(staged, mode)
        os.makedirs(os.path.join(run, "files", "etc"), exist_ok=True)
        if openssl_cnf is not None:
            with open(os.path.join(run, "openssl.cnf"), "w") as f:
                f.write(openssl_cnf)
            os.chmod(os.path.join(run, "openssl.cnf"), 0o644)
        full_env = {"AWS_REGION": "us-east-1", "AWS_ENDPOINT_URL_SSM": f"https://{endpoint_host}:{self.fake.port}",
                    "AWS_ACCESS_KEY_ID": KEY_ID, "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_SESSION_TOKEN": TOKEN}
        full_env.update(env or {})
        prefix = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec", HOST_FILES_SCRIPT, "sh", run]
        try:
            return harness.run(self.inst.path, ["-parameter-store-prefix=/host"], env=full_env, prefix=prefix)
        finally:
            harness.remove_tree(run)

    def assertRead(self, r):
        self.assertEqual((r.rc, r.stdout.decode(), r.stderr), (0, usage(parameter_store_prefix="/host").decode(), b""),
                         r)

    def assertFatal(self, r, pattern):
        self.assertEqual((r.rc, r.stdout, len(r.lines)), (1, b"", 1), r)
        m = re.fullmatch(harness.LOG_LINE, r.lines[0])
        self.assertIsNotNone(m, r)
        self.assertEqual(m.group("level"), "FATAL", r)
        self.assertRegex(m.group("msg"), pattern)

    def test_ca_bundle_where_each_family_keeps_it(self):
        """The test CA at one family's path, every other path absent: the
        portable client finds it at each; the native one where Debian's
        libcurl was built to look."""
        for path in CA_BUNDLE_PATHS:
            with self.subTest(path=path):
                r = self.run_with({path: (self.ca_pem, 0o644)})
                if self.portable or path == CA_BUNDLE_PATHS[0]:
                    self.assertRead(r)
                else:
                    self.assertFatal(r, r"error setting certificate file|SSL certificate problem")

    def test_ca_bundle_first_usable_file_wins(self):
        """An empty file, or one that the caller cannot read, is passed over;
        a file that holds other certificates is taken (and the fake's
        certificate refused). AWS_CA_BUNDLE names the file to use instead."""
        other_ca = subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "/dev/null", "-days", "1",
                                   "-subj", "/CN=another CA", "-batch"],
                                  check=True, capture_output=True, text=True, timeout=60).stdout
        own_bundle = os.path.join(self.tmp, "own-ca.pem")
        with open(own_bundle, "w") as f:
            f.write(self.ca_pem)
        os.chmod(own_bundle, 0o644)
        first, second = CA_BUNDLE_PATHS[0], CA_BUNDLE_PATHS[1]
        read, refused = None, r"SSL certificate problem"
        cases = [
            ("empty first", {first: ("", 0o644), second: (self.ca_pem, 0o644)}, {}, read),
            ("unreadable first", {first: (other_ca, 0o600), second: (self.ca_pem, 0o644)}, {}, read),
            ("another CA first", {first: (other_ca, 0o644), second: (self.ca_pem, 0o644)}, {}, refused),
            ("AWS_CA_BUNDLE", {}, {"AWS_CA_BUNDLE": own_bundle}, read),
            ("AWS_CA_BUNDLE over the host's", {first: (self.ca_pem, 0o644)}, {"AWS_CA_BUNDLE": self.tmp + "/no.pem"},
             "error setting certificate file: " + re.escape(self.tmp + "/no.pem")),
        ]
        for name, files, env, expected in cases:
            with self.subTest(name):
                if not self.portable and not env:
                    continue  # Debian's libcurl reads its own default bundle only
                r = self.run_with(files, env=env)
                if expected is read:
                    self.assertRead(r)
                else:
                    self.assertFatal(r, expected)

    def test_no_ca_bundle_anywhere(self):
        """No family's bundle and no AWS_CA_BUNDLE: one FATAL line that says
        what was looked for, and nothing sent."""
        r = self.run_with({})
        if self.portable:
            self.assertFatal(r, "^ssm GetParametersByPath: " + re.escape(
                f"POST https://127.0.0.1:{self.fake.port}/: no CA certificates: none of " + ", ".join(CA_BUNDLE_PATHS)
                + " is a readable file; AWS_CA_BUNDLE names another") + "$")
        else:
            self.assertFatal(r, r"error setting certificate file")
        self.assertEqual(self.fake.log, [])

    def test_names_from_etc_hosts_without_nss(self):
        """The fake's name is in /etc/hosts alone, and nsswitch.conf names a
        module that does not exist and returns when it is unavailable: a
        lookup through NSS fails, so the native client cannot find the fake.
        The portable client's resolver reads /etc/hosts itself."""
        with open("/etc/nsswitch.conf") as f:
            nsswitch = re.sub(r"(?m)^hosts:.*$", "hosts: sss [UNAVAIL=return] files", f.read())
        files = {"/etc/hosts": (f"127.0.0.1 localhost\n127.0.0.1 {FAKE_NAME}\n", 0o644),
                 "/etc/nsswitch.conf": (nsswitch, 0o644),
                 # Nothing beyond loopback, should a lookup ever ask a server.
                 "/etc/resolv.conf": ("nameserver 127.0.0.1\n", 0o644),
                 CA_BUNDLE_PATHS[0]: (self.ca_pem, 0o644)}
        r = self.run_with(files, endpoint_host=FAKE_NAME)
        if self.portable:
            self.assertRead(r)
            self.assertEqual([(e["path"], e["signed"]) for e in self.fake.log], [("/host/", True)])
        else:
            self.assertFatal(r, "Could(n't| not) resolve host: " + re.escape(FAKE_NAME))

    def test_names_from_a_name_server(self):
        """The fake's name is known to a name server alone, the one
        resolv.conf names: both builds ask it (over UDP, from the store
        process's filter) and reach the fake."""
        dns = DnsServer()
        self.addCleanup(dns.close)
        files = {"/etc/hosts": ("127.0.0.1 localhost\n", 0o644),
                 "/etc/nsswitch.conf": ("hosts: files dns\n", 0o644),
                 "/etc/resolv.conf": (f"nameserver {dns.address}\n", 0o644),
                 CA_BUNDLE_PATHS[0]: (self.ca_pem, 0o644)}
        self.assertRead(self.run_with(files, endpoint_host=FAKE_NAME))
        self.assertEqual([(e["path"], e["signed"]) for e in self.fake.log], [("/host/", True)])
        self.assertIn((FAKE_NAME, 1), dns.questions)

    def test_proxy_from_the_environment(self):
        """HTTPS_PROXY sends the request through the proxy, which is given
        the service's name to connect to (the client resolves nothing);
        NO_PROXY naming the service goes around it."""
        proxy = ConnectProxy(self.fake.port)
        self.addCleanup(proxy.close)
        files = {CA_BUNDLE_PATHS[0]: (self.ca_pem, 0o644)}
        proxy_env = {"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"}
        r = self.run_with(files, endpoint_host=FAKE_NAME, env=proxy_env)
        self.assertRead(r)
        self.assertEqual(proxy.requests, [f"CONNECT {FAKE_NAME}:{self.fake.port} HTTP/1.1"])
        # Around the proxy: the name has to be resolved here, from /etc/hosts.
        files["/etc/hosts"] = (f"127.0.0.1 localhost\n127.0.0.1 {FAKE_NAME}\n", 0o644)
        r = self.run_with(files, endpoint_host=FAKE_NAME, env=dict(proxy_env, NO_PROXY=FAKE_NAME))
        self.assertRead(r)
        self.assertEqual(len(proxy.requests), 1)

    def test_openssl_configuration_is_never_read(self):
        """The system's OpenSSL configuration leaves only the null provider:
        the portable client never reads it and works; the system's libcurl
        loads it."""
        r = self.run_with({CA_BUNDLE_PATHS[0]: (self.ca_pem, 0o644)}, openssl_cnf=NULL_PROVIDER_CNF)
        if self.portable:
            self.assertRead(r)
        else:
            self.assertEqual((r.rc, r.stdout), (1, b""), r)


if __name__ == "__main__":
    # The helper can examine process 1 of a private PID namespace, so its
    # start-up stays free of the warning about containers.
    harness.enter_pid_namespace(os.path.abspath(__file__), "QUELLOR_E2E_STORE_PIDNS")
    harness.main()
