#!/usr/bin/python3
"""Scene benchmarks of bindings discovery, as ratios measured in one run.

Builds scenes with the shared scenario builder inside a private PID namespace
(where process 1 is this script, so that namespace support is on and the
machine-wide scan sees only the scene), then runs, round by round and in
rotating order, the probe (in-process loops of the real lookup) beside the
floor programs, and whole-process runs of the probe, ss and lsof.

Run as root:
  make -C /work/shared/bench/src BIN=/tmp/floor-bin
  /usr/bin/python3 bench/discovery_bench.py --probe build-rel/bench/discovery_probe \\
      --floor-bin /tmp/floor-bin [--rounds 7] [--loop 10] [--json out.jsonl] [--phases host,ns] \\
      [--helper build-rel/agents/quellor/quellor --ctl build-rel/tools/quellorctl \\
       --requests build-rel/bench/discovery_requests [--baseline-helper OLD/quellor]]

With --helper, a copy of the helper is installed as in production (mode 0500,
owned by nobody, file capabilities; removed afterwards) and real bindings
requests go through it, run as nobody: discovery_requests keeps one helper
serving and times request after request through its pipes ("helper request";
in the host phases also version requests, "helper round trip", the cost of the
pipes alone, and the request's ratio to nldiag plus that round trip, round by
round), and quellorctl asks a freshly started helper once per process
(whole-process rows). --baseline-helper installs an earlier build the same
way and asks it in the same rounds ("baseline request").

Phases (each scene once per --v6-shares value, the share of the
connections made over ::1):
  host   a target with 4 listeners at N=1,000 and then N=50,000 established
         connections: the request (socket diagnostics for the host), the
         same with the text tables (--text), procfloor and nldiag.
  listeners  a host with 10,000 other listening sockets (--listeners), a
         target with 4 listeners and N=1,000: the LISTEN dump is 10,000
         sockets long; against nldiag, which reads it too.
  conns  a target holding 9,000 connections itself (18,000 descriptors):
         the descriptor walk dominates; against nldiag, which walks them too.
  ns     the target in its own network namespace beside 50 containers (each
         in a namespace of its own, named by a 12-hex HOSTNAME), N=1,000 and
         N=50,000 host connections, and N=1,000 with 3,000 idle processes:
         the whole namespaced request against its floor, one read of the
         target's tables (procfloor --pid) and a status call on every
         process's namespace (nsscan --stat-only); with --deep also the
         straightforward scan's floor (nsscan deep, seconds per loop).
  bloat  (with --helper) the ns scene at N=1,000, the request and the first
         request of a fresh helper, with and without 60 processes of other
         namespaces holding environments of about 6 MB.
  scan   1,000 idle processes in the host's namespace: the machine-wide scan
         against nsscan --stat-only.
With --whole, whole-process runs (spawn to reap) of the probe, quellorctl,
ss, lsof and the floors follow the host and ns phases.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402  (installs the helper as in production)

MARK = "QUELLOR_DISCOVERY_BENCH_PIDNS"


class Scene:
    """One scenario builder run; stopped on exit (its children follow)."""

    def __init__(self, shared, args, timeout=600):
        env = {k: v for k, v in os.environ.items() if k != "HOSTNAME"}
        cmd = [sys.executable, os.path.join(shared, "scenario.py"), "--stdin-stop", "--quiet",
               "--time-limit", "3600"] + [str(a) for a in args]
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.info = None
        deadline = time.monotonic() + timeout
        for line in self.p.stdout:
            line = line.strip()
            if line.startswith("{"):
                self.info = json.loads(line)
            if line == "READY":
                break
            if time.monotonic() > deadline:
                break
        if self.info is None:
            self.stop()
            raise RuntimeError("scene %s did not come up" % args)

    def stop(self):
        if self.p.poll() is None:
            try:
                self.p.stdin.write("stop\n")
                self.p.stdin.close()
            except OSError:
                pass
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()  # our own child, by its handle
                self.p.wait()


class SteadyScene:
    """A container of the end-to-end tests' making (tests/e2e/discovery_test.py
    --serve): one process keeping 40 listeners on 127.0.0.1:1024-1063 and 20
    connections, named by HOSTNAME, and (live > 0) a second process of its
    namespace opening and closing listeners in the same buckets, about live
    of them open at a time. Its tcp table takes several pages."""

    def __init__(self, live):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "discovery_test.py")
        plan = {"lo": True, "steady": {"host": "127.0.0.1", "first": 1024, "count": 40, "connections": 20,
                                       "live": live}}
        env = dict(os.environ, HOSTNAME="0123456789ab")
        self.p = subprocess.Popen(["unshare", "-n", sys.executable, script, "--serve", json.dumps(plan)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        line = self.p.stdout.readline()
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError("steady scene did not come up: %r" % line)
        self.pid = self.p.pid  # unshare executes python in its place

    def stop(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()  # our own child, by its handle
                self.p.wait()


def run_loop(cmd):
    """Runs a --loop command; returns its JSON report (stdout or stderr)."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    for stream in (r.stdout, r.stderr):
        for line in stream.splitlines():
            if line.startswith("{") and "median_ns" in line:
                return json.loads(line)
    raise RuntimeError("no report from %s: %s" % (cmd, r.stderr[-500:]))


