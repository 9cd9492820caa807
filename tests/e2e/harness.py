"""Shared fixture of the end-to-end tests.

The helper refuses root and insists on its file mode, so every test runs an
installed copy: mode 0500, owned by nobody, with the capabilities
cap_dac_read_search and cap_sys_ptrace, started as nobody through setpriv.
The build passes the binaries in QUELLOR_BIN and QUELLORCTL_BIN.
"""

import ipaddress
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
CAPS = "cap_dac_read_search,cap_sys_ptrace+ep"

# The usage text up to its "Current value" rows (the rows depend on the run).
USAGE_HEAD = """quellor is Harnwick's Process Helper.

  -config-file=""              Read configuration from this array of files
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
"""

# Log lines: "[quellor] yyyy/mm/dd hh:mm:ss [LEVEL] pid[N] message"
LOG_LINE = r"\[quellor\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[(?P<level>[A-Z]+)\] pid\[(?P<pid>\d+)\] (?P<msg>.*)"


def base_env(extra=None):
    """A small, fixed environment: nothing of the caller's leaks in, and the
    cloud credential chain can never reach the instance metadata service."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
           "AWS_EC2_METADATA_DISABLED": "true", "HOME": "/nonexistent"}
    if extra:
        env.update(extra)
    return env


def read_proc(path):
    """A file under /proc as text; "" when it cannot be read (the process is gone)."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def proc_status(pid):
    """The fields of /proc/PID/status, values stripped ({} once the process is gone)."""
    fields = {}
    for line in read_proc(f"/proc/{pid}/status").splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return fields


def ss_listening():
    """{pid: [(descriptor, bind string)]} of the listening TCP sockets, from
    one run of `ss -ltnpH`, bind strings written as the helper writes them
    (IPv4-mapped addresses as IPv4); a socket held by several processes
    counts for each."""
    out = {}
    r = subprocess.run(["ss", "-ltnpH"], stdout=subprocess.PIPE, check=True, text=True)
    for line in r.stdout.splitlines():
        host, port = line.split()[3].rsplit(":", 1)
        host = host.strip("[]")
        ip = ipaddress.ip_address("::" if host == "*" else host.split("%")[0])
        if ip.version == 6 and ip.ipv4_mapped:
            ip = ip.ipv4_mapped
        text = ("[%s]:%s" if ip.version == 6 else "%s:%s") % (ip.compressed, port)
        for pid, fd in re.findall(r"pid=(\d+),fd=(\d+)", line):
            out.setdefault(int(pid), []).append((fd, text))
    return out


def requires_root(cls):
    return unittest.skipUnless(os.geteuid() == 0, "end-to-end tests install with file capabilities: run as root")(cls)


class Installed:
    """A copy of a binary installed as in production, in a private directory."""

    def __init__(self, src, mode=0o500, caps=CAPS, owner="nobody", name=None):
        self.dir = tempfile.mkdtemp(prefix="quellor-e2e-")
        os.chmod(self.dir, 0o755)
        self.path = os.path.join(self.dir, name or os.path.basename(src))
        shutil.copyfile(src, self.path)
        shutil.chown(self.path, owner, "nogroup")
        os.chmod(self.path, mode)
        if caps:
            subprocess.run(["setcap", caps, self.path], check=True)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Result:
    def __init__(self, rc, stdout, stderr):
        self.rc, self.stdout, self.stderr = rc, stdout, stderr

    @property
    def lines(self):
        return self.stderr.decode(errors="replace").splitlines()

    def __repr__(self):
        return f"Result(rc={self.rc}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def run(path, args=(), stdin=b"", env=None, as_root=False, timeout=30, prefix=(), stdout=None):
    """Runs path with args. stdin is bytes (fed through a pipe), "null" (the
    null device), "tty" (a pseudo-terminal) or None (an empty pipe).
    stdout is a pipe, or the null device with stdout="null"."""
    cmd = list(prefix) + ([] if as_root else NOBODY) + [path] + list(args)
    close = []
    if stdin == "null":
        stdin_arg, data = subprocess.DEVNULL, None
    elif stdin == "tty":
        master, slave = pty.openpty()
        close += [master, slave]
        stdin_arg, data = slave, None
    else:
        stdin_arg, data = subprocess.PIPE, (stdin or b"")
    try:
        p = subprocess.run(cmd, input=data, stdin=stdin_arg if data is None else None,
                           stdout=subprocess.DEVNULL if stdout == "null" else subprocess.PIPE,
                           stderr=subprocess.PIPE, env=base_env(env), timeout=timeout)
    finally:
        for fd in close:
            os.close(fd)
    return Result(p.returncode, p.stdout or b"", p.stderr)


def helper_bin():
    return os.environ["QUELLOR_BIN"]


def ctl_bin():
    return os.environ.get("QUELLORCTL_BIN", "")


def enter_pid_namespace(script, marker):
    """Re-executes script, with our arguments, as process 1 of a private PID
    namespace with its own /proc, when run as root and the system allows it
    (otherwise returns, and the tests that need it skip). marker names the
    environment variable that tells the new process it is there."""
    if os.geteuid() != 0 or os.getpid() == 1 or os.environ.get(marker):
        return
    if subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        return
    os.environ[marker] = "1"
    # --kill-child: should unshare itself be ended, we get SIGTERM and clean up.
    os.execvp("unshare", ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGTERM",
                          sys.executable, script] + sys.argv[1:])


def run_tests(cleanup):
    """unittest.main() for a script that may be process 1, which gets no
    default action for SIGTERM, SIGINT and SIGHUP: they end the run, and
    cleanup() runs last whatever happens."""
    def interrupted(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, interrupted)
    try:
        unittest.main()
    finally:
        cleanup()
