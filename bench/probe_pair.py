#!/usr/bin/python3
"""Two builds of discovery_probe side by side on one scene.

Run as root. Inside a private PID namespace (so that discovery sees only the
scene and process 1 is this script's own, in the host's network namespace)
it starts two targets:

- host: a process of the host's network namespace listening on L ports of
  0.0.0.0 and holding I sockets that listen on nothing;
- ns: the same in a network namespace of its own, with HOSTNAME set to a
  12-digit short id, so that its request takes the namespaced route
  (container named, the namespace's processes scanned).

Then, round by round and in alternating order, each probe looks the targets
up with a process reader (--reader), and prints one JSON line per run. With
--callgrind each run goes under `valgrind --tool=callgrind` instead and
prints the instructions of the serving process and of the reader (take the
difference of two loop counts for the cost of one request).

    probe_pair.py --before OLD/bench/discovery_probe --after NEW/bench/discovery_probe \
        [--rounds 5] [--loop 200] [--listeners 20] [--idle 1000] [--callgrind]
"""
import argparse
import json
import os
import re
import subprocess
import sys

LISTENER = r"""
import socket, sys
keep = [socket.socket() for _ in range(int(sys.argv[2]))]
for i in range(int(sys.argv[1])):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(sys.argv[3]) + i))
    s.listen()
    keep.append(s)
print("ready", flush=True)
sys.stdin.read()
"""


def start(cmd):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if p.stdout.readline().strip() != "ready":
        sys.exit("target did not start: %r" % (cmd,))
    return p


def inner(args):
    py = [sys.executable, "-c", LISTENER, str(args.listeners), str(args.idle)]
    host = start(py + ["21000"])
    ns = start(["unshare", "--net", "env", "HOSTNAME=0123456789ab"] + py + ["8000"])
    try:
        for _ in range(args.rounds):
            for name, probe in (("before", args.before), ("after", args.after)):
                for scene, target in (("host", host), ("ns", ns)):
                    cmd = [probe, "--pid", str(target.pid), "--loop", str(args.loop), "--reader"]
                    if args.callgrind:
                        cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd
                    r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
                    if args.callgrind:
                        # valgrind's first line is the probe's; the reader, forked
                        # from it, reports under another pid.
                        first = re.search(r"^==(\d+)==", r.stderr, re.M).group(1)
                        refs = {pid: int(n.replace(",", ""))
                                for pid, n in re.findall(r"^==(\d+)== I\s+refs:\s*([\d,]+)", r.stderr, re.M)}
                        reader = [n for pid, n in refs.items() if pid != first]
                        print(json.dumps({"probe": name, "scene": scene, "serving_refs": refs[first],
                                          "reader_refs": reader[0] if reader else None}), flush=True)
                    else:
                        out = json.loads(r.stdout)
                        print(json.dumps({"probe": name, "scene": scene, **out}), flush=True)
    finally:
        for t in (host, ns):
            t.stdin.close()
            t.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--loop", type=int, default=200)
    ap.add_argument("--listeners", type=int, default=20)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inner:
        inner(args)
        return
    argv = [sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:]
    sys.exit(subprocess.call(["unshare", "--pid", "--fork", "--mount-proc"] + argv))


if __name__ == "__main__":
    main()