def run_measure(what):
    """The report of one measurement: what is an argv, a tuple of argvs (their
    medians added up: a floor made of several programs) or a function that
    returns a report."""
    if callable(what):
        return what()
    if isinstance(what, tuple):
        reps = [run_loop(argv) for argv in what]
        return {"median_ns": sum(rep["median_ns"] for rep in reps)}
    return run_loop(what)


def rounds(label, cmds, n_rounds, against=None):
    """cmds: list of (name, argv or what run_measure takes); the first is the
    baseline. Rotating order. against: (name, [command names], [command
    names]): a floor made of the first commands' figures of the same round
    added up, and the ratio of each of the second to it, round by round."""
    per = {name: [] for name, _ in cmds}
    extra = {}
    for r in range(n_rounds + 1):  # round 0 warms up
        order = [cmds[(r + i) % len(cmds)] for i in range(len(cmds))]
        row = {}
        for name, argv in order:
            rep = run_measure(argv)
            row[name] = rep["median_ns"] / 1e6
            extra[name] = rep
        if r > 0:
            for name in row:
                per[name].append(row[name])
    base = cmds[0][0]
    out = {"label": label, "rounds": n_rounds, "baseline": base, "results": {}}
    print("\n# %s  rounds=%d  (per-iteration median in each round, ms)" % (label, n_rounds))
    print("%-26s %9s %9s %9s   %s" % ("program", "min", "median", "max", "ratio to %s (min/med/max)" % base))
    for name, _ in cmds:
        xs = per[name]
        ratios = [x / b for x, b in zip(xs, per[base])]
        res = {"ms": [min(xs), statistics.median(xs), max(xs)],
               "ratio": [min(ratios), statistics.median(ratios), max(ratios)], "rounds_ms": xs}
        for k in ("peak_bytes", "alloc_bytes_per_iter", "result", "namespaces", "listeners_first", "sock_diag",
                  "helper_peak_kb", "reader_peak_kb", "round_trips_per_iter"):
            if k in extra[name]:
                res[k] = extra[name][k]
        out["results"][name] = res
        note = ""
        if "peak_bytes" in res:
            note = "  peak %d B/request, %d B allocated/request" % (res["peak_bytes"], res["alloc_bytes_per_iter"])
        if res.get("round_trips_per_iter"):
            note += ", %.1f round trips to the reader/request" % res["round_trips_per_iter"]
        if "helper_peak_kb" in res:
            note = "  helper peak RSS %d kB" % res["helper_peak_kb"]
            if res.get("reader_peak_kb", -1) > 0:
                note += " + reader %d kB" % res["reader_peak_kb"]
        print("%-26s %9.3f %9.3f %9.3f   %5.2f / %5.2f / %5.2f%s" % (
            name, res["ms"][0], res["ms"][1], res["ms"][2], res["ratio"][0], res["ratio"][1], res["ratio"][2], note))
    if against:
        floor_name, parts, names = against
        floor = [sum(xs) for xs in zip(*(per[p] for p in parts))]
        out["against"] = {"floor": floor_name, "parts": parts, "floor_ms": floor, "results": {}}
        print("%-26s %9.3f %9.3f %9.3f" % (floor_name, min(floor), statistics.median(floor), max(floor)))
        for name in names:
            ratios = [x / f for x, f in zip(per[name], floor)]
            out["against"]["results"][name] = [min(ratios), statistics.median(ratios), max(ratios)]
            print("  %-24s ratio to %s (min/med/max): %5.2f / %5.2f / %5.2f" % (
                name, floor_name, min(ratios), statistics.median(ratios), max(ratios)))
    return out


