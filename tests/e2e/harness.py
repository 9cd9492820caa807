"""Shared fixture of the end-to-end tests.

The helper refuses root and insists on its file mode, so every test runs an
installed copy: mode 0500, owned by nobody, with the capabilities
cap_dac_read_search and cap_sys_ptrace, started as nobody through setpriv.
The build passes the binaries in QUELLOR_BIN and QUELLORCTL_BIN.

A copy with capabilities lets whoever runs it read every file of the
machine, so nothing a test makes may outlive it:
- A run is owned by the process that started it (its pid and start time,
  OWNER). Its files live in /tmp/quellor-e2e.OWNER, a directory that only
  root and the processes the tests start (with the group RUN_GID, which no
  user has) can traverse; control groups are listed in a registry under
  /run/quellor-e2e. Everything is removed when the test ends, fails or is
  interrupted (SIGTERM, SIGINT, SIGHUP; under the test command also when
  ctest itself ends), capabilities first.
- What a run whose owner has died left behind (it was killed with SIGKILL,
  say) is swept away by the next run. Other runs on the machine, from other
  build trees, go on at the same time: a sweep takes only what belongs to a
  dead owner, never a live run's.
`python3 harness.py --leftovers` lists what dead runs left; `--sweep` removes it.
"""

import atexit
import contextlib
import ctypes
import fcntl
import grp
import ipaddress
import os
import platform
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest


def _unnamed_gid():
    """A group id that names no group: processes started with it may enter
    a run's directory, nobody else (but root) may."""
    for gid in range(61900, 61000, -1):
        try:
            grp.getgrgid(gid)
        except KeyError:
            return gid
    raise RuntimeError("no free group id for the test runs")


RUN_GID = _unnamed_gid()
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=%d" % RUN_GID, "--"]
CAPS = "cap_dac_read_search,cap_sys_ptrace+ep"

# A Python program to run as process 1 of a private PID namespace: listens on
# 127.0.0.1, runs the command it is given and prints one line of JSON (its
# port, the command's status, output and error output), so that a listing run
# by the command sees only this process and the command's own.
LISTEN_AND_RUN = r"""
import json, socket, subprocess, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
r = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
print(json.dumps({"port": s.getsockname()[1], "rc": r.returncode, "out": r.stdout.decode(),
                  "err": r.stderr.decode()}))
"""
# fcntl names it from Python 3.10 on; Debian 11 has 3.9.
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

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


# ---- the run and its owner ----------------------------------------------------

