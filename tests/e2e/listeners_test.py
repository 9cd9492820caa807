"""End-to-end tests of `quellorctl listeners` through the installed helper.

Run as root, the script re-executes itself as process 1 of a private PID
namespace, so that the listing sees only the processes made here and the
helper has namespace support. The scene: host listeners (one of them shared
by a forked worker, as ss shows it), a "container" (a process in a network
namespace of its own, named by HOSTNAME) and processes that come and go
during the runs. quellorctl and the helper run as nobody; the host rows are
checked against `ss -ltnpH`, which root runs in the same PID namespace.
"""

import json
import os
import random
import re
import secrets
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import discovery_test as scenes  # noqa: E402  (scene processes that clean up after themselves)
import harness  # noqa: E402

IN_PID_NAMESPACE = "QUELLOR_E2E_LISTENERS_PIDNS"
HERE = os.path.abspath(__file__)
CHURN_NAME = "churn-listener"


def churn():
    """Body of the churning process: forks, for ever, children that listen
    on 127.0.0.1 for a few milliseconds and exit; stops when its input ends."""
    import ctypes
    libc = ctypes.CDLL(None)
    os.set_blocking(0, False)
    children = set()
    while True:
        try:
            if os.read(0, 1) == b"":
                break
        except BlockingIOError:
            pass
        while len(children) < 20:
            pid = os.fork()
            if pid == 0:
                libc.prctl(15, CHURN_NAME.encode(), 0, 0, 0)  # PR_SET_NAME
                s = socket.socket()
                s.bind(("127.0.0.1", 0))
                s.listen()
                time.sleep(random.uniform(0.001, 0.01))
                os._exit(0)
            children.add(pid)
        pid, _ = os.wait()
        children.discard(pid)
    for pid in children:
        os.waitpid(pid, 0)
    return 0


def ss_rows():
    """{pid: sorted bind strings} of the listening sockets `ss -ltnpH` shows
    with their processes; a socket held by several processes counts for each."""
    return {pid: sorted(text for _, text in sockets) for pid, sockets in harness.ss_listening().items()}


