"""End-to-end tests of `quellorctl check` against installed helpers: one
installed as in production, copies installed wrong, and the helper on a
kernel that lacks layers of its sandbox (simulated by old_kernel).

Run in a PID namespace of its own where it can be, so that process 1 is this
script (root, readable, listening) rather than the machine's own init."""

import json
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.abspath(__file__)
IN_PID_NAMESPACE = "QUELLOR_E2E_CHECK_PIDNS"
ALL_CHECKS = ["user", "helper", "owner", "mode", "capabilities", "start", "sandbox", "other users", "route",
              "containers"]


def findings(result):
    """[(status, check, text)] of check's lines."""
    out = []
    for line in result.stdout.decode().splitlines():
        status, _, rest = line.partition(" ")
        check, _, text = rest.strip().partition(": ")
        out.append((status, check, text))
    return out


@harness.requires_root
class CheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not harness.ctl_bin():
            raise unittest.SkipTest("QUELLORCTL_BIN not set")
        cls.ctl = harness.Installed(harness.ctl_bin(), mode=0o555, caps=None, owner="root")
        cls.helper = harness.Installed(harness.helper_bin())
        # A process of another user (root) that listens: this one.
        cls.listener = socket.socket()
        cls.listener.bind(("127.0.0.1", 0))
        cls.listener.listen()

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        cls.helper.close()
        cls.ctl.close()

    def check(self, helper, *args, prefix=()):
        return harness.run(self.ctl.path, ["--helper", helper] + list(args) + ["check"], prefix=prefix)

    def test_installed_helper_is_all_ok(self):
        if os.getpid() != 1:
            self.skipTest("needs a PID namespace of its own, whose process 1 may be read")
        r = self.check(self.helper.path)
        self.assertEqual(r.rc, 0, r)
        lines = findings(r)
        self.assertEqual([c for _, c, _ in lines], ALL_CHECKS, r)
        self.assertEqual({s for s, _, _ in lines}, {"ok"}, r)
        found = {c: text for _, c, text in lines}
        self.assertEqual(found["capabilities"], "cap_dac_read_search,cap_sys_ptrace=ep")
        self.assertRegex(found["other users"], r"^read process 1 \(python3\) of root \(uid 0\): listens on .*127\.0\.0\.1:%d"
                         % self.listener.getsockname()[1])
        self.assertRegex(found["route"], r"^the host's listening sockets through socket diagnostics; namespace support on$")

        r = self.check(self.helper.path, "--json")
        self.assertEqual(r.rc, 0, r)
        doc = json.loads(r.stdout)
        self.assertEqual((doc["ok"], doc["helper"]), (True, self.helper.path))
        self.assertEqual([(c["check"], c["ok"]) for c in doc["checks"]], [(c, True) for c in ALL_CHECKS])

    def test_helpers_installed_wrong(self):
        cases = [
            ("without capabilities", dict(caps=None), {"capabilities", "sandbox", "other users", "containers"}),
            ("mode 0555", dict(mode=0o555), {"mode", "start"}),
            ("owned by root", dict(owner="root"), {"owner", "start"}),
        ]
        for what, install, problems in cases:
            with self.subTest(what), harness.Installed(harness.helper_bin(), **install) as copy:
                r = self.check(copy.path)
                self.assertEqual(r.rc, 1, r)
                lines = findings(r)
                self.assertEqual({c for s, c, _ in lines if s == "problem"}, problems, r)
                self.assertEqual({s for s, _, _ in lines}, {"ok", "problem"}, r)
                for status, check, text in lines:
                    if status == "problem":
                        self.assertIn("; fix: ", text, check)
                doc = json.loads(self.check(copy.path, "--json").stdout)
                self.assertFalse(doc["ok"])
                self.assertEqual({c["check"] for c in doc["checks"] if not c["ok"]}, problems)

    def test_kernel_without_layers(self):
        old_kernel = os.environ.get("OLD_KERNEL_BIN")
        if not old_kernel:
            self.skipTest("OLD_KERNEL_BIN not set")
        layers = ["ambient", "thread sync"]
        prefix = [old_kernel, ",".join(layers)]
        warning = "Serving without sandbox layers this kernel lacks: ambient capability set, " \
                  "system-call filter thread sync"
        # The helper serves, and says what it lacks in one line.
        r = harness.run(self.ctl.path, ["--helper", self.helper.path, "version"], prefix=prefix)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(len(r.lines), 1, r)
        line = re.fullmatch(harness.LOG_LINE, r.lines[0])
        self.assertTrue(line, r)
        self.assertEqual((line.group("level"), line.group("msg")), ("WARN", warning))

        r = self.check(self.helper.path, prefix=prefix)
        self.assertEqual(r.rc, 1, r)
        found = {c: (s, text) for s, c, text in findings(r)}
        self.assertEqual(found["start"][0], "ok", r)
        self.assertEqual(found["sandbox"][0], "problem", r)
        self.assertTrue(found["sandbox"][1].startswith(
            "the kernel lacks: ambient capability set, system-call filter thread sync; fix: "), r)
        self.assertEqual(found["capabilities"][0], "ok", r)

        # A layer the kernel has that fails stops the start, and says which.
        r = harness.run(self.ctl.path, ["--helper", self.helper.path, "version"],
                        prefix=[old_kernel, "no_new_privs fails"])
        self.assertEqual(r.rc, 1, r)
        self.assertRegex(r.stderr.decode(), r"\[FATAL\] pid\[\d+\] Could not enter the serving sandbox: no_new_privs: "
                                            r"prctl PR_SET_NO_NEW_PRIVS: Operation not permitted\n")


def main():
    harness.enter_pid_namespace(HERE, IN_PID_NAMESPACE)
    harness.run_tests(lambda: None)


if __name__ == "__main__":
    sys.exit(main())