def start_time(pid):
    """The start time of process pid (clock ticks since boot, as text), None
    when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except (OSError, ValueError):
        return None
    return stat[stat.rindex(")") + 2:].split()[19]


OWNER_VAR = "QUELLOR_E2E_OWNER"
# Processes that a test starts inherit the owner of its run.
_TOP = OWNER_VAR not in os.environ
if _TOP:
    os.environ[OWNER_VAR] = "%d-%s" % (os.getpid(), start_time(os.getpid()))
OWNER = os.environ[OWNER_VAR]
RUN_PREFIX = "/tmp/quellor-e2e."
RUN_DIR = RUN_PREFIX + OWNER
STATE_DIR = "/run/quellor-e2e"
# Set by the CMake registration: run by the test command.
UNDER_CTEST = os.environ.get("QUELLOR_E2E_CTEST") == "1"


def owner_alive(owner):
    """Whether the process that owns a run still runs (seen from the host's
    PID namespace)."""
    m = re.fullmatch(r"(\d+)-(\d+)", owner)
    return bool(m) and start_time(int(m.group(1))) == m.group(2)


class Cleanup:
    """Undo actions, run last-in first-out by run_all (once each), also at
    exit; only by the process that registered them, never by a forked copy."""

    def __init__(self):
        self.actions = []
        self.pid = os.getpid()

    def add(self, fn):
        self.actions.append(fn)
        return fn

    def discard(self, fn):
        if fn in self.actions:
            self.actions.remove(fn)

    def run_all(self):
        if os.getpid() != self.pid:
            return
        while self.actions:
            fn = self.actions.pop()
            try:
                fn()
            except Exception as e:  # keep undoing the rest
                print("cleanup: %s: %r" % (getattr(fn, "__qualname__", fn), e), file=sys.stderr)


CLEANUP = Cleanup()
atexit.register(CLEANUP.run_all)


def _drop_capabilities(path):
    try:
        os.removexattr(path, "security.capability", follow_symlinks=False)
    except OSError:
        pass


def _device(path):
    try:
        return os.lstat(path).st_dev
    except OSError:
        return None


def remove_tree(path):
    """Removes a directory made by a run: file capabilities first, then the
    files; never beyond a mount point (a control-group hierarchy mounted in
    it stays untouched)."""
    dev = _device(path)
    if dev is None:
        return
    dirs_found, files_found = [path], []
    for root, dirs, files in os.walk(path):
        dirs[:] = [d for d in dirs if _device(os.path.join(root, d)) == dev or os.path.islink(os.path.join(root, d))]
        for name in dirs:
            full = os.path.join(root, name)
            (files_found if os.path.islink(full) else dirs_found).append(full)
        files_found += [os.path.join(root, name) for name in files]
    for name in files_found:
        _drop_capabilities(name)
    for name in files_found:
        with contextlib.suppress(OSError):
            os.unlink(name)
    for name in reversed(dirs_found):
        with contextlib.suppress(OSError):
            os.rmdir(name)


def run_dir():
    """This run's directory, made on first use: root's, group RUN_GID, mode
    0710."""
    try:
        os.mkdir(RUN_DIR, 0o700)
    except FileExistsError:
        return RUN_DIR  # made by this run's owner (we are in its PID namespace)
    CLEANUP.add(lambda: remove_tree(RUN_DIR))  # runs last: everything else is in it
    os.chown(RUN_DIR, 0, RUN_GID)
    os.chmod(RUN_DIR, 0o710)
    _trace()
    return RUN_DIR


class TempDir:
    """A directory of this run (mode 0755 inside the run's directory),
    removed by close() or when the run ends."""

    def __init__(self, prefix="tmp-"):
        self.path = tempfile.mkdtemp(prefix=prefix, dir=run_dir())
        self._undo = CLEANUP.add(self.close)
        os.chmod(self.path, 0o755)

    def close(self):
        CLEANUP.discard(self._undo)
        remove_tree(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Installed:
    """A copy of a binary installed as in production, in a directory of this
    run; close() takes its capabilities away and removes it."""

    def __init__(self, src, mode=0o500, caps=CAPS, owner="nobody", name=None):
        self._tmp = TempDir("installed-")
        self.dir = self._tmp.path
        self.path = os.path.join(self.dir, name or os.path.basename(src))
        shutil.copyfile(src, self.path)
        shutil.chown(self.path, owner, "nogroup")
        os.chmod(self.path, mode)
        self._holds = bool(caps)
        if caps:
            subprocess.run(["setcap", caps, self.path], check=True, timeout=60)
            _hold_point("capabilities", +1)

    def close(self):
        if self._holds:
            self._holds = False
            _hold_point("capabilities", -1)
        self._tmp.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- control groups ---------------------------------------------------------
#
# The registry (STATE_DIR/cgroups, changed only under STATE_DIR/lock) lists
# every control group a run made: "OWNER KIND PATH", KIND "devices" or
# "cgroup2", PATH relative to the hierarchy's root. A group that could not
# be removed because another run's groups were still in it (a shared parent
# such as /docker) is listed with the owner "-": the last run out removes it.
# Groups that existed before a run are never listed, so never removed.

@contextlib.contextmanager
def _registry():
    os.makedirs(STATE_DIR, mode=0o700, exist_ok=True)
    lock = os.open(os.path.join(STATE_DIR, "lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        path = os.path.join(STATE_DIR, "cgroups")
        try:
            with open(path) as f:
                entries = [line.split(" ", 2) for line in f.read().splitlines() if line.count(" ") >= 2]
        except FileNotFoundError:
            entries = []
        yield entries
        with open(path + ".new", "w") as f:
            f.write("".join(" ".join(e) + "\n" for e in entries))
        os.rename(path + ".new", path)
    finally:
        os.close(lock)


def _hierarchy_kind(root):
    if os.path.exists(os.path.join(root, "cgroup.controllers")):
        return "cgroup2"
    if os.path.exists(os.path.join(root, "devices.list")):
        return "devices"
    raise ValueError("not the root of a devices or unified control-group hierarchy: " + root)


def _hierarchy_roots():
    """{kind: mount point} of the hierarchies mounted whole in this mount
    namespace."""
    roots = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            if fields[3] != "/":
                continue
            fstype, options = fields[sep + 1], fields[sep + 3].split(",")
            if fstype == "cgroup2":
                roots.setdefault("cgroup2", fields[4])
            elif fstype == "cgroup" and "devices" in options:
                roots.setdefault("devices", fields[4])
    return roots


def _rmdir_cgroup(path, wait):
    """Removes an empty control group: True when it is gone. With wait, a
    group whose last processes are still leaving is tried again for a
    while; one that holds groups of its own is not waited for."""
    deadline = time.monotonic() + (10 if wait else 0)
    while True:
        try:
            os.rmdir(path)
            return True
        except FileNotFoundError:
            return True
        except OSError:
            has_children = any(e.is_dir(follow_symlinks=False) for e in os.scandir(path))
            if has_children or time.monotonic() > deadline:
                return False
            time.sleep(0.05)


def _remove_listed(entries, roots, owners):
    """Removes, deepest first, the listed groups of the given owners and the
    shared ones ("-") that have become empty; drops them from the list."""
    keep = []
    for entry in sorted(entries, key=lambda e: -e[2].count("/")):
        owner, kind, rel = entry
        root = roots.get(kind)
        if root is None or (owner not in owners and owner != "-"):
            keep.append(entry)
        elif not _rmdir_cgroup(os.path.join(root, rel), wait=False):
            keep.append(["-", kind, rel])
    entries[:] = keep


class Cgroup:
    """A control group made for a test under the hierarchy mounted at root
    (with the parents it had to make), listed in the registry until it is
    removed. Its processes must be gone before remove()."""

    def __init__(self, root, rel):
        self.root, self.kind = root, _hierarchy_kind(root)
        self.made = []
        self._undo = CLEANUP.add(self.remove)
        run_dir()  # the run is traced before it makes anything
        with _registry() as entries:
            path = ""
            for part in rel.split("/"):
                path = os.path.join(path, part)
                try:
                    os.mkdir(os.path.join(root, path))
                except FileExistsError:
                    continue
                self.made.append(path)
                entries.append([OWNER, self.kind, path])
        self.path = os.path.join(root, rel)
        self._holds = bool(self.made)
        if self._holds:
            _hold_point("cgroup", +1)

    def add(self, pid):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write("%d\n" % pid)

    def remove(self):
        CLEANUP.discard(self._undo)
        if getattr(self, "_holds", False):
            self._holds = False
            _hold_point("cgroup", -1)
        if not self.made:
            return
        with _registry() as entries:
            for rel in reversed(self.made):
                gone = _rmdir_cgroup(os.path.join(self.root, rel), wait=True)
                for e in entries:
                    if e == [OWNER, self.kind, rel]:
                        e[0] = "-" if not gone else "gone"
            entries[:] = [e for e in entries if e[0] != "gone"]
            _remove_listed(entries, {self.kind: self.root}, set())
        self.made = []


# ---- other changes to the machine -------------------------------------------
#
# A test that changes the machine beyond files and control groups (the
# package test installs a package and adds users) lists a marker of its own
# KIND in the same registry; a later run of that test, when it finds the
# marker of a dead owner, undoes what that run may have left.

def list_marker(kind, name):
    with _registry() as entries:
        entries.append([OWNER, kind, name])


def unlist_marker(kind, name, owner=None):
    with _registry() as entries:
        entries[:] = [e for e in entries if e != [owner or OWNER, kind, name]]


def dead_markers(kind):
    """(owner, name) of the markers of this kind whose owners have died."""
    with _registry() as entries:
        return [(e[0], e[2]) for e in entries if e[1] == kind and e[0] != "-" and not owner_alive(e[0])]


# ---- what dead runs left ----------------------------------------------------

def _dead(owner, owners):
    return (owner in owners) if owners is not None else not owner_alive(owner)


def _inspected():
    """Owners whose leftovers a test is looking at: not to be swept."""
    with contextlib.suppress(FileNotFoundError):
        return set(os.listdir(os.path.join(STATE_DIR, "inspect")))
    return set()


def _run_dirs():
    for name in sorted(os.listdir("/tmp")):
        path = os.path.join("/tmp", name)
        if path.startswith(RUN_PREFIX) and os.path.isdir(path) and not os.path.islink(path):
            yield path[len(RUN_PREFIX):], path


def leftovers(owners=None):
    """What runs left behind: with owners (a set), what belongs to them;
    else what belongs to any run whose owner is dead. A list of texts."""
    found = []
    for owner, path in _run_dirs():
        if _dead(owner, owners):
            caps = [os.path.join(r, f) for r, _, fs in os.walk(path) for f in fs
                    if _has_capabilities(os.path.join(r, f))]
            found.append("directory %s%s" % (path, " with capabilities on %s" % caps if caps else ""))
    if os.path.exists(os.path.join(STATE_DIR, "cgroups")):
        roots = _hierarchy_roots()
        with _registry() as entries:
            for owner, kind, rel in entries:
                exists = kind in roots and os.path.isdir(os.path.join(roots[kind], rel))
                if owner == "-" and exists:
                    if not any(e.is_dir() for e in os.scandir(os.path.join(roots[kind], rel))):
                        found.append("control group %s:/%s (shared, empty)" % (kind, rel))
                elif owner != "-" and _dead(owner, owners):
                    what = "control group %s:/" % kind if kind in ("devices", "cgroup2") else kind + " "
                    found.append("%s%s of run %s" % (what, rel, owner))
    for pid, owner in run_processes(owners):
        found.append("process %d (%s) of run %s" % (pid, read_proc("/proc/%d/comm" % pid).strip(), owner))
    for owner in sorted(owners or ()):
        if owner_alive(owner):
            found.append("process %s, the owner of run %s, still runs" % (owner.split("-")[0], owner))
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4]
            if point.startswith(RUN_PREFIX) and _dead(point[len(RUN_PREFIX):].split("/")[0], owners):
                found.append("mount " + point)
    return found


def run_processes(owners=None):
    """(pid, owner) of the processes that runs started (they carry their
    run's owner in their environment; the owner itself does not): of the
    given owners, else of owners that have died. This process is never one
    of them."""
    found = []
    key = OWNER_VAR.encode() + b"="
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        for entry in env:
            if entry.startswith(key):
                owner = entry[len(key):].decode(errors="replace")
                if _dead(owner, owners):
                    found.append((int(name), owner))
    return found


def _has_capabilities(path):
    try:
        return bool(os.getxattr(path, "security.capability", follow_symlinks=False))
    except OSError:
        return False


def sweep():
    """Removes what runs whose owners are dead left behind (not what a test
    is inspecting)."""
    inspected = _inspected()
    for owner, path in _run_dirs():
        if owner not in inspected and not owner_alive(owner):
            remove_tree(path)
    if os.path.exists(os.path.join(STATE_DIR, "cgroups")):
        with _registry() as entries:
            dead = {e[0] for e in entries if e[0] != "-" and e[0] not in inspected and not owner_alive(e[0])}
            _remove_listed(entries, _hierarchy_roots(), dead)


def _trace():
    """Appends this run's owner to the file QUELLOR_E2E_TRACE names, if any:
    a test that interrupts runs learns whose leftovers to look for."""
    trace = os.environ.get("QUELLOR_E2E_TRACE")
    if trace:
        with open(trace, "a") as f:
            f.write(OWNER + "\n")
    if os.environ.get("QUELLOR_E2E_INSPECT"):
        os.makedirs(os.path.join(STATE_DIR, "inspect"), mode=0o700, exist_ok=True)
        open(os.path.join(STATE_DIR, "inspect", OWNER), "w").close()


# ---- a run held for a test that interrupts it ---------------------------------
#
# QUELLOR_E2E_HOLD names what a run is to hold at once ("capabilities": an
# installed copy with file capabilities, "cgroup": a control group it made;
# comma-separated). The first time the run holds all of them, it appends its
# owner to the file QUELLOR_E2E_HELD names and waits there until a signal
# ends it: a test that interrupts runs then finds them holding what they
# must clean up, every time, however fast or slow the machine.

_HOLD_SECONDS = 600  # a guard against a test that never interrupts
_holding = {}
_held = False


def _hold_point(what, change):
    global _held
    _holding[what] = _holding.get(what, 0) + change
    wanted = os.environ.get("QUELLOR_E2E_HOLD")
    if change < 0 or _held or not wanted or os.getpid() != CLEANUP.pid:
        return
    if any(_holding.get(w, 0) <= 0 for w in wanted.split(",")):
        return
    _held = True
    with open(os.environ["QUELLOR_E2E_HELD"], "a") as f:
        f.write(OWNER + "\n")
    deadline = time.monotonic() + _HOLD_SECONDS
    while time.monotonic() < deadline:
        time.sleep(1)  # a signal's handler ends the run from here
    raise AssertionError("held for %d s and never interrupted" % _HOLD_SECONDS)


# ---- processes and their output -----------------------------------------------

def base_env(extra=None):
    """A small, fixed environment: nothing of the caller's leaks in, and the
    cloud credential chain can never reach the instance metadata service.
    The run's owner travels along, so that what a run started can be found."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
           "AWS_EC2_METADATA_DISABLED": "true", "HOME": "/nonexistent", OWNER_VAR: OWNER}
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


def children(pid):
    """The pids of the processes whose parent is pid (from /proc/*/stat)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        stat = read_proc(f"/proc/{name}/stat")
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and fields[1] == str(pid):
            out.append(int(name))
    return sorted(out)


def descriptor_of(pid, path):
    """The lowest descriptor of process pid whose link names path, None when
    it has none open."""
    found = []
    with contextlib.suppress(OSError):
        for name in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{pid}/fd/{name}") == path:
                    found.append(int(name))
    return min(found) if found else None


def capability_sets(pid):
    """The capability sets of process pid, as /proc/PID/status shows them."""
    status = proc_status(pid)
    return {name: status.get(name) for name in ("CapInh", "CapPrm", "CapEff", "CapAmb")}


NO_CAPABILITIES = {name: "0" * 16 for name in ("CapInh", "CapPrm", "CapEff", "CapAmb")}
# What the installed copy's file gives: cap_dac_read_search and cap_sys_ptrace.
SERVING_CAPABILITIES = f"{(1 << 2) | (1 << 19):016x}"


def ended(pid):
    """Whether process pid has ended (gone, or a zombie nobody reaped yet)."""
    return proc_status(pid).get("State", "Z").startswith("Z")


def read_exact(fd, n, deadline, clock=time.monotonic):
    """n bytes from fd, before clock() reaches deadline (TimeoutError), or
    EOFError when the writer has gone."""
    out = b""
    while len(out) < n:
        left = deadline - clock()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError("no answer in time")
        chunk = os.read(fd, n - len(out))
        if not chunk:
            raise EOFError("the output ended before the answer")
        out += chunk
    return out


def read_message(fd, deadline, clock=time.monotonic):
    """One length-prefixed message of the value stream from fd, its payload."""
    first = read_exact(fd, 1, deadline, clock)[0]
    if first < 128:
        return read_exact(fd, first, deadline, clock)
    return read_exact(fd, int.from_bytes(read_exact(fd, 256 - first, deadline, clock), "big"), deadline, clock)


def read_to_end(fd, deadline, clock=time.monotonic):
    """Everything fd gives until its writers have gone, before deadline."""
    out = []
    while True:
        left = deadline - clock()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError("the output did not end in time")
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return b"".join(out)
        out.append(chunk)


def end(proc, timeout=30):
    """Waits for a Popen process to end and returns its exit status; one that
    is still running after timeout is killed, and the test fails."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("%s did not end within %d s" % (proc.args, timeout))


def start(cmd, **kw):
    """subprocess.Popen(cmd, **kw), killed by its pid when the run ends should
    the test not have waited for it."""
    proc = subprocess.Popen(cmd, **kw)

    def stop():
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    CLEANUP.add(stop)
    return proc


def communicate(proc, data=None, timeout=60):
    """Popen.communicate(data) within timeout: (stdout, stderr). A process
    still running then is killed, and the test fails."""
    try:
        return proc.communicate(data, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("%s did not end within %d s" % (proc.args, timeout)) from None


def write_all(fd, data, deadline, clock=time.monotonic):
    """Writes data to fd (made non-blocking) before deadline (TimeoutError)."""
    os.set_blocking(fd, False)
    view = memoryview(data)
    while view:
        left = deadline - clock()
        if left <= 0 or not select.select([], [fd], [], left)[1]:
            raise TimeoutError("the reader took nothing in time")
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            pass


def unread(fd):
    """Bytes waiting in the pipe that fd is an end of."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


_SYSCALLS = {"x86_64": {"read": 0, "write": 1, "sendto": 44, "recvfrom": 45},
             "aarch64": {"read": 63, "write": 64, "sendto": 206, "recvfrom": 207}}


def blocked_in(pid, calls, fd):
    """Whether process pid is blocked in one of the system calls named (read,
    write, sendto, recvfrom) on descriptor fd: a point where it waits, with
    everything before it done."""
    fields = read_proc("/proc/%d/syscall" % pid).split()
    if len(fields) < 2 or not fields[0].isdigit():
        return False  # running, or gone
    numbers = {_SYSCALLS[platform.machine()][c] for c in calls}
    return int(fields[0]) in numbers and int(fields[1], 16) == fd


def wait_until(condition, what, timeout=60):
    """Waits until condition() holds; the test fails when it has not after
    timeout seconds (a guard against a hang, never a verdict on speed)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %d s" % (what, timeout))
        time.sleep(0.005)


def ss_listening():
    """{pid: [(descriptor, bind string)]} of the listening TCP sockets, from
    one run of `ss -ltnpH`, bind strings written as the helper writes them
    (IPv4-mapped addresses as IPv4); a socket held by several processes
    counts for each."""
    out = {}
    r = subprocess.run(["ss", "-ltnpH"], stdout=subprocess.PIPE, check=True, text=True, timeout=60)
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


class Result:
    def __init__(self, rc, stdout, stderr):
        self.rc, self.stdout, self.stderr = rc, stdout, stderr

    @property
    def lines(self):
        return self.stderr.decode(errors="replace").splitlines()

    def __repr__(self):
        return f"Result(rc={self.rc}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def run(path, args=(), stdin=b"", env=None, as_root=False, timeout=60, prefix=(), stdout=None):
    """Runs path with args. stdin is bytes (fed through a pipe), "null" (the
    null device), "tty" (a pseudo-terminal) or None (an empty pipe).
    stdout is a pipe, or the null device with stdout="null". A run that
    outlasts timeout is killed and fails the test."""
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
    except subprocess.TimeoutExpired:
        raise AssertionError("%s did not end within %d s" % (cmd, timeout)) from None
    finally:
        for fd in close:
            os.close(fd)
    return Result(p.returncode, p.stdout or b"", p.stderr)


def helper_bin():
    return os.environ["QUELLOR_BIN"]


def ctl_bin():
    return os.environ.get("QUELLORCTL_BIN", "")


# ---- running a test file ------------------------------------------------------

_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def _bind_to_runner(sig=signal.SIGTERM):
    """Under the test command, a test ends (and cleans up) when ctest ends:
    ctest itself leaves its tests running when it is killed. sig is what
    this process gets then."""
    if UNDER_CTEST:
        ctypes.CDLL(None, use_errno=True).prctl(1, sig, 0, 0, 0)  # PR_SET_PDEATHSIG
        if os.getppid() == 1:
            sys.exit("the test command has gone")


def enter_pid_namespace(script, marker):
    """Re-executes script, with our arguments, as process 1 of a private PID
    namespace with its own /proc, when run as root and the system allows it
    (otherwise returns, and the tests that need it skip). marker names the
    environment variable that tells the new process it is there."""
    if os.geteuid() != 0 or os.getpid() == 1 or os.environ.get(marker):
        return
    if subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                      stderr=subprocess.DEVNULL, timeout=60).returncode != 0:
        return
    os.environ[marker] = "1"
    # unshare blocks SIGTERM while it waits for its child, so it is killed
    # when ctest ends; --kill-child: once unshare has ended, however, we get
    # SIGTERM and clean up.
    _bind_to_runner(signal.SIGKILL)
    os.execvp("unshare", ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGTERM",
                          sys.executable, script] + sys.argv[1:])


