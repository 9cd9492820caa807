"""End-to-end tests of process-bindings discovery through the installed helper.

The helper is installed as in production (mode 0500, owned by nobody, file
capabilities) and run as nobody, mostly through `quellorctl --json`. The
processes it is asked about are made by this script as root, so the helper
sees their descriptors, environment and namespaces only through its
capabilities.

Run as root, the script re-executes itself as process 1 of a private PID
namespace with its own /proc: process 1 (this script) can then be examined,
so the helper turns namespace support on, and its machine-wide scan sees only
the processes made here. "Containers" are processes in network namespaces of
their own (unshare -n, loopback up), named from HOSTNAME or from control
groups made for the test: devices groups, and groups of the unified hierarchy
(cgroup2), mounted in the private mount namespace that comes with the PID
namespace. Every process is ended by its pid, every control group removed and
the mount undone at the end, also when a test fails or the run is
interrupted; leaving the PID namespace ends whatever might remain.
"""

import datetime
import json
import os
import random
import re
import resource
import secrets
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import service_test as wire  # noqa: E402  (the peer's side of the value stream)

IN_PID_NAMESPACE = "QUELLOR_E2E_DISCOVERY_PIDNS"
CGROUP_DEVICES = "/sys/fs/cgroup/devices"
HERE = os.path.abspath(__file__)

LOG_LINE = re.compile(r"\[quellor\] (?P<date>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(?P<level>[A-Z]+)\] "
                      r"pid\[(?P<pid>\d+)\] (?P<msg>.*)")
EMPTY_ANSWER = {"Bind": [], "Namespace": ""}
CONTAINER_BINDS = ["0.0.0.0:8080", "[::]:8080"]
# The first of an aligned block of 64 ports (0xA000 to 0xA03F).
CHURN_PORT = 0xA000


# Undo actions that survive failures and interruptions (the harness's).
CLEANUP = harness.CLEANUP


# ---- scene processes --------------------------------------------------------

def last_in_table_order(host, ports):
    """The one of ports whose listener on host this namespace's tcp table
    shows last (the kernel lists listeners in the order of its hash)."""
    probes = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(1)
        probes.append(s)
    with open("/proc/self/net/tcp") as f:
        order = [int(line.split()[1].split(":")[1], 16) for line in f.readlines()[1:]]
    for s in probes:
        s.close()
    return [port for port in order if port in ports][-1]


def churn_listeners(host, ports, live):
    """Opens and closes listeners on host and ports, about live of them open
    at a time, until our input ends."""
    def churn():
        rng = random.Random()
        free, open_ = list(ports), {}
        while True:
            if free and (len(open_) < live or rng.random() < 0.5):
                port = free.pop(rng.randrange(len(free)))
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind((host, port))
                    s.listen(1)
                except OSError:  # the port not yet free again: try another
                    s.close()
                    free.append(port)
                    continue
                open_[port] = s
            else:
                port = rng.choice(list(open_))
                open_.pop(port).close()
                free.append(port)
    threading.Thread(target=churn, daemon=True).start()
    sys.stdin.buffer.read()
    os._exit(0)


