#!/usr/bin/python3
"""Start-up of the helper to its first answered version request, side by side
with a floor: a trivial dynamic C++ program that reads standard input to the
end (startup_floor).

Both are installed as in production (mode 0500, owned by nobody, the helper's
file capabilities) and started as nobody through setpriv, in alternating
order, round after round. For each it measures, from the start of the process:
- the helper: the time until the whole first answer (descriptor and value
  messages) has arrived on its standard output;
- the floor: the time until it has read the same request and ended;
and its peak resident set (VmHWM) and mapped shared objects: the helper's
while it serves after that answer, the floor's while it waits for input.

It runs as process 1 of a private PID namespace with its own /proc, as
the other scene benchmarks do: there process 1 can be examined as on a real
host, so the helper starts as it does there (with namespace support on),
not as it would on a machine whose process 1 it cannot look at.

With --parameter-store the helper also reads a parameter-store prefix from
the loopback fake of tests/e2e/fake_ssm.py, so that the figures show what the
parameter-store client adds. With --baseline an earlier build of the helper
runs in the same rounds, in every variant, for before-and-after figures.
With --portable the portable (fully static) build of the same tree runs in
the same rounds too, and its figures are also given as ratios to the
helper's of the same round; the sizes of both executables, as built and
stripped, are printed first.

  sudo /usr/bin/python3 bench/startup_bench.py --helper build/agents/quellor/quellor \\
      --floor build/bench/startup_floor --rounds 40 [--parameter-store] \\
      [--portable build-portable/agents/quellor/quellor]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import fake_ssm  # noqa: E402
import harness  # noqa: E402

MARK = "QUELLOR_STARTUP_BENCH_PIDNS"

# The name under which the helper registers its version request record.
VERSION_ARGS_NAME = "agents/quellor/types.GetVersionArgs"


def uint(n):
    """An unsigned integer of the value stream: one byte below 128, else the
    negated byte count followed by the big-endian bytes."""
    if n < 128:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([256 - len(body)]) + body


def version_request(name=VERSION_ARGS_NAME):
    """The first version request of a stream, with the peer's type id 65."""
    n = name.encode()
    descriptor = bytes.fromhex("03 01 01 0E") + b"GetVersionArgs" + bytes.fromhex("01 FF 82 00 00 00")
    first = bytes.fromhex("10 00") + uint(len(n)) + n + bytes.fromhex("FF 81") + descriptor
    second = bytes.fromhex("FF 82 01 00")
    return uint(len(first)) + first + uint(len(second)) + second


def wait_for_end(fd, deadline):
    """Reads fd until its end: the process's standard output closes when it
    exits. (Popen.wait with a time-out polls with growing pauses, which
    would add milliseconds to the figures.)"""
    harness.read_to_end(fd, deadline, time.perf_counter)


def process_figures(pid):
    """Peak and current resident set in KiB, of the process and its children
    together (the helper's process reader), the current resident set of the
    process alone, and the number of shared objects mapped."""
    hwm = rss = own = 0
    for p in [pid] + harness.children(pid):
        with open(f"/proc/{p}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm += int(line.split()[1])
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
                    if p == pid:
                        own = int(line.split()[1])
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            path = line.split()[-1] if len(line.split()) >= 6 else ""
            if ".so" in path:
                libs.add(path)
    return (hwm, rss, own), len(libs)


def run_one(path, args, env, request, answers, timeout=30):
    """Starts path as nobody and writes request. With answers > 0, waits for
    that many messages and takes the figures while the process serves; with
    0 (the floor), closes its input and waits for its end. Returns (seconds
    to the answer, (peak KiB, current KiB), libraries, seconds to the end once
    its input is closed), figures None for the floor, whose two times are the
    same."""
    cmd = harness.NOBODY + [path] + list(args)
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=harness.base_env(env))
    try:
        p.stdin.write(request)
        p.stdin.flush()
        if answers:
            deadline = start + timeout
            for _ in range(answers):
                harness.read_message(p.stdout.fileno(), deadline, time.perf_counter)
            took = time.perf_counter() - start
            hwm, libs = process_figures(p.pid)
            paused = time.perf_counter() - start - took  # reading the figures
            p.stdin.close()
            wait_for_end(p.stdout.fileno(), deadline + paused)
            to_end = time.perf_counter() - start - paused
            p.wait(timeout)
        else:
            p.stdin.close()
            wait_for_end(p.stdout.fileno(), start + timeout)
            took = to_end = time.perf_counter() - start
            p.wait(timeout)
            hwm, libs = None, None  # taken apart, see floor_figures
        return took, hwm, libs, to_end
    except (TimeoutError, EOFError, OSError) as e:
        p.kill()
        p.wait()
        err = p.stderr.read().decode(errors="replace").strip()
        raise SystemExit(f"{os.path.basename(path)}: {e}; exit status {p.returncode}; stderr: {err[-500:]}")
    finally:
        for f in (p.stdin, p.stdout, p.stderr):
            try:
                f.close()
            except OSError:
                pass