# Skips that may happen under the test command, and why the machine cannot
# do what the test needs. Any other skip fails there.
ALLOWED_SKIPS = {
    "no devices control group hierarchy":
        "a host with the unified hierarchy alone has no devices controller to make groups in; the cases that "
        "name containers from unified groups still run",
}


class _StrictResult(unittest.TextTestResult):
    def addSkip(self, test, reason):
        if UNDER_CTEST and not any(reason.startswith(allowed) for allowed in ALLOWED_SKIPS):
            try:
                raise AssertionError("skipped under the test command: %s (see harness.ALLOWED_SKIPS)" % reason)
            except AssertionError:
                self.addFailure(test, sys.exc_info())
            return
        super().addSkip(test, reason)


class _Runner(unittest.TextTestRunner):
    resultclass = _StrictResult


def main(cleanup=None):
    """unittest.main() for a test file. SIGTERM, SIGINT and SIGHUP end the
    run (also for process 1 of a PID namespace, which has no default action
    for them); cleanup(), then everything the run registered, is undone
    whatever happens."""
    def interrupted(signum, _frame):
        for sig in _SIGNALS:
            signal.signal(sig, signal.SIG_IGN)  # the clean-up is not cut short
        raise KeyboardInterrupt("signal %d" % signum)

    for sig in _SIGNALS:
        signal.signal(sig, interrupted)
    _bind_to_runner()
    if cleanup:
        CLEANUP.add(cleanup)
    try:
        unittest.main(testRunner=_Runner)
    finally:
        for sig in _SIGNALS:
            signal.signal(sig, signal.SIG_IGN)
        CLEANUP.run_all()


def run_tests(cleanup):
    main(cleanup)


if _TOP and os.geteuid() == 0 and __name__ != "__main__":
    sweep()

if __name__ == "__main__":
    if sys.argv[1:] == ["--sweep"]:
        sweep()
    elif sys.argv[1:2] == ["--leftovers"]:
        left = leftovers(set(sys.argv[2:]) or None)
        for item in left:
            print(item)
        sys.exit(1 if left else 0)
    else:
        sys.exit("usage: harness.py --sweep | --leftovers [OWNER...]")