def steady_listeners(plan):
    """The body of a scene process with plan["steady"]: count listeners on
    host, ports first to first + count - 1 (in the order the namespace's tcp
    table shows them), connections to the first of them, and a second process
    of the same namespace, forked after them and holding none of them, that
    opens and closes listeners on the same host and ports 16384, 32768 and
    49152 above them: the kernel's listening hash has 16384 buckets here
    (and never more than 65536 ports share one address), and hashes a
    listener by its address and then its port, so each of these shares a
    bucket with one of the steady ones. With "around": [i, ...], only the
    listeners at those places of the table get neighbours, about live of
    them open at a time (live 0: no second process)."""
    st = plan["steady"]
    host, first, count = st["host"], st["first"], st["count"]
    socks = []
    for port in range(first, first + count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(64)
        socks.append(s)
    conns = [socket.create_connection((host, first)) for _ in range(st.get("connections", 0))]
    with open("/proc/self/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    order = [int(r[1].split(":")[1], 16) for r in rows if r[3] == "0A"]
    steady = [p for p in order if first <= p < first + count]
    places = st.get("around")
    near = steady if places is None else [steady[i] for i in places if 0 <= i < len(steady)]
    neighbour = os.fork() if st["live"] else 0
    if st["live"] and neighbour == 0:
        for x in socks + conns:
            x.close()
        churn_listeners(host, [p + 16384 * k for p in near for k in (1, 2, 3)], st["live"])
    print("ready " + json.dumps({"ports": [s.getsockname()[1] for s in socks], "worker": 0,
                                 "neighbour": neighbour}), flush=True)
    sys.stdin.buffer.read()
    if neighbour:
        os.waitpid(neighbour, 0)
    return 0


def bloat_environment(plan):
    """Starts this scene process again with a stack limit and an environment
    of plan["bloat_mib"] MiB: entries of 120 KiB (the kernel takes at most
    128 KiB an entry) before the HOSTNAME entry, which comes last."""
    limit, hard = 64 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY:
        hard = max(hard, limit)
    resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))
    env = {k: v for k, v in os.environ.items() if k != "HOSTNAME"}
    for i in range(plan["bloat_mib"] * 1024 // 120):
        env["FILLER%d" % i] = "x" * (120 * 1024)
    if "HOSTNAME" in os.environ:
        env["HOSTNAME"] = os.environ["HOSTNAME"]
    plan = dict(plan, bloat_mib=0)
    os.execve(sys.executable, [sys.executable, HERE, "--serve", json.dumps(plan)], env)


def serve(plan):
    """The body of a scene process (run as root, see Scene). plan:
    listen: [[fd, host, v6only]], each a listener on host and port (0: the
    kernel picks one) moved to descriptor fd; connect: [[host, port]]; fork: a worker sharing every
    descriptor; churn: descriptors to open and close over and over; lo: bring
    the loopback of the (new) network namespace up first; neighbour: [host,
    first port, count, live]: of the ports from first port on, the one the
    table shows last becomes plan["port"], and a process of the same
    namespace, forked before any listener, churns listeners on the others
    (churn_listeners); bloat_mib: start again with an environment of that
    many MiB (bloat_environment)."""
    if plan.get("bloat_mib"):
        bloat_environment(plan)
    if plan.get("lo"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if plan.get("steady"):
        return steady_listeners(plan)
    neighbour = 0
    if plan.get("neighbour"):
        host, first, count, live = plan["neighbour"]
        block = list(range(first, first + count))
        plan = dict(plan, port=last_in_table_order(host, block))
        neighbour = os.fork()
        if neighbour == 0:
            churn_listeners(host, [p for p in block if p != plan["port"]], live)
    ports, keep = [], []
    for fd, host, v6only in plan.get("listen", []):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)
        s.bind((host, plan.get("port", 0)))
        s.listen(16)
        ports.append(s.getsockname()[1])
        if s.fileno() == fd:
            s.detach()  # already where it belongs: keep it open
        else:
            os.dup2(s.fileno(), fd)
            s.close()
    for host, port in plan.get("connect", []):
        keep.append(socket.create_connection((host, port)))
    if plan.get("churn"):
        def churn():
            while True:
                fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(plan["churn"])]
                for fd in fds:
                    os.close(fd)
        threading.Thread(target=churn, daemon=True).start()
    worker = 0
    if plan.get("fork"):
        worker = os.fork()
        if worker == 0:
            sys.stdin.buffer.read()
            os._exit(0)
    if plan.get("long_links"):
        # count descriptors of one file whose path is length bytes long, in
        # a tree of long directory names under dir.
        links = plan["long_links"]
        path = links["dir"]
        while len(path) + 1 + 250 + 1 + 10 < links["length"]:
            path = os.path.join(path, "d" * 250)
        os.makedirs(path)
        path = os.path.join(path, "f" * (links["length"] - len(path) - 1))
        with open(path, "w"):
            pass
        want = links["count"] + 64
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
        except (ValueError, OSError):  # a hard limit below it that cannot be raised here: as many as it allows
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        keep.extend(os.open(path, os.O_RDONLY) for _ in range(min(links["count"], limit - 64)))
    print("ready " + json.dumps({"ports": ports, "worker": worker, "neighbour": neighbour}), flush=True)
    sys.stdin.buffer.read()  # until the test closes our input
    for child in (worker, neighbour):
        if child:
            os.waitpid(child, 0)
    return 0


