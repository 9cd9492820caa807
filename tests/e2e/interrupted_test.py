"""The test command interrupted: ctest, sent SIGTERM part-way, leaves behind
no file with capabilities, no control group, no mount, namespace or process
of the runs it had started.

Two end-to-end test files run under a ctest of their own: the discovery
tests (PID and network namespaces, control groups in the host's hierarchies,
a mounted hierarchy, helpers with capabilities) and the service tests
(helpers with capabilities). Once the discovery tests hold a control group
(their main process is stopped meanwhile, so that it cannot remove the group
first) and both runs hold installed helpers, ctest gets SIGTERM; then nothing
of the two runs may remain.
"""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def traced(path):
    try:
        with open(path) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def registered(owners):
    """(owner, path) of the control groups the registry lists for owners,
    read without its lock (it is replaced whole)."""
    try:
        with open(os.path.join(harness.STATE_DIR, "cgroups")) as f:
            entries = [line.split(" ", 2) for line in f.read().splitlines()]
    except FileNotFoundError:
        return []
    roots = harness._hierarchy_roots()
    return [(e[0], os.path.join(roots[e[1]], e[2])) for e in entries
            if len(e) == 3 and e[0] in owners and e[1] in roots]


def capability_files(owner):
    found = []
    for root, _, files in os.walk(harness.RUN_PREFIX + owner):
        found += [os.path.join(root, f) for f in files if harness._has_capabilities(os.path.join(root, f))]
    return found


def main_process(owner):
    """The test process that runs for owner: the owner itself, or, when
    the owner is the unshare that made a PID namespace, its child."""
    pid = int(owner.split("-")[0])
    children = harness.read_proc("/proc/%d/task/%d/children" % (pid, pid)).split()
    return int(children[0]) if harness.read_proc("/proc/%d/comm" % pid).strip() == "unshare" and children else pid


@harness.requires_root
class InterruptedTest(unittest.TestCase):
    def test_sigterm_to_ctest(self):
        work = harness.TempDir("interrupted-")
        self.addCleanup(work.close)
        trace = os.path.join(work.path, "runs")
        open(trace, "w").close()
        with open(os.path.join(work.path, "CTestTestfile.cmake"), "w") as f:
            for name in ("discovery", "service"):
                f.write('add_test(e2e_%s "/usr/bin/python3" "%s/%s_test.py" "-v")\n' % (name, HERE, name))
        env = {k: v for k, v in os.environ.items() if k != harness.OWNER_VAR}  # runs of their own
        env.update(QUELLOR_E2E_TRACE=trace, QUELLOR_E2E_INSPECT="1", QUELLOR_E2E_CTEST="1")
        stopped = []

        def release():  # the runs' leftovers are swept, whatever happened
            for pid in stopped:
                with_process(os.kill, pid, signal.SIGCONT)
            for owner in traced(trace):
                with_process(os.unlink, os.path.join(harness.STATE_DIR, "inspect", owner))
            harness.sweep()
        self.addCleanup(release)
        harness.CLEANUP.add(release)

        with open(os.path.join(work.path, "ctest.log"), "w") as log:
            # Run in the tree rather than given --test-dir: ctest before 3.20
            # (Debian 11) has no such option.
            ctest = harness.start(["ctest", "-j2"], cwd=work.path, stdout=log, stderr=subprocess.STDOUT,
                                  env=env)

        def under_way():
            owners = traced(trace)
            if len(owners) < 2 or not all(capability_files(o) for o in owners):
                return False
            for owner, path in registered(owners):
                pid = main_process(owner)
                os.kill(pid, signal.SIGSTOP)
                if os.path.isdir(path):
                    stopped.append(pid)
                    return True
                os.kill(pid, signal.SIGCONT)  # removed meanwhile: the next one
            return False
        harness.wait_until(lambda: under_way() or ctest.poll() is not None, "the runs hold what they clean up",
                           timeout=600)
        self.assertIsNone(ctest.poll(), "ctest ended before it could be interrupted")
        owners = traced(trace)
        held = {"capabilities": [f for o in owners for f in capability_files(o)], "groups": registered(owners)}
        self.assertTrue(held["capabilities"] and held["groups"], held)

        os.kill(ctest.pid, signal.SIGTERM)
        self.assertEqual(harness.end(ctest), -signal.SIGTERM)
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)  # it takes its SIGTERM now
        harness.wait_until(lambda: not any(map(harness.owner_alive, owners)) and not harness.run_processes(set(owners)),
                           "the interrupted runs end", timeout=300)
        self.assertEqual(harness.leftovers(set(owners)), [], held)


def with_process(fn, *args):
    try:
        fn(*args)
    except OSError:
        pass


if __name__ == "__main__":
    harness.main()