def whole_process(shared, label, cmds, n_rounds):
    args = [sys.executable, os.path.join(shared, "abrun.py"), "-r", str(n_rounds), "--label", label]
    args += ["%s=%s" % (name, " ".join(argv)) for name, argv in cmds]
    print()
    sys.stdout.flush()
    subprocess.run(args, check=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--floor-bin", required=True)
    ap.add_argument("--shared", default="/work/shared/bench")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--loop", type=int, default=10)
    ap.add_argument("--phases", default="host,listeners,pieces,conns,ns,bloat,scan")
    ap.add_argument("--listeners", type=int, default=10000, help="other listening sockets of the listeners phase")
    ap.add_argument("--json")
    ap.add_argument("--v6-shares", default="0.5,0", help="shares of the connections made over ::1, one run each")
    ap.add_argument("--whole", action="store_true", help="also whole-process runs")
    ap.add_argument("--deep", action="store_true", help="also the deep scan floor in the ns phase (slow)")
    ap.add_argument("--helper", help="the quellor binary: also time real requests through an installed copy")
    ap.add_argument("--ctl", help="quellorctl, for whole-process requests (with --helper)")
    ap.add_argument("--requests", help="discovery_requests (with --helper)")
    ap.add_argument("--baseline-helper", help="an earlier build of the helper, asked in the same rounds (with --helper)")
    a = ap.parse_args()
    a.baseline = None
    if os.geteuid() != 0:
        sys.exit("discovery_bench: run as root")
    harness.enter_pid_namespace(os.path.abspath(__file__), MARK)
    if os.getpid() != 1:
        sys.exit("discovery_bench: cannot make a private PID namespace")
    probe = os.path.abspath(a.probe)
    fb = a.floor_bin
    L = str(a.loop)
    phases = a.phases.split(",")
    results = []
    helper = ctl = None
    if a.helper:
        if not (a.ctl and a.requests):
            sys.exit("discovery_bench: --helper needs --ctl and --requests")
        helper = harness.Installed(os.path.abspath(a.helper))
        ctl = harness.Installed(os.path.abspath(a.ctl), mode=0o555, caps=None, owner="root")
        requests = os.path.abspath(a.requests)
        if a.baseline_helper:
            a.baseline = harness.Installed(os.path.abspath(a.baseline_helper), name="quellor")
    try:
        run_phases(a, probe, fb, L, phases, results, helper, ctl, requests if helper else None)
    finally:
        if helper:
            helper.close()
            ctl.close()
        if a.baseline:
            a.baseline.close()

    if a.json:
        with open(a.json, "a") as f:
            for r in results:
                f.write(json.dumps(r) + "\n")
    return 0


def helper_request(requests, helper, t, L):
    """A real request through the installed helper, run as nobody, R times."""
    nobody = [shutil.which(harness.NOBODY[0])] + harness.NOBODY[1:]  # started without a PATH search
    return ("helper request", [requests, "--pid", t, "--loop", L, "--"] + nobody + [helper.path])


def helper_first_request(requests, helper, t, fresh=3):
    """The first bindings request of a freshly started helper (after one
    version request), fresh helpers one after the other."""
    nobody = [shutil.which(harness.NOBODY[0])] + harness.NOBODY[1:]
    return [requests, "--pid", t, "--fresh", "--loop", str(fresh), "--"] + nobody + [helper.path]


def ns_floor(fb, t, L):
    """What no namespaced request can avoid: one read of the target's tables
    and a status call on every process's namespace."""
    return ("floor: procfloor --pid + nsscan --stat-only",
            ([fb + "/procfloor", "--pid", t, "--loop", L], [fb + "/nsscan", "--stat-only", "--loop", L]))


def waiting_cat(pid):
    """Whether process pid is cat, asleep."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    return fields[1:3] == ["(cat)", "S"]


class Bloated:
    """count processes in one network namespace of their own, each holding an
    environment of about 6 MB (50 entries of 120 KiB, then a 12-hex
    HOSTNAME; the kernel takes up to 6 MiB with a large enough stack
    limit). Ready once every one of them is cat, waiting for input, and the
    kernel has had a second to finish what their start left to do."""

    def __init__(self, count):
        env = {"PATH": "/usr/bin:/bin"}
        env.update(("FILLER%d" % i, "x" * (120 * 1024)) for i in range(50))
        env["HOSTNAME"] = os.urandom(6).hex()

        def raise_stack():
            limit, hard = 64 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]
            if hard != resource.RLIM_INFINITY:
                hard = max(hard, limit)
            resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))

        self.procs = []
        try:
            for i in range(count):
                enter = ([shutil.which("unshare"), "-n"] if i == 0 else
                         [shutil.which("nsenter"), "-t", str(self.procs[0].pid), "-n"])
                self.procs.append(subprocess.Popen(enter + ["cat"], stdin=subprocess.PIPE,
                                                   stdout=subprocess.DEVNULL, env=env, preexec_fn=raise_stack))
                if i == 0:  # the others enter its namespace once it has one
                    own = os.stat("/proc/self/ns/net").st_ino
                    deadline = time.monotonic() + 10
                    while os.stat("/proc/%d/ns/net" % self.procs[0].pid).st_ino == own and time.monotonic() < deadline:
                        time.sleep(0.001)
            deadline = time.monotonic() + 60
            while not all(waiting_cat(p.pid) for p in self.procs) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(1)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        for p in self.procs:
            p.stdin.close()
        for p in self.procs:
            p.wait()
        self.procs = []
        time.sleep(1)


def bloat_rounds(label, cmds, count, n_rounds):
    """Each of cmds (name, what run_measure takes) without and with count bloated
    processes (Bloated), in blocks: round by round, the scene without them
    and the scene with them, in alternating order. Prints each command's
    median time without and with them and the ratio, with to without, of
    the per-round figures (min / median / max)."""
    per = {(name, bloated): [] for name, _ in cmds for bloated in (False, True)}
    for r in range(n_rounds + 1):  # round 0 warms up
        for bloated in ((False, True) if r % 2 == 0 else (True, False)):
            b = Bloated(count) if bloated else None
            try:
                for name, argv in cmds:
                    ms = run_measure(argv)["median_ns"] / 1e6
                    if r > 0:
                        per[(name, bloated)].append(ms)
            finally:
                if b:
                    b.stop()
    out = {"label": label, "rounds": n_rounds, "results": {}}
    print("\n# %s  rounds=%d  (per-iteration median in each round, ms)" % (label, n_rounds))
    print("%-24s %9s %9s   %s" % ("program", "without", "with", "ratio with/without (min/med/max)"))
    for name, _ in cmds:
        xs, ws = per[(name, False)], per[(name, True)]
        ratios = [w / x for w, x in zip(ws, xs)]
        out["results"][name] = {"without_ms": xs, "with_ms": ws,
                                "ratio": [min(ratios), statistics.median(ratios), max(ratios)]}
        print("%-24s %9.3f %9.3f   %5.2f / %5.2f / %5.2f" % (name, statistics.median(xs), statistics.median(ws),
                                                            min(ratios), statistics.median(ratios), max(ratios)))
    return out


def helper_round_trip(requests, helper, L):
    """Version requests through the same installed helper: the pipes' round
    trip (two wake-ups of each side) with no discovery in it."""
    nobody = [shutil.which(harness.NOBODY[0])] + harness.NOBODY[1:]
    return ("helper round trip", [requests, "--version", "--loop", L, "--"] + nobody + [helper.path])


def against_round_trip(a):
    """With --helper: the host request against nldiag plus the pipes' round
    trip of a version request, both of the same round."""
    if not a.helper:
        return None
    names = ["helper request"] + (["baseline request"] if a.baseline else [])
    return ("nldiag + round trip", ["nldiag", "helper round trip"], names)


def helper_whole(ctl, helper, t):
    """quellorctl as nobody: start the helper, ask once, stop it."""
    return ("quellorctl", harness.NOBODY + [ctl.path, "--helper", helper.path, "bindings", t])


def run_phases(a, probe, fb, L, phases, results, helper, ctl, requests):
    print("kernel %s, %d CPUs, loop %s, rounds %d" % (os.uname().release, os.cpu_count(), L, a.rounds))
    shares = a.v6_shares.split(",")

    def with_helper(cmds, t):
        if not helper:
            return cmds
        cmds = cmds + [helper_request(requests, helper, t, L)]
        if a.baseline:
            cmds.append(("baseline request", helper_request(requests, a.baseline, t, L)[1]))
        return cmds

    if "host" in phases:
        for share in shares:
            s1 = Scene(a.shared, ["-K", 4, "-N", 1000, "--v6-share", share])
            s2 = None
            try:
                t = str(s1.info["target_pid"])
                for n in (1000, 50000):
                    if n == 50000:
                        s2 = Scene(a.shared, ["-K", 4, "-N", 49000, "--v6-share", share])
                    cmds = with_helper([("nldiag", [fb + "/nldiag", t, "--loop", L]),
                                        ("discovery", [probe, "--pid", t, "--loop", L]),
                                        ("discovery --reader", [probe, "--pid", t, "--loop", L, "--reader"]),
                                        ("discovery --text", [probe, "--pid", t, "--loop", L, "--text"]),
                                        ("procfloor", [fb + "/procfloor", "--loop", L])], t)
                    if helper:
                        cmds.append(helper_round_trip(requests, helper, L))
                    results.append(rounds("host route, N=%d, v6 share %s, target %s listening on %s" % (
                        n, share, t, " ".join(s1.info["target_listen"])), cmds, a.rounds, against_round_trip(a)))
                    if a.whole:
                        whole_process(a.shared, "whole process, host route, N=%d, v6 share %s" % (n, share), [
                            ("nldiag", [fb + "/nldiag", t]),
                            ("discovery_probe", [probe, "--pid", t]),
                            ("ss", ["ss", "-ltnpH"]),
                            ("lsof", ["lsof", "-nP", "-a", "-p", t, "-iTCP", "-sTCP:LISTEN"]),
                            ("procfloor", [fb + "/procfloor"])] + ([helper_whole(ctl, helper, t)] if helper else []),
                            a.rounds)
            finally:
                if s2:
                    s2.stop()
                s1.stop()

    if "listeners" in phases:
        # A host with 10,000 other listening sockets: the LISTEN dump and the
        # text tables hold them all, the target's answer 4 of them. Its dumps
        # come in some 40 datagrams each, and are taken again until they
        # cover each other; the text tables take some 400 pages.
        s = Scene(a.shared, ["-K", 4, "-N", 1000, "-L", a.listeners])
        try:
            t = str(s.info["target_pid"])
            cmds = with_helper([("nldiag", [fb + "/nldiag", t, "--loop", L]),
                                ("discovery", [probe, "--pid", t, "--loop", L]),
                                ("discovery --reader", [probe, "--pid", t, "--loop", L, "--reader"]),
                                ("discovery --text", [probe, "--pid", t, "--loop", L, "--text"]),
                                ("procfloor", [fb + "/procfloor", "--loop", L])], t)
            if helper:
                cmds.append(helper_round_trip(requests, helper, L))
            results.append(rounds("host route, %d other listening sockets, N=1000, target %s listening on %s" % (
                a.listeners, t, " ".join(s.info["target_listen"])), cmds, a.rounds, against_round_trip(a)))
        finally:
            s.stop()

    if "pieces" in phases:
        # A container whose table takes several pages: read again on every
        # request; with a neighbour churning in the same buckets, as often as
        # the readings need to cover each other.
        for live in (0, 60):
            s = SteadyScene(live)
            try:
                t = str(s.pid)
                cmds = with_helper([("procfloor --pid target", [fb + "/procfloor", "--pid", t, "--loop", L]),
                                    ("discovery (namespaced)", [probe, "--pid", t, "--loop", L])], t)
                results.append(rounds("container with 40 listeners and 20 connections (tcp in 3 pages), %s" % (
                    "a neighbour churning 60 listeners in their buckets" if live else "no churn"), cmds, a.rounds))
            finally:
                s.stop()

    if "conns" in phases:
        s = Scene(a.shared, ["-K", 4, "--target-conns", 9000])
        try:
            t = str(s.info["target_pid"])
            cmds = with_helper([("nldiag", [fb + "/nldiag", t, "--loop", L]),
                                ("discovery", [probe, "--pid", t, "--loop", L])], t)
            results.append(rounds("target %s holding 9,000 connections (18,000 descriptors)" % t, cmds, a.rounds))
        finally:
            s.stop()

    if "ns" in phases:
        for n, idle in ((1000, 0), (50000, 0), (1000, 3000)):
            for share in shares:
                s3 = Scene(a.shared, ["-K", 4, "-N", n, "-P", idle, "-C", 50, "--target-netns", "--v6-share", share])
                try:
                    ts = str(s3.info["target_pid"])
                    cmds = with_helper([ns_floor(fb, ts, L),
                                        ("procfloor --pid target", [fb + "/procfloor", "--pid", ts, "--loop", L]),
                                        ("discovery (namespaced)", [probe, "--pid", ts, "--loop", L]),
                                        ("discovery --reader", [probe, "--pid", ts, "--loop", L, "--reader"])],
                                       ts)
                    if a.deep:
                        cmds.append(("nsscan deep", [fb + "/nsscan", "--loop", "3"]))
                    res = rounds("namespaced route: target %s beside 50 containers, N=%d, %d idle processes, "
                                 "v6 share %s" % (ts, n, idle, share), cmds, a.rounds)
                    results.append(res)
                    print("answer:", res["results"]["discovery (namespaced)"].get("result"))
                    if helper:
                        print("helper answer:", res["results"]["helper request"].get("result"))
                    if a.whole and helper:
                        # ss and lsof see a namespace's sockets only from inside it.
                        whole_process(a.shared, "whole process, namespaced route, N=%d, v6 share %s" % (n, share), [
                            ("procfloor --pid target", [fb + "/procfloor", "--pid", ts]),
                            ("discovery_probe", [probe, "--pid", ts]),
                            helper_whole(ctl, helper, ts),
                            ("ss in the target's netns", ["nsenter", "-t", ts, "-n", "ss", "-ltnpH"]),
                            ("lsof", ["lsof", "-nP", "-a", "-p", ts, "-iTCP", "-sTCP:LISTEN"])], a.rounds)
                finally:
                    s3.stop()

    if "bloat" in phases and helper:
        # The namespaced request beside 60 processes of other namespaces
        # with environments of about 6 MB, against the same without them.
        s5 = Scene(a.shared, ["-K", 4, "-N", 1000, "-C", 50, "--target-netns"])
        try:
            ts = str(s5.info["target_pid"])
            cmds = [ns_floor(fb, ts, L), helper_request(requests, helper, ts, L),
                    ("helper first request", helper_first_request(requests, helper, ts))]
            if a.baseline:
                cmds += [("baseline request", helper_request(requests, a.baseline, ts, L)[1]),
                         ("baseline first request", helper_first_request(requests, a.baseline, ts))]
            results.append(bloat_rounds("namespaced route: target %s beside 50 containers, N=1000, without and "
                                        "with 60 processes of ~6 MB environments in another namespace" % ts,
                                        cmds, 60, a.rounds))
        finally:
            s5.stop()

    if "scan" in phases:
        s4 = Scene(a.shared, ["-K", 4, "-P", 1000])
        try:
            cmds = [("nsscan --stat-only", [fb + "/nsscan", "--stat-only", "--loop", L]),
                    ("discovery scan", [probe, "--scan-tag", "HN=000000000000", "--loop", L])]
            results.append(rounds("machine-wide scan, 1000 idle processes in the host's namespace", cmds, a.rounds))
        finally:
            s4.stop()


if __name__ == "__main__":
    sys.exit(main())
