#!/usr/bin/python3
"""`quellorctl listeners` against `ss -ltnpH`, whole processes side by side.

Builds the scene with the shared scenario builder inside a private PID
namespace (so both programs see only the scene's processes): 1,000 idle
processes, 10,000 established loopback connections and a target listening
on 4 addresses; with --containers C also C containers, each a process in a
network namespace of its own listening on 0.0.0.0:8080 and [::]:8080 and
named by a HOSTNAME of 12 hexadecimal digits.

The helper is installed as in production (mode 0500, owned by nobody, file
capabilities; removed afterwards) and quellorctl runs as nobody; ss runs as
root, as it must to see other users' processes. Before timing, the two
outputs are compared: the same processes with the same addresses on the host.
Then abrun.py times, round by round in rotating order:
  ss            ss -ltnpH
  listeners     quellorctl listeners (every process asked, pipelined)
  one process   quellorctl listeners --pid TARGET (start-up and one request)

Run as root:
  /usr/bin/python3 bench/listeners_bench.py --helper build-rel/agents/quellor/quellor \\
      --ctl build-rel/tools/quellorctl [--rounds 11] [--containers 10]
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import discovery_bench  # noqa: E402  (the scene)
import harness  # noqa: E402

MARK = "QUELLOR_LISTENERS_BENCH_PIDNS"


def ss_processes():
    """{pid: sorted bind strings} as ss -ltnpH shows them."""
    return {pid: sorted(text for _, text in sockets) for pid, sockets in harness.ss_listening().items()}


def hostname(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        for entry in f.read().split(b"\0"):
            if entry.startswith(b"HOSTNAME="):
                return entry[9:].decode().lower()
    return ""


def check(ctl_cmd, target, tags):
    """The listing once: host rows as ss shows them, every container tagged."""
    r = subprocess.run(ctl_cmd + ["--json", "listeners"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, env=harness.base_env())
    if r.returncode != 0:
        sys.exit("listeners_bench: quellorctl failed: %s" % r.stderr)
    rows = json.loads(r.stdout)
    host = {row["Pid"]: sorted(row["Bind"]) for row in rows if not row["Namespace"]}
    ns = {row["Pid"]: row["Namespace"] for row in rows if row["Namespace"]}
    ss = ss_processes()
    print("listeners: %d rows (%d on the host, %d in containers); ss: %d processes; target %s: %s"
          % (len(rows), len(host), len(ns), len(ss), target, host.get(target)))
    if host != ss:
        print("  differs from ss: only ours %s, only ss %s" % (
            {p: b for p, b in host.items() if ss.get(p) != b}, {p: b for p, b in ss.items() if host.get(p) != b}))
    if ns != tags:
        print("  containers differ: got %s, want %s" % (ns, tags))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--helper", required=True, help="the quellor binary (installed as in production)")
    ap.add_argument("--ctl", required=True, help="quellorctl")
    ap.add_argument("--shared", default="/work/shared/bench", help="where scenario.py and abrun.py are")
    ap.add_argument("--rounds", type=int, default=11, help="abrun rounds")
    ap.add_argument("--processes", type=int, default=1000, help="idle processes in the scene")
    ap.add_argument("--connections", type=int, default=10000, help="established loopback connections")
    ap.add_argument("--containers", type=int, default=0, help="processes listening in namespaces of their own")
    ap.add_argument("--v6-share", default="0.5", help="share of the connections made over ::1")
    ap.add_argument("--json", help="append abrun's results to this file")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("listeners_bench: run as root")
    harness.enter_pid_namespace(os.path.abspath(__file__), MARK)
    if os.getpid() != 1:
        sys.exit("listeners_bench: cannot make a private PID namespace")
    print("kernel %s, %d CPUs, %d rounds" % (os.uname().release, os.cpu_count(), a.rounds))
    helper = harness.Installed(os.path.abspath(a.helper))
    ctl = harness.Installed(os.path.abspath(a.ctl), mode=0o555, caps=None, owner="root")
    scene = None
    try:
        args = ["-K", 4, "-N", a.connections, "-P", a.processes, "--v6-share", a.v6_share]
        if a.containers:
            args += ["-C", a.containers]
        scene = discovery_bench.Scene(a.shared, args)
        tags = {c["pid"]: "HN=" + hostname(c["pid"]) for c in scene.info.get("containers", [])}
        target = scene.info["target_pid"]
        n = sum(1 for name in os.listdir("/proc") if name.isdigit())
        print("scene: %d processes in the PID namespace, %d connections, %d containers"
              % (n, a.connections, len(tags)))
        ctl_cmd = harness.NOBODY + [ctl.path, "--helper", helper.path]
        check(ctl_cmd, target, tags)
        label = "listeners, P=%d N=%d (%s over ::1) C=%d" % (a.processes, a.connections, a.v6_share, len(tags))
        cmd = [sys.executable, os.path.join(a.shared, "abrun.py"), "-r", str(a.rounds), "--label", label]
        if a.json:
            cmd += ["--json", a.json]
        cmd += ["ss=ss -ltnpH", "listeners=" + " ".join(ctl_cmd + ["listeners"]),
                "one process=" + " ".join(ctl_cmd + ["listeners", "--pid", str(target)])]
        sys.stdout.flush()
        subprocess.run(cmd, check=False)
    finally:
        if scene:
            scene.stop()
        helper.close()
        ctl.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