@harness.requires_root
class ListenersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        scenes.install_programs(cls)  # scenes stop by themselves at the end, also on failure
        cls.host = scenes.Scene({"listen": [[3, "::", True], [4, "127.0.0.1", False], [5, "::1", True]]})
        cls.shared = scenes.Scene({"listen": [[7, "127.0.0.2", False]], "fork": True})
        cls.tag = secrets.token_hex(6)
        cls.container = scenes.Scene({"listen": [[10, "0.0.0.0", False], [11, "::", True]], "port": 8080,
                                      "lo": True}, env={"HOSTNAME": cls.tag.upper()}, netns=True)
        cls.idle = scenes.Scene({"connect": [["127.0.0.1", cls.host.ports[1]]]})

    @classmethod
    def tearDownClass(cls):
        for scene in (cls.idle, cls.container, cls.shared, cls.host):
            scene.stop()
        cls.helper.close()
        cls.ctl.close()

    def ask(self, *flags):
        """quellorctl --json listeners FLAGS as nobody: the rows by pid."""
        r = harness.run(self.ctl.path, ["--helper", self.helper.path, "--json", "listeners"] + list(flags))
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.stderr, b"", r)
        rows = json.loads(r.stdout)
        pids = [row["Pid"] for row in rows]
        self.assertEqual(pids, sorted(set(pids)), "every process once, in pid order")
        for row in rows:
            self.assertEqual(list(row), ["Pid", "Command", "Namespace", "Bind"])
        return {row["Pid"]: row for row in rows}

    def test_host_and_container(self):
        rows = self.ask()
        h, c = self.host, self.container
        want_host = ["[::]:%d" % h.ports[0], "127.0.0.1:%d" % h.ports[1], "[::1]:%d" % h.ports[2]]
        self.assertEqual(rows[h.pid], {"Pid": h.pid, "Command": "python3", "Namespace": "", "Bind": want_host})
        shared = ["127.0.0.2:%d" % self.shared.ports[0]]
        self.assertEqual(rows[self.shared.pid]["Bind"], shared)
        self.assertEqual(rows[self.shared.worker]["Bind"], shared)  # ss shows both holders too
        self.assertEqual(rows[c.pid], {"Pid": c.pid, "Command": "python3", "Namespace": "HN=" + self.tag,
                                       "Bind": ["0.0.0.0:8080", "[::]:8080"]})
        self.assertNotIn(self.idle.pid, rows)  # connected, not listening

        # The host rows are what ss shows (as root), process by process;
        # the container's own table is not the host's, so ss cannot see it.
        ss = ss_rows()
        host_rows = {pid: sorted(row["Bind"]) for pid, row in rows.items() if row["Namespace"] == ""}
        self.assertEqual(host_rows, ss)
        self.assertNotIn(c.pid, ss)

        # The same rows as a table, and sorted.
        r = harness.run(self.ctl.path, ["--helper", self.helper.path, "listeners", "--sort"])
        self.assertEqual(r.rc, 0, r)
        lines = r.stdout.decode().splitlines()
        self.assertRegex(lines[0], r"^ *PID  COMMAND  NAMESPACE +ADDRESSES$")
        table = {}
        for line in lines[1:]:
            pid, command, ns, addresses = line.split()
            table[int(pid)] = (command, ns, addresses.split(","))
        self.assertEqual(table, {pid: (row["Command"], row["Namespace"] or "-", sorted(row["Bind"]))
                                 for pid, row in rows.items()})
        self.assertNotEqual(sorted(want_host), want_host)

    def test_filters(self):
        h, c = self.host, self.container
        cases = [
            (["--pid", str(h.pid)], {h.pid}),
            (["--pid", "%d,%d" % (c.pid, 999999), "--pid", str(self.idle.pid)], {c.pid}),
            (["--name", "python3", "--pid", str(h.pid)], {h.pid}),
            (["--name", "nosuch"], set()),
        ]
        for flags, want in cases:
            with self.subTest(flags=flags):
                self.assertEqual(set(self.ask(*flags)), want)

    def test_processes_that_come_and_go(self):
        # Children that listen for a few milliseconds, listed or not, asked
        # about or gone by then: whatever the timing, the rows stay right.
        p = subprocess.Popen([sys.executable, HERE, "--churn"], stdin=subprocess.PIPE)

        def stop():
            if p.poll() is None:
                p.stdin.close()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.addCleanup(stop)
        scenes.CLEANUP.add(stop)
        for i in range(10):
            if i % 2 == 0:
                rows = self.ask()
            else:
                r = harness.run(self.ctl.path, ["--helper", self.helper.path, "--json", "--log", "listeners"])
                self.assertEqual(r.rc, 0, r)
                rows = {row["Pid"]: row for row in json.loads(r.stdout)}
            self.assertEqual(rows[self.host.pid]["Bind"][1], "127.0.0.1:%d" % self.host.ports[1])
            self.assertEqual(rows[self.container.pid]["Namespace"], "HN=" + self.tag)
            for row in rows.values():
                if row["Command"] == CHURN_NAME:
                    self.assertRegex(" ".join(row["Bind"]), r"^127\.0\.0\.1:\d+$")

    def test_a_process_that_ends_before_it_is_asked_about(self):
        """A process that was listed but has ended (and been reaped) before
        the helper is asked about it is left out; the helper's warning shows
        only with --log. quellorctl starts a stand-in for the helper that
        says when the list is made and waits for the word to start the real
        one."""
        for flags in ([], ["--log"]):
            with self.subTest(flags=flags):
                victim = scenes.Scene({"listen": [[3, "127.0.0.1", False]]})
                self.addCleanup(victim.stop)
                held = harness.TempDir("held-")
                self.addCleanup(held.close)
                listed, go, stand_in = (os.path.join(held.path, n) for n in ("listed", "go", "quellor"))
                for fifo in (listed, go):
                    os.mkfifo(fifo)
                    os.chmod(fifo, 0o666)
                with open(stand_in, "w") as f:
                    f.write('#!/bin/sh\necho listed > %s\nread word < %s\nexec %s "$@"\n' % (listed, go, self.helper.path))
                os.chmod(stand_in, 0o755)
                listed_fd = os.open(listed, os.O_RDONLY | os.O_NONBLOCK)
                self.addCleanup(os.close, listed_fd)
                ctl = harness.start(harness.NOBODY + [self.ctl.path, "--helper", stand_in, "--json"] + flags +
                                    ["listeners", "--pid", "%d,%d" % (self.host.pid, victim.pid)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.base_env())
                self.assertEqual(harness.read_exact(listed_fd, 7, time.monotonic() + 60), b"listed\n")
                victim.stop()  # ended and reaped
                self.assertEqual(harness.proc_status(victim.pid), {})
                go_fd = None

                def opened():
                    nonlocal go_fd
                    try:
                        go_fd = os.open(go, os.O_WRONLY | os.O_NONBLOCK)
                    except OSError:  # the stand-in is not reading yet
                        return False
                    return True
                harness.wait_until(opened, "the stand-in waits for the word")
                os.write(go_fd, b"go\n")
                os.close(go_fd)
                out, err = harness.communicate(ctl)
                self.assertEqual(ctl.returncode, 0, err)
                self.assertEqual([row["Pid"] for row in json.loads(out)], [self.host.pid])
                if flags:
                    path = "/proc/%d/fd/" % victim.pid
                    warned = [m.group("msg") for m in map(re.compile(harness.LOG_LINE).fullmatch,
                                                          err.decode().splitlines()) if m and m["level"] == "WARN"]
                    self.assertEqual(warned, ["Error opening  %s : open %s: No such file or directory" % (path, path)])
                else:
                    self.assertEqual(err, b"")

    def test_helper_that_refuses_to_start(self):
        # As root the helper refuses; also when no process is asked about.
        for flags in ([], ["--pid", "999999"]):
            with self.subTest(flags=flags):
                r = harness.run(self.ctl.path, ["--helper", self.helper.path, "listeners"] + flags, as_root=True)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.stdout, b"")
                self.assertRegex(r.stderr.decode(), r"^quellorctl: the helper refused to start \(exit status 1\): "
                                                    r"\[quellor\] .* \[FATAL\] pid\[\d+\] quellor must not run as root\n$")

    def test_usage_errors(self):
        for args in (["listeners", "12"], ["listeners", "--pid", "0"], ["listeners", "--pid", "1,x"],
                     ["listeners", "--ppid", "1"], ["bindings", "1", "--log"], ["version", "--pid", "1"]):
            with self.subTest(args=args):
                r = harness.run(self.ctl.path, ["--helper", self.helper.path] + args)
                self.assertEqual(r.rc, 2, r)
                self.assertIn(b"Usage: quellorctl", r.stderr)


def main():
    if sys.argv[1:] == ["--churn"]:
        return churn()
    harness.enter_pid_namespace(HERE, IN_PID_NAMESPACE)
    harness.main()


if __name__ == "__main__":
    sys.exit(main())