def floor_figures(path):
    """The floor's peak resident set and shared objects while it waits for
    input (untimed: its maximum resident set at the end would count the
    forking parent's pages from before the exec)."""
    p = subprocess.Popen(harness.NOBODY + [path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         env=harness.base_env())
    try:
        for _ in range(2000):
            try:
                if os.readlink(f"/proc/{p.pid}/exe") == path:
                    break
            except OSError:
                pass
            time.sleep(0.001)
        time.sleep(0.05)  # past the dynamic loader
        return process_figures(p.pid)
    finally:
        p.stdin.close()
        p.wait()


def summarize(name, samples, floor_medians=None):
    times = [s[0] * 1000 for s in samples]
    med = statistics.median(times)
    line = f"{name:<30} min {min(times):7.2f} ms  median {med:7.2f} ms  max {max(times):7.2f} ms"
    mem = [s[1] for s in samples if s[1] is not None]
    line += f"  peak RSS {statistics.median(m[0] for m in mem) / 1024:5.2f} MiB"
    line += f"  RSS {statistics.median(m[1] for m in mem) / 1024:5.2f} MiB"
    if len(mem[0]) > 2:
        own = statistics.median(m[2] for m in mem)
        line += f" (serving {own / 1024:4.2f} + reader {(statistics.median(m[1] for m in mem) - own) / 1024:4.2f})"
    libs = [s[2] for s in samples if s[2] is not None]
    line += f"  libs {max(libs) if libs else '-':>3}"
    if floor_medians:
        ratios = [a[0] / b[0] for a, b in zip(samples, floor_medians)]
        line += f"  ratio {statistics.median(ratios):5.2f}x (median of rounds)"
        ends = [a[3] / b[3] for a, b in zip(samples, floor_medians)]
        line += (f"\n{'':<30} to its end once input closes: median {statistics.median(s[3] for s in samples) * 1000:7.2f} ms"
                 f"  ratio {statistics.median(ends):5.2f}x")
    print(line)
    return med


def sizes(path):
    """The executable's size as built and stripped, in bytes."""
    with tempfile.TemporaryDirectory() as d:
        stripped = os.path.join(d, "stripped")
        subprocess.run(["strip", "-o", stripped, path], check=True)
        return os.path.getsize(path), os.path.getsize(stripped)


def compare(name, samples, base_samples):
    """Per-round ratios of one helper's times to another's."""
    took = statistics.median(a[0] / b[0] for a, b in zip(samples, base_samples))
    ends = statistics.median(a[3] / b[3] for a, b in zip(samples, base_samples))
    print(f"{name:<30} to the answer {took:5.2f}x, to its end {ends:5.2f}x (median of rounds)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--helper", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--parameter-store", action="store_true",
                    help="also run the helper with a parameter-store prefix served by the loopback fake")
    ap.add_argument("--baseline", help="an earlier build of the helper, run side by side")
    ap.add_argument("--baseline-name", default="baseline", help="what the baseline's rows are called")
    ap.add_argument("--portable", help="the portable (fully static) build of the helper, run side by side")
    ap.add_argument("--name", default=VERSION_ARGS_NAME, help="registered name of the version request record")
    opts = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: the programs are installed with file capabilities")
    harness.enter_pid_namespace(os.path.abspath(__file__), MARK)
    if os.getpid() != 1:
        raise SystemExit("startup_bench: cannot make a private PID namespace")

    request = version_request(opts.name)
    others = tuple(p for p in (opts.baseline, opts.portable) if p)
    for path in (opts.helper, opts.floor) + others:
        if not os.path.isfile(path):
            raise SystemExit(f"{path}: no such file (build it first)")
    installed = []
    fake = None
    try:
        helper = harness.Installed(opts.helper, name="quellor")
        installed.append(helper)
        floor = harness.Installed(opts.floor, name="startup_floor")
        installed.append(floor)
        helpers = [("helper", helper.path)]
        if opts.baseline:
            baseline = harness.Installed(opts.baseline, name="quellor")
            installed.append(baseline)
            helpers.append((opts.baseline_name, baseline.path))
        if opts.portable:
            portable = harness.Installed(opts.portable, name="quellor")
            installed.append(portable)
            helpers.append(("portable", portable.path))
            for name, path in (("helper", opts.helper), ("portable", opts.portable)):
                built, stripped = sizes(path)
                print(f"{name:<30} executable {built:>12,} bytes, stripped {stripped:>12,} bytes")
        variants = [("floor (reads stdin to EOF)", floor.path, [], {}, 0)]
        variants += [(name, path, [], {}, 2) for name, path in helpers]
        if opts.parameter_store:
            fake = fake_ssm.Fake().start()
            fake.set(params={f"/bench/unused{i}": "x" for i in range(20)})
            env = {"AWS_REGION": "us-east-1", "AWS_ENDPOINT_URL_SSM": fake.url,
                   "AWS_ACCESS_KEY_ID": "AKIDFAKEEXAMPLE",
                   "AWS_SECRET_ACCESS_KEY": fake.keys["AKIDFAKEEXAMPLE"][0]}
            variants += [(name + " + parameter store", path, ["-parameter-store-prefix=/bench"], env, 2)
                         for name, path in helpers]
        samples = {v[0]: [] for v in variants}
        for r in range(opts.warmup + opts.rounds):
            order = variants if r % 2 == 0 else list(reversed(variants))
            for name, path, args, env, answers in order:
                result = run_one(path, args, env, request, answers)
                if r >= opts.warmup:
                    samples[name].append(result)
        print(f"{opts.rounds} rounds after {opts.warmup} warm-up rounds, alternating order")
        floor_samples = samples[variants[0][0]]
        floor_samples[0] = floor_samples[0][:1] + floor_figures(floor.path) + floor_samples[0][3:]
        summarize(variants[0][0], floor_samples)
        for v in variants[1:]:
            summarize(v[0], samples[v[0]], floor_samples)
        if opts.portable:
            print("portable against the helper, in the same rounds:")
            for suffix in ("", " + parameter store"):
                if "helper" + suffix in samples:
                    compare("portable" + suffix, samples["portable" + suffix], samples["helper" + suffix])
    finally:
        if fake:
            fake.stop()
        for i in installed:
            i.close()


if __name__ == "__main__":
    main()