class Scene:
    """A scene process made by root; stops when its input closes, else is
    killed by its pid."""

    def __init__(self, plan, env=None, netns=False, cgroups=()):
        cmd = ([] if not netns else ["unshare", "-n"]) + ["/usr/bin/python3", HERE, "--serve", json.dumps(plan)]
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=harness.base_env(env))
        self.worker = self.neighbour = 0
        self._undo = CLEANUP.add(self.stop)
        self.pid = self.p.pid  # unshare executes python in its place
        for cgroup in cgroups:
            cgroup.add(self.pid)
        line = b""
        deadline = time.monotonic() + 30
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([self.p.stdout], [], [], 1)[0]:
                chunk = os.read(self.p.stdout.fileno(), 4096)
                if not chunk:
                    break
                line += chunk
        if not line.startswith(b"ready "):
            self.stop()
            raise AssertionError("scene process did not start: %r" % line)
        info = json.loads(line[6:])
        self.ports, self.worker, self.neighbour = info["ports"], info["worker"], info["neighbour"]

    def inode(self, fd):
        """The socket inode behind descriptor fd."""
        return re.fullmatch(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%d" % (self.pid, fd))).group(1)

    def stop(self):
        CLEANUP.discard(self._undo)
        if self.p.poll() is None:
            try:
                self.p.stdin.close()
                self.p.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.p.kill()  # by its pid
                self.p.wait()
        for f in (self.p.stdin, self.p.stdout):
            try:
                f.close()
            except OSError:
                pass
        for child in (self.worker, self.neighbour):  # reparented to us if their parent died first
            if not child:
                continue
            try:
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


# A control group made for a test, listed so that a run that dies cannot
# leave it behind.
Cgroup = harness.Cgroup


class UnifiedHierarchy:
    """cgroup2 mounted on a temporary directory of this (private) mount
    namespace; unmounted afterwards."""

    def __init__(self):
        self.dir = harness.TempDir("cgroup2-")
        self.path = self.dir.path
        self._undo = CLEANUP.add(self.close)
        r = subprocess.run(["mount", "-t", "cgroup2", "none", self.path], stderr=subprocess.PIPE, text=True,
                           timeout=60)
        self.mounted = r.returncode == 0
        self.error = r.stderr.strip()

    def close(self):
        CLEANUP.discard(self._undo)
        if self.mounted:
            subprocess.run(["umount", self.path], check=False, timeout=60)
            self.mounted = False
        self.dir.close()


# ---- what the helper answers and logs ---------------------------------------

def log_lines(stderr):
    """(level, pid, message) of each log line; a line of another layout fails."""
    out = []
    for line in stderr.decode(errors="replace").splitlines():
        m = LOG_LINE.fullmatch(line)
        if not m:
            raise AssertionError("not a log line: %r" % line)
        out.append((m.group("level"), int(m.group("pid")), m.group("msg")))
    return out


def ss_listeners(pid):
    """(descriptor, bind string) of each listening socket of pid, as
    `ss -ltnpH` shows them."""
    return harness.ss_listening().get(pid, [])


def summary(pid, pieces, name="svc", ppid=1):
    """A pattern for the summary line of pid: the two counts vary with the
    machine; pieces are (prefix, scene, fd, address) in descriptor order."""
    text = "".join(' {%sfile "socket:[%s]" inode %s addr "%s"}' % (pre, sc.inode(fd), sc.inode(fd), addr)
                   for pre, sc, fd, addr in pieces)
    return (r"GPB found \d+ listeners, \d+ for \[%s\] pid %d \(ppid %d\):" % (re.escape(name), pid, ppid)
            + re.escape(text))


def no_such_process(pid):
    path = "/proc/%d/fd/" % pid
    return "Error opening  %s : open %s: No such file or directory" % (path, path)


class Session:
    """One installed helper run as nobody, asked request by request with the
    peer's bytes; its pid is the one its log lines carry."""

    def __init__(self, path):
        self.p = subprocess.Popen(harness.NOBODY + [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=harness.base_env())
        self._undo = CLEANUP.add(self.close)
        self.peer = wire.Peer()
        self.out = b""
        self.err = b""

    def _read(self, n):
        data = b""
        deadline = time.monotonic() + 30
        while len(data) < n:
            if time.monotonic() > deadline:
                raise AssertionError("no answer from the helper")
            if select.select([self.p.stdout], [], [], 1)[0]:
                chunk = os.read(self.p.stdout.fileno(), n - len(data))
                if not chunk:
                    raise AssertionError("the helper ended: %r" % self.close())
                data += chunk
        return data

    def _answer(self, request):
        self.p.stdin.write(request)
        self.p.stdin.flush()
        while True:  # type descriptors come before the first value of a type
            head = self._read(1)
            if head[0] >= 128:
                head += self._read(256 - head[0])
            size, _ = wire.read_uint(head, 0)
            body = self._read(size)
            self.out += head + body
            if wire.read_int(body, 0)[0] >= 0:
                return wire.answers(self.out)[-1][1]

    def bindings(self, pid, sort=False):
        fields = self._answer(self.peer.bindings(pid, 1, b"svc", sort))
        return {"Bind": [b.decode() for b in fields.get(0, [])], "Namespace": fields.get(1, b"").decode()}

    def version(self):
        return self._answer(self.peer.version()).get(0)

    def close(self):
        """Ends the session; returns the helper's exit status and log."""
        CLEANUP.discard(self._undo)
        if self.p.poll() is None:
            try:
                self.p.stdin.close()
            except OSError:
                pass
            try:
                self.p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.err += harness.read_to_end(self.p.stderr.fileno(), time.monotonic() + 60)
        self.p.stdout.close()
        self.p.stderr.close()
        return self.p.returncode, self.err


# ---- the tests ---------------------------------------------------------------

def install_programs(cls):
    """What a test class of scenes starts with: process 1 of its PID
    namespace, the helper and quellorctl installed (cls.helper, cls.ctl)."""
    if os.getpid() != 1:
        raise unittest.SkipTest("needs a private PID namespace (unshare --pid --fork --mount-proc)")
    if not harness.ctl_bin():
        raise unittest.SkipTest("QUELLORCTL_BIN not set")
    cls.helper = harness.Installed(harness.helper_bin())
    CLEANUP.add(cls.helper.close)
    cls.ctl = harness.Installed(harness.ctl_bin(), mode=0o555, caps=None, owner="root")
    CLEANUP.add(cls.ctl.close)


@harness.requires_root
class DiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_programs(cls)
        # Listeners of our own in the host's tables, whatever else runs.
        cls.base = Scene({"listen": [[3, "127.0.0.1", False]]})
        cls.unified = None  # mounted by the first test that needs it

    @classmethod
    def tearDownClass(cls):
        cls.base.stop()
        if cls.unified:
            cls.unified.close()
        cls.helper.close()
        cls.ctl.close()

    def ask(self, pid, *flags, prefix=()):
        """quellorctl --json bindings PID as nobody (prefix: a command that
        runs it): the answer and the helper's log lines."""
        r = harness.run(self.ctl.path, ["--helper", self.helper.path, "--json", "bindings", "--ppid", "1",
                                        "--name", "svc"] + list(flags) + ["--", str(pid)], prefix=prefix)
        self.assertEqual(r.rc, 0, r)
        return json.loads(r.stdout), log_lines(r.stderr)

    def scene(self, plan, **kw):
        s = Scene(plan, **kw)
        self.addCleanup(s.stop)
        return s

    def cgroup(self, rel):
        """A devices control group; the test skips without the hierarchy."""
        if not os.path.exists(os.path.join(CGROUP_DEVICES, "cgroup.procs")):
            self.skipTest("no devices control group hierarchy")
        cg = Cgroup(CGROUP_DEVICES, rel)
        self.addCleanup(cg.remove)  # after the scene in it has stopped
        return cg

    @classmethod
    def unified_hierarchy(cls):
        if cls.unified is None:
            cls.unified = UnifiedHierarchy()
        return cls.unified

    def unified_cgroup(self, rel):
        """A group of the unified hierarchy; the test skips without cgroup2."""
        unified = self.unified_hierarchy()
        if not unified.mounted:
            self.skipTest("cannot mount cgroup2: " + unified.error)
        cg = Cgroup(unified.path, rel)
        self.addCleanup(cg.remove)
        return cg

    def own_cgroups(self):
        """Groups of their own in each hierarchy there is, so that wherever
        the test runs no container id is inherited."""
        rel = "quellor-e2e-" + secrets.token_hex(4)
        groups = []
        if os.path.exists(os.path.join(CGROUP_DEVICES, "cgroup.procs")):
            groups.append(self.cgroup(rel))
        if self.unified_hierarchy().mounted:
            groups.append(self.unified_cgroup(rel))
        return groups

    def test_host_listeners_in_descriptor_order_or_sorted(self):
        # Descriptor names in byte order: 100, 12, 20, 3, 9. The socket at 100
        # is dual-stack, bound to an IPv4-mapped address.
        fds = [(12, "127.0.0.1", False), (9, "0.0.0.0", False), (20, "::", True), (3, "::1", True),
               (100, "::ffff:127.0.0.1", False)]
        s = self.scene({"listen": [list(f) for f in fds]})
        port = {fd: p for (fd, _, _), p in zip(fds, s.ports)}
        by_name = [(100, "127.0.0.1:%d" % port[100]), (12, "127.0.0.1:%d" % port[12]), (20, "[::]:%d" % port[20]),
                   (3, "[::1]:%d" % port[3]), (9, "0.0.0.0:%d" % port[9])]
        in_order = [a for _, a in by_name]

        ss = ss_listeners(s.pid)
        self.assertEqual(sorted(ss, key=lambda x: x[0]), [(str(fd), a) for fd, a in by_name])

        answer, lines = self.ask(s.pid)
        self.assertEqual(answer, {"Bind": in_order, "Namespace": ""})
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(lines[0][0], "INFO")
        self.assertRegex(lines[0][2], "^" + summary(s.pid, [("", s, fd, a) for fd, a in by_name]) + "$")

        answer, lines = self.ask(s.pid, "--sort")
        self.assertEqual(answer, {"Bind": sorted(in_order), "Namespace": ""})
        self.assertNotEqual(sorted(in_order), in_order)
        self.assertEqual(sorted(a for _, a in ss), sorted(in_order))
        self.assertEqual(len(lines), 1, lines)  # the summary keeps descriptor order
        self.assertRegex(lines[0][2], "^" + summary(s.pid, [("", s, fd, a) for fd, a in by_name]) + "$")

    def test_all_ipv4_host(self):
        # The helper started in a network namespace that holds IPv4 sockets
        # only (listeners and a connection): that namespace is its host.
        host = self.scene({"listen": [[10, "127.0.0.1", False], [11, "127.0.0.2", False], [12, "127.0.0.3", False]],
                           "port": 8080, "connect": [["127.0.0.1", 8080]], "lo": True}, netns=True)
        binds = ["127.0.0.1:8080", "127.0.0.2:8080", "127.0.0.3:8080"]
        answer, lines = self.ask(host.pid, prefix=["nsenter", "-t", str(host.pid), "-n"])
        self.assertEqual(answer, {"Bind": binds, "Namespace": ""})
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(lines[0][0], "INFO")
        pieces = [("", host, fd, a) for fd, a in zip((10, 11, 12), binds)]
        self.assertRegex(lines[0][2], "^" + summary(host.pid, pieces) + "$")
        self.assertTrue(lines[0][2].startswith("GPB found 3 listeners, 3 for "), lines[0][2])

    def test_only_connected_sockets(self):
        client = self.scene({"connect": [["127.0.0.1", self.base.ports[0]]]})
        self.assertEqual(ss_listeners(client.pid), [])
        self.assertEqual(self.ask(client.pid), (EMPTY_ANSWER, []))

    def test_processes_that_do_not_exist(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        cases = [
            ("a pid no process has", gone.pid, [("WARN", no_such_process(gone.pid))]),
            ("pid 0", 0, []),
            ("a negative pid, as its 64 bits unsigned", -5, [("WARN", no_such_process(2 ** 64 - 5))]),
        ]
        for what, pid, want in cases:
            with self.subTest(what):
                answer, lines = self.ask(pid)
                self.assertEqual(answer, EMPTY_ANSWER)
                self.assertEqual([(level, msg) for level, _, msg in lines], want)

    def test_containers(self):
        hex12 = secrets.token_hex(6)
        docker_id = secrets.token_hex(32)
        scope_id = secrets.token_hex(32)
        lxc_name = "Web" + secrets.token_hex(4)
        cases = [
            # what, environment, devices control group, sort flag, tag
            ("HOSTNAME, sorted", {"HOSTNAME": hex12.upper()}, None, True, "HN=" + hex12),
            ("HOSTNAME, descriptor order", {"HOSTNAME": " %s\t" % hex12}, None, False, "HN=" + hex12),
            ("docker control group", {}, "docker/" + docker_id, False, "HN=" + docker_id[:12]),
            ("lxc control group", {"HOSTNAME": "web"}, "lxc/%s/system.slice/web.service" % lxc_name, True,
             "LX=" + lxc_name),
            ("docker scope in a devices group", {"HOSTNAME": "web-0"},
             "quellor-e2e-%s/system.slice/docker-%s.scope" % (secrets.token_hex(4), scope_id.upper()), False,
             "HN=" + scope_id[:12]),
        ]
        for what, env, cgroup, sort, tag in cases:
            with self.subTest(what):
                cg = self.cgroup(cgroup) if cgroup else None
                c = self.container(env, [cg] if cg else [])
                answer, lines = self.ask(c.pid, *(["--sort"] if sort else []))
                self.assertEqual(answer, {"Bind": CONTAINER_BINDS, "Namespace": tag})
                self.assertEqual([level for level, _, _ in lines], ["INFO"], lines)
                self.assertRegex(lines[0][2], "^" + self.container_summary(c) + " OK$")
                c.stop()
                if cg:
                    cg.remove()

    def test_containers_in_unified_groups(self):
        # A docker container (systemd driver) and a Kubernetes pod's
        # container (containerd, systemd driver), each in a devices group of
        # its own where there is one, so only the unified path can name it;
        # the pod's HOSTNAME is its name.
        top = "quellor-e2e-" + secrets.token_hex(4)
        docker_id, pod_id = secrets.token_hex(32), secrets.token_hex(32)
        pod_uid = secrets.token_hex(4) + "_" + secrets.token_hex(2)
        pod = ("kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod%s.slice/cri-containerd-%s.scope"
               % (pod_uid, pod_id))
        cases = [
            ("docker", {}, "system.slice/docker-%s.scope" % docker_id, "HN=" + docker_id[:12]),
            ("kubernetes", {"HOSTNAME": "web-7d4b9c-xk2p9"}, pod, "HN=" + pod_id[:12]),
        ]
        containers = []
        for what, env, rel, tag in cases:
            groups = [self.unified_cgroup(top + "/" + rel)]
            if os.path.exists(os.path.join(CGROUP_DEVICES, "cgroup.procs")):
                groups.append(self.cgroup(top + "-" + what))
            c = self.container(env, groups)
            with open("/proc/%d/cgroup" % c.pid) as f:
                self.assertIn("0::/%s/%s\n" % (top, rel), f.read())
            containers.append((what, c, rel, tag))

        # The same requests from the host's view and from a helper (and its
        # quellorctl) in a cgroup namespace of its own, rooted at a group
        # beside the containers': there the paths begin with /..
        agent = self.unified_cgroup(top + "/agent.slice/agent")
        enter = ["sh", "-c", 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"', "sh", agent.path,
                 "unshare", "--cgroup", "--"]
        for view, prefix in (("host", ()), ("cgroup namespace", enter)):
            for what, c, rel, tag in containers:
                with self.subTest(view=view, container=what):
                    if prefix:
                        seen = harness.run("/bin/cat", ["/proc/%d/cgroup" % c.pid], prefix=prefix)
                        self.assertIn(b"\n0::/../../%s\n" % rel.encode(), b"\n" + seen.stdout, seen)
                    answer, lines = self.ask(c.pid, prefix=prefix)
                    self.assertEqual(answer, {"Bind": CONTAINER_BINDS, "Namespace": tag})
                    self.assertEqual([level for level, _, _ in lines], ["INFO"], lines)
                    self.assertRegex(lines[0][2], "^" + self.container_summary(c) + " OK$")

    def test_container_without_ipv6_sockets(self):
        hex12 = secrets.token_hex(6)
        c = self.scene({"listen": [[10, "0.0.0.0", False]], "port": 8080, "lo": True}, env={"HOSTNAME": hex12},
                       netns=True)
        answer, lines = self.ask(c.pid)
        self.assertEqual(answer, {"Bind": ["0.0.0.0:8080"], "Namespace": "HN=" + hex12})
        self.assertEqual([level for level, _, _ in lines], ["INFO"], lines)
        self.assertRegex(lines[0][2], "^" + summary(c.pid, [("NS ", c, 10, "0.0.0.0:8080")]) + " OK$")
        self.assertRegex(lines[0][2], r"^GPB found \d+ listeners, 1 for ")

    def container(self, env, cgroups=(), fork=False):
        return self.scene({"listen": [[10, "0.0.0.0", False], [11, "::", True]], "port": 8080, "lo": True,
                           "fork": fork}, env=env, netns=True, cgroups=cgroups)

    def container_summary(self, c):
        return summary(c.pid, [("NS ", c, 10, "0.0.0.0:8080"), ("NS ", c, 11, "[::]:8080")])

    def test_container_that_cannot_be_named(self):
        # Groups of its own, so that wherever this test runs no container id
        # is inherited. The environment tries to forge a line, or to reach
        # the operator's terminal: a raw CSI byte and CSI in UTF-8, in a
        # HOSTNAME of over 100 KiB.
        forged = "web\n[quellor] 2024/03/05 09:07:02 [INFO] pid[1] forged"
        hostile = b"\x9b\xc2\x9b[31m" * 14629  # 7 bytes a repeat: 256 bytes end after 36 and 4 bytes
        cases = [
            ("a forged line", forged, forged.replace("\n", "\\n")),
            ("terminal controls, 100 KiB", os.fsdecode(hostile),
             "\\x9b\\u009b[31m" * 36 + "\\x9b\\u009b[...(%d more bytes)" % (len(hostile) - 256)),
        ]
        for what, hostname, shown in cases:
            with self.subTest(what):
                c = self.container({"HOSTNAME": hostname}, self.own_cgroups())
                answer, lines = self.ask(c.pid)
                self.assertEqual(answer, EMPTY_ANSWER)
                self.assertEqual(len(lines), 2, lines)
                self.assertEqual(lines[0][::2], ("WARN", "Cannot retrieve container name: invalid environ.HOSTNAME "
                                                 + shown + "; /docker/ not found; /lxc/ not found"))
                self.assertEqual(lines[1][0], "INFO")  # the summary of the ordinary route, no verdict
                self.assertRegex(lines[1][2], "^" + self.container_summary(c) + "$")
                c.stop()

    def test_forked_worker_shares_the_listener(self):
        hex12 = secrets.token_hex(6)
        c = self.container({"HOSTNAME": hex12}, fork=True)
        both = sorted([str(c.pid), str(c.worker)])  # /proc name order
        answer, lines = self.ask(c.pid)
        self.assertEqual(answer, EMPTY_ANSWER)
        self.assertEqual([level for level, _, _ in lines], ["WARN"], lines)
        self.assertRegex(lines[0][2], "^" + self.container_summary(c) + re.escape(
            ' expected a single pid (%d) to match "HN=%s@(0.0.0.0:8080,[::]:8080)", but got 2: [%s]'
            % (c.pid, hex12, " ".join(both))) + "$")

    def test_impostor_in_another_namespace(self):
        # Another container copies the target's HOSTNAME and addresses.
        hex12 = secrets.token_hex(6)
        c = self.container({"HOSTNAME": hex12})
        self.container({"HOSTNAME": hex12})
        answer, lines = self.ask(c.pid)
        self.assertEqual(answer, {"Bind": CONTAINER_BINDS, "Namespace": "HN=" + hex12})
        self.assertEqual([level for level, _, _ in lines], ["INFO"], lines)
        self.assertRegex(lines[0][2], "^" + self.container_summary(c) + " OK$")

    def test_bloated_environments_in_other_namespaces(self):
        # Processes of other namespaces with 5 MiB environments that end in
        # the target's HOSTNAME, listening on the target's addresses: of them
        # only the namespace counts.
        hex12 = secrets.token_hex(6)
        c = self.container({"HOSTNAME": hex12})
        for _ in range(3):
            b = self.scene({"listen": [[10, "0.0.0.0", False], [11, "::", True]], "port": 8080, "lo": True,
                            "bloat_mib": 5}, env={"HOSTNAME": hex12}, netns=True)
            with open("/proc/%d/environ" % b.pid, "rb") as f:
                environ = f.read()
            self.assertGreater(len(environ), 4 << 20)
            self.assertTrue(environ.endswith(b"\0HOSTNAME=%s\0" % hex12.encode()), environ[-100:])
        answer, lines = self.ask(c.pid)
        self.assertEqual(answer, {"Bind": CONTAINER_BINDS, "Namespace": "HN=" + hex12})
        self.assertEqual([level for level, _, _ in lines], ["INFO"], lines)
        self.assertRegex(lines[0][2], "^" + self.container_summary(c) + " OK$")

    def test_many_long_descriptor_links_cost_the_helper_little(self):
        # A process of another user holding 20,000 descriptors of a file whose
        # path is 4,090 bytes long, beside its listener: the process reader
        # hands over only the socket descriptors, as numbers, and the serving
        # process's memory stays within a few MiB (it once took 199 MB).
        tree = harness.TempDir("long-links-")
        self.addCleanup(tree.close)
        s = self.scene({"listen": [[3, "127.0.0.1", False]],
                        "long_links": {"dir": os.path.join(tree.path, "t"), "count": 20000, "length": 4090}})
        fds = os.listdir("/proc/%d/fd" % s.pid)
        self.assertGreater(len(fds), 19900)  # 20,000, or as many as the machine's hard limit allows
        self.assertEqual(len(os.readlink("/proc/%d/fd/%d" % (s.pid, 1000))), 4090)
        session = Session(self.helper.path)  # closed below, or by the harness when the test fails
        self.assertEqual(session.bindings(s.pid), {"Bind": ["127.0.0.1:%d" % s.ports[0]], "Namespace": ""})
        peak_kib = int(harness.proc_status(session.p.pid)["VmHWM"].split()[0])
        self.assertLess(peak_kib, 8 * 1024, "the serving process's peak RSS in KiB")
        rc, err = session.close()
        self.assertEqual(rc, 0, err)
        lines = log_lines(err)
        self.assertEqual([level for level, _, _ in lines], ["INFO"], lines)
        self.assertRegex(lines[0][2], "^" + summary(s.pid, [("", s, 3, "127.0.0.1:%d" % s.ports[0])]) + "$")

    def ask_pipelined(self, pid, count, prefix=()):
        """count bindings requests for pid written at once to one helper run
        as nobody (prefix: a command that runs it): its answers in order, and
        its log lines."""
        peer = wire.Peer()
        requests = b"".join(peer.bindings(pid, 1, b"svc") for _ in range(count))
        r = harness.run(self.helper.path, stdin=requests, timeout=900, prefix=prefix)
        self.assertEqual(r.rc, 0, r.stderr[-2000:])
        answers = [{"Bind": [b.decode() for b in fields.get(0, [])], "Namespace": fields.get(1, b"").decode()}
                   for _, fields in wire.answers(r.stdout)]
        return answers, log_lines(r.stderr)

    def test_listener_amid_a_neighbours_churn(self):
        # The target's namespace holds no connection, and another process of
        # it opens and closes listeners all the time, 55 open at once: the
        # namespace's table comes in several pieces (a page holds 27 rows),
        # and the kernel, resuming its walk by position after sockets came
        # and went, shows rows twice. The target's row is the table's last
        # listening row, where a count of the sockets taken at another moment
        # falls short most often, and which the kernel shows again when the
        # table has grown by the time the reader looks for its end. Every
        # answer must hold the target's address.
        #
        # The kernel hashes a listener by its address and then XORs in its
        # port, so listeners on one address and ports of one aligned block of
        # 64 land in buckets of their own whatever the hash, and in an order
        # fixed for the namespace: no listener ever stands beside the
        # target's in its bucket. The one thing a resumed walk cannot
        # promise, a row passed over because a socket before it in its bucket
        # went away, then cannot happen to the target's row, and the verdict
        # does not depend on timing.
        hex12 = secrets.token_hex(6)
        c = self.scene({"listen": [[10, "0.0.0.0", False]], "lo": True, "neighbour": ["0.0.0.0", CHURN_PORT, 64, 55]},
                       env={"HOSTNAME": hex12}, netns=True)
        count = 3000
        answers, lines = self.ask_pipelined(c.pid, count)
        want = {"Bind": ["0.0.0.0:%d" % c.ports[0]], "Namespace": "HN=" + hex12}
        self.assertEqual(len(answers), count)
        wrong = [a for a in answers if a != want]
        self.assertEqual(len(wrong), 0, "%d of %d answers wrong, such as %s" % (len(wrong), count, wrong[:1]))
        self.assertEqual([line for line in lines if line[0] != "INFO"], [])

    def assert_every_answer_holds(self, answers, count, want):
        self.assertEqual(len(answers), count)
        lacking = [a for a in answers if sorted(a["Bind"]) != sorted(want["Bind"])
                   or a["Namespace"] != want["Namespace"]]
        self.assertEqual(len(lacking), 0, "%d of %d answers wrong, such as %s"
                         % (len(lacking), count, lacking[:1]))

    def test_no_listener_lost_when_a_container_table_comes_in_pieces(self):
        # The container's one process keeps 40 listeners and 20 connections;
        # a second process of its namespace opens and closes listeners in the
        # same buckets, 60 open at a time: the tcp table takes 3 to 6 pages,
        # and a socket that goes away between two of them before the row the
        # kernel would show next makes its resumed walk pass over that row.
        # Reading the table once, the helper lost a steady address in 147 of
        # 6,000 answers here (the tree before this test, idle machine): 2,000
        # requests expect some 50 such answers, so a build with that fault
        # passes by luck far less than once in a million runs, even if load
        # made the churn ten times rarer. A table read again until the
        # readings cover each other loses none, whatever the timing: no
        # answer may lack one.
        c = self.scene({"lo": True, "steady": {"host": "127.0.0.1", "first": 1024, "count": 40, "connections": 20,
                                                "live": 60}},
                       env={"HOSTNAME": "0123456789ab"}, netns=True)
        want = {"Bind": ["127.0.0.1:%d" % p for p in range(1024, 1064)], "Namespace": "HN=0123456789ab"}
        count = 2000
        answers, lines = self.ask_pipelined(c.pid, count)
        self.assert_every_answer_holds(answers, count, want)
        self.assertEqual([line for line in lines if line[0] != "INFO"], [])

    def test_no_listener_lost_when_the_host_dump_comes_in_datagrams(self):
        # A network namespace standing for the host, the helper started in
        # it: 400 steady listeners, whose dump takes two datagrams (261
        # sockets fill one), and a second process churning listeners in the
        # buckets of the 16 steady ones around the datagrams' boundary. A
        # dump taken once lost a steady listener at that boundary in 70 of
        # 6,000 answers here (the tree before this test, idle machine):
        # 2,000 requests expect some 23, and pass by luck about once in ten
        # billion runs. A dump taken again until the dumps cover each other
        # loses none, whatever the timing.
        host = self.scene({"lo": True, "steady": {"host": "127.0.0.1", "first": 1024, "count": 400,
                                                   "around": list(range(253, 269)), "live": 24}}, netns=True)
        want = {"Bind": ["127.0.0.1:%d" % p for p in range(1024, 1424)], "Namespace": ""}
        count = 2000
        answers, lines = self.ask_pipelined(host.pid, count, prefix=["nsenter", "-t", str(host.pid), "-n"])
        self.assert_every_answer_holds(answers, count, want)
        self.assertEqual([line for line in lines if line[0] != "INFO"], [])

    def test_helper_that_cannot_examine_process_one(self):
        # Without its capabilities the helper, run as nobody, may not look
        # into process 1 (this script, run as root): it says so once, when
        # it starts to serve, and not when it only prints or fails to start.
        with harness.Installed(harness.helper_bin(), caps=None) as bare:
            r = harness.run(self.ctl.path, ["--helper", bare.path, "version"])
            self.assertEqual(r.rc, 0, r)
            self.assertEqual([(level, msg) for level, _, msg in log_lines(r.stderr)], [(
                "WARN", "Cannot examine the network namespace of process 1 (stat /proc/1/ns/net: Permission denied): "
                        "listeners of processes in other network namespaces (containers) are not reported, and "
                        "answers about such processes are empty")])
            r = harness.run(bare.path, ["-version"])
            self.assertEqual((r.rc, r.stderr), (0, b""))
            r = harness.run(bare.path, ["-nosuch"])
            self.assertEqual(r.rc, 1)
            self.assertEqual([level for level, _, _ in log_lines(r.stderr)], ["FATAL"])

    def test_keeps_serving_after_odd_requests(self):
        start = datetime.datetime.now()
        session = Session(self.helper.path)
        listener = self.base
        mine = ["127.0.0.1:%d" % listener.ports[0]]
        # Descriptors that come and go while the helper walks them.
        churn = self.scene({"listen": [[3, "::1", True]], "churn": 300})
        short = self.scene({"listen": [[3, "127.0.0.1", False]]})
        want_log = []

        self.assertEqual(session.bindings(listener.pid), {"Bind": mine, "Namespace": ""})
        for pid in (2 ** 63 - 1, -1):
            self.assertEqual(session.bindings(pid), EMPTY_ANSWER)
            want_log.append(("WARN", no_such_process(pid % 2 ** 64)))
        self.assertEqual(session.bindings(short.pid)["Bind"], ["127.0.0.1:%d" % short.ports[0]])
        short.stop()
        self.assertEqual(session.bindings(short.pid), EMPTY_ANSWER)
        want_log.append(("WARN", no_such_process(short.pid)))
        for i in range(30):
            self.assertEqual(session.bindings(churn.pid, sort=i % 2 == 1)["Bind"], ["[::1]:%d" % churn.ports[0]])
        self.assertEqual(session.version(), b"1.8.407")
        self.assertEqual(session.bindings(listener.pid, sort=True), {"Bind": mine, "Namespace": ""})

        rc, err = session.close()
        end = datetime.datetime.now()
        self.assertEqual(rc, 0, err)
        lines = log_lines(err)
        # Every line in the helper's layout, with its own pid and the local
        # time it was written at (whole seconds).
        for _, pid, _ in lines:
            self.assertEqual(pid, session.p.pid)
        for line in err.decode().splitlines():
            stamp = datetime.datetime.strptime(LOG_LINE.fullmatch(line).group("date"), "%Y/%m/%d %H:%M:%S")
            self.assertTrue(start.replace(microsecond=0) <= stamp <= end, line)
        self.assertEqual([(level, msg) for level, _, msg in lines if level == "WARN"], want_log)
        self.assertEqual({level for level, _, _ in lines}, {"INFO", "WARN"})
        self.assertEqual(sum(1 for _, _, msg in lines if msg.startswith("GPB found")), 2 + 1 + 30)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        return serve(json.loads(sys.argv[2]))
    harness.enter_pid_namespace(HERE, IN_PID_NAMESPACE)
    harness.main()


if __name__ == "__main__":
    sys.exit(main())
