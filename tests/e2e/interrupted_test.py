"""The test command interrupted: ctest, sent SIGTERM part-way, leaves behind
no file with capabilities, no control group, no mount, namespace or process
of the runs it had started.

Two end-to-end test files run under a ctest of their own: the discovery
tests (PID and network namespaces, control groups in the host's hierarchies,
a mounted hierarchy, helpers with capabilities) and the service tests
(helpers with capabilities). Each run waits at a point of its own until it
is interrupted (harness: QUELLOR_E2E_HOLD): the discovery tests once they
hold a control group and installed helpers, the service tests once they hold
installed helpers. When both wait there, ctest gets SIGTERM; then nothing of
the two runs may remain.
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


@harness.requires_root
class InterruptedTest(unittest.TestCase):
    def test_sigterm_to_ctest(self):
        work = harness.TempDir("interrupted-")
        self.addCleanup(work.close)
        trace, held = os.path.join(work.path, "runs"), os.path.join(work.path, "held")
        open(trace, "w").close()
        open(held, "w").close()
        holds = {"discovery": "cgroup,capabilities", "service": "capabilities"}
        with open(os.path.join(work.path, "CTestTestfile.cmake"), "w") as f:
            for name, hold in holds.items():
                f.write('add_test(e2e_%s "/usr/bin/python3" "%s/%s_test.py" "-v")\n' % (name, HERE, name))
                f.write('set_tests_properties(e2e_%s PROPERTIES ENVIRONMENT "QUELLOR_E2E_HOLD=%s")\n' % (name, hold))
        env = {k: v for k, v in os.environ.items() if k != harness.OWNER_VAR}  # runs of their own
        env.update(QUELLOR_E2E_TRACE=trace, QUELLOR_E2E_HELD=held, QUELLOR_E2E_INSPECT="1", QUELLOR_E2E_CTEST="1")

        def release():  # the runs' leftovers are swept, whatever happened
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
        # Each run waits where it holds what it must clean up, until it is
        # interrupted; a run that ends first has failed to get there.
        harness.wait_until(lambda: len(traced(held)) == len(holds) or ctest.poll() is not None,
                           "the runs hold what they clean up", timeout=600)
        with open(os.path.join(work.path, "ctest.log")) as f:
            self.assertIsNone(ctest.poll(), "ctest ended before it could be interrupted:\n" + f.read())
        owners = traced(trace)
        self.assertEqual(sorted(owners), sorted(traced(held)))
        found = {o: (capability_files(o), registered([o])) for o in owners}
        self.assertEqual(sorted((bool(caps), bool(groups)) for caps, groups in found.values()),
                         [(True, False), (True, True)], found)

        os.kill(ctest.pid, signal.SIGTERM)
        self.assertEqual(harness.end(ctest), -signal.SIGTERM)
        harness.wait_until(lambda: not any(map(harness.owner_alive, owners)) and not harness.run_processes(set(owners)),
                           "the interrupted runs end", timeout=300)
        self.assertEqual(harness.leftovers(set(owners)), [], found)


def with_process(fn, *args):
    try:
        fn(*args)
    except OSError:
        pass


if __name__ == "__main__":
    harness.main()
