"""End-to-end tests of the request loop through the installed helper, and of
quellorctl driving it."""

import fcntl
import json
import os
import re
import socket
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

IMPORT_PATH = b"agents/quellor/types"
VERSION_NAME = IMPORT_PATH + b".GetVersionArgs"
BINDINGS_NAME = IMPORT_PATH + b".GetProcessBindingsArgs"


# ---- the wire format, as a peer writes and reads it -------------------------

def uint(x):
    if x < 128:
        return bytes([x])
    b = x.to_bytes((x.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b


def sint(i):
    return uint(i << 1 if i >= 0 else (~i << 1) | 1)


def text(s):
    return uint(len(s)) + s


def message(payload):
    return uint(len(payload)) + payload


def record_descriptor(name, type_id, fields):
    """A record descriptor: name, id and (field name, field type id) pairs."""
    body = b"\x03\x01\x01" + text(name) + b"\x01" + sint(type_id) + b"\x00"
    if fields:
        body += b"\x01" + uint(len(fields))
        for fname, fid in fields:
            body += b"\x01" + text(fname) + b"\x01" + sint(fid) + b"\x00"
    return body + b"\x00\x00"


def interface_head(name):
    return sint(8) + b"\x00" + text(name)


class Peer:
    """Writes requests the way the monitoring agent does (its ids from 65,
    or from first_id)."""

    def __init__(self, first_id=65):
        self.sent = set()
        self.vid, self.bid = first_id, first_id + 1

    def version(self):
        vid = self.vid
        if "v" not in self.sent:
            self.sent.add("v")
            return (message(interface_head(VERSION_NAME) + sint(-vid) + record_descriptor(b"GetVersionArgs", vid, []))
                    + message(sint(vid) + b"\x01\x00"))
        return message(interface_head(VERSION_NAME) + sint(vid) + b"\x01\x00")

    def bindings(self, pid, ppid=0, name=b"", sort=False):
        body = b""
        prev = -1
        for n, value in ((0, sint(pid) if pid else None), (1, sint(ppid) if ppid else None),
                         (2, text(name) if name else None), (3, b"\x01" if sort else None)):
            if value is not None:
                body += uint(n - prev) + value
                prev = n
        body += b"\x00"
        out = b""
        head = interface_head(BINDINGS_NAME)
        if "b" not in self.sent:
            self.sent.add("b")
            desc = record_descriptor(b"GetProcessBindingsArgs", self.bid,
                                     [(b"Pid", 2), (b"Ppid", 2), (b"NameForLog", 6), (b"SortBinds", 1)])
            out += message(head + sint(-self.bid) + desc)
            head = b""
        return out + message(head + sint(self.bid) + uint(len(body)) + body)


def read_uint(b, pos):
    first = b[pos]
    if first < 128:
        return first, pos + 1
    n = 256 - first
    return int.from_bytes(b[pos + 1:pos + 1 + n], "big"), pos + 1 + n


def read_int(b, pos):
    u, pos = read_uint(b, pos)
    return (~(u >> 1) if u & 1 else u >> 1), pos


def split_messages(out):
    msgs, pos = [], 0
    while pos < len(out):
        n, pos = read_uint(out, pos)
        msgs.append(out[pos:pos + n])
        pos += n
    return msgs


def read_text(b, pos):
    n, pos = read_uint(b, pos)
    return b[pos:pos + n], pos + n


def answers(out):
    """The value messages of the output: (type id, {field number: value}),
    texts as bytes and the list field as a list of bytes."""
    result = []
    ids = None  # the bindings answer's type ids, found once
    for m in split_messages(out):
        tid, pos = read_int(m, 0)
        if tid < 0:
            continue
        fields, field = {}, -1
        while pos < len(m):
            delta, pos = read_uint(m, pos)
            if delta == 0:
                break
            field += delta
            if ids is None:
                ids = bindings_ids(out)
            if m[pos:pos + 1] != b"" and field == 0 and tid in ids:
                count, pos = read_uint(m, pos)
                items = []
                for _ in range(count):
                    s, pos = read_text(m, pos)
                    items.append(s)
                fields[field] = items
            else:
                fields[field], pos = read_text(m, pos)
        result.append((tid, fields))
    return result


def bindings_ids(out):
    ids = set()
    for m in split_messages(out):
        tid, _ = read_int(m, 0)
        if tid < 0 and b"GetProcessBindingsResponse" in m:
            ids.add(-tid)
    return ids


VERSION_DESCRIPTOR = bytes.fromhex(
    "3DFF81030101124765745665727369 6F6E526573706F6E736501FF820001020107 56657273696F6E010C00010C4275696C64"
    "56657273696F6E010C000000".replace(" ", ""))


# The log line without its "[quellor] " prefix, which the entry sets.
WARN_LINE = harness.LOG_LINE.replace(r"\[quellor\] ", r"(?:\[quellor\] )?")


def warnings(result):
    out = []
    for line in result.lines:
        m = re.fullmatch(WARN_LINE, line)
        if m and m.group("level") == "WARN":
            out.append(m.group("msg"))
    return out


# A name that would forge a log line and reach the operator's terminal: line
# feed, carriage return, escape sequences, a bell, a C1 control (encoded and
# raw) and a byte that is not UTF-8; and how the log shows it.
HOSTILE_NAME = b"x]\n[quellor] 2024/01/01 00:00:00 [FATAL] pid[1] forged\r\x1b[2J\x07\xc2\x9b\x9b\xff end"
HOSTILE_LOGGED = r"x]\n[quellor] 2024/01/01 00:00:00 [FATAL] pid[1] forged\r\x1b[2J\a\u009b\x9b\xff end"


def descriptor_message(type_id, name):
    return message(sint(-type_id) + record_descriptor(name, type_id, []))


@harness.requires_root
class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.helper = harness.Installed(harness.helper_bin())

    @classmethod
    def tearDownClass(cls):
        cls.helper.close()

    def serve(self, data):
        r = harness.run(self.helper.path, stdin=data)
        self.assertEqual(r.rc, 0, r)
        return r

    def test_version_requests_first_and_later(self):
        p = Peer()
        r = self.serve(p.version() + p.version() + p.version())
        self.assertEqual(warnings(r), [])
        msgs = split_messages(r.stdout)
        self.assertEqual(len(msgs), 4)
        self.assertEqual(uint(len(msgs[0])) + msgs[0], VERSION_DESCRIPTOR)
        got = answers(r.stdout)
        self.assertEqual([a[0] for a in got], [65, 65, 65])
        for _, fields in got:
            self.assertEqual(fields[0], b"1.8.407")
        self.assertEqual(len({bytes(m) for m in msgs[1:]}), 1)  # later answers repeat the value only

        # A peer whose ids start elsewhere gets the same answers.
        p = Peer(first_id=300)
        r2 = self.serve(p.version() + p.version() + p.version())
        self.assertEqual(r2.stdout, r.stdout)

    def test_bindings_answer_for_missing_processes(self):
        p = Peer()
        # A listener of ours, so that the host has one and discovery goes on
        # to the process's descriptors.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            # Pid 0 and a negative pid name no process: an empty answer each.
            r = self.serve(p.bindings(0) + p.bindings(-5, 1, b"x", True) + p.version())
        # Pid 0 is refused without a word; discovery reports the missing
        # process -5 as its unsigned 64-bit id.
        path = "/proc/18446744073709551611/fd/"
        self.assertEqual(warnings(r), ["Error opening  %s : open %s: No such file or directory" % (path, path)])
        msgs = split_messages(r.stdout)
        # Descriptors of the answer record and the list of texts, then the values.
        self.assertEqual(msgs[2], sint(65) + b"\x00")
        self.assertEqual(msgs[3], sint(65) + b"\x00")
        self.assertEqual(answers(r.stdout)[-1][0], 67)  # the version answer's id comes after them

    def test_refused_requests_get_no_answer(self):
        p = Peer()
        cases = [
            ("absent value", message(b"\x10\x00\x00"), "Unsupported type: <nil>"),
            ("a value under int", message(interface_head(b"int") + sint(2) + b"\x02\x00" + sint(7)),
             "Unsupported type: int"),
            ("an unregistered name", message(interface_head(b"agents/quellor/types.Nothing") + sint(2) + b"\x02\x00\x02"),
             'Decoding failed: stream: name not registered for interface: "agents/quellor/types.Nothing"'),
            ("a malformed message", message(b"\x10\x00\x7f\x01"),
             "Decoding failed: stream: invalid type name length 127: exceeds input size"),
            ("a plain record instead of an interface value",
             message(sint(-90) + record_descriptor(b"GetVersionArgs", 90, [])) + message(sint(90) + b"\x00"),
             "Decoding failed: stream: local interface type *types.Quellor can only be decoded from remote interface "
             "type; received concrete type GetVersionArgs"),
        ]
        for what, bad, warning in cases:
            with self.subTest(what):
                p = Peer()
                r = self.serve(p.version() + bad + p.version())
                self.assertEqual(warnings(r), [warning])
                self.assertEqual(len(answers(r.stdout)), 2)  # the request after it is still answered

    def test_end_of_input(self):
        p = Peer()
        first = p.version()
        cases = [
            ("between messages", first, []),
            ("inside a count", first + b"\xfe\x01", ["Decoding failed: unexpected EOF"]),
            ("inside a payload", first + b"\x20\x10\x00", ["Decoding failed: unexpected EOF"]),
            ("no input at all", b"", []),
        ]
        for what, data, expected in cases:
            with self.subTest(what):
                self.assertEqual(warnings(self.serve(data)), expected)

    def start(self, **kw):
        """The helper as nobody, its standard streams on pipes."""
        return harness.start(harness.NOBODY + [self.helper.path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=harness.base_env(), **kw)

    def test_a_claimed_8_gib_message_costs_little(self):
        # Count 2^33-1, then some bytes: the buffer grows only with what
        # arrived. The peak is read once the helper has taken everything and
        # waits for more; then its input ends.
        proc = self.start()
        harness.write_all(proc.stdin.fileno(), b"\xfb\x01\xff\xff\xff\xff" + b"\x00" * 100000, time.monotonic() + 60)
        harness.wait_until(lambda: harness.unread(proc.stdin.fileno()) == 0 and
                           harness.blocked_in(proc.pid, ["read"], 0), "the helper waits for the rest")
        peak_kib = int(harness.proc_status(proc.pid)["VmHWM"].split()[0])
        out, err = harness.communicate(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, b"")
        self.assertIn(b"Decoding failed: unexpected EOF", err)
        self.assertLess(peak_kib, 16 * 1024, "peak RSS in KiB")  # kilobytes, not gigabytes

    def test_one_message_per_write(self):
        # On a sequenced-packet socket every write arrives as one record.
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        p = Peer()
        proc = subprocess.Popen(harness.NOBODY + [self.helper.path], stdin=subprocess.PIPE, stdout=theirs,
                                stderr=subprocess.PIPE, env=harness.base_env())
        theirs.close()
        try:
            records = []
            for _ in range(3):
                # One request at a time, each answered before the next is sent.
                proc.stdin.write(p.version())
                proc.stdin.flush()
                ours.settimeout(10)
                while True:
                    rec = ours.recv(1 << 16)
                    records.append(rec)
                    if read_int(split_messages(rec)[0], 0)[0] >= 0:
                        break
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            ours.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
        self.assertEqual(len(records), 4)
        for rec in records:
            self.assertEqual(len(split_messages(rec)), 1)  # whole, and alone
        self.assertEqual(records[0], VERSION_DESCRIPTOR)

    def serve_measured(self, pieces, n_answers):
        """Runs the helper on the pieces through a pipe (as the peer does: at most
        a pipe's worth per read) and waits for n_answers answers, its input
        still open; its output goes to files, so that nothing waits on a full
        pipe. Returns the result and the helper's own peak RSS in KiB, read
        once the answers are there (VmHWM: the rusage figure would include
        the forked test process)."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = harness.start(harness.NOBODY + [self.helper.path], stdin=subprocess.PIPE, stdout=out,
                                 stderr=err, env=harness.base_env())
            # A writer of its own: a helper that stops reading cannot hold the
            # test up, it is killed at the deadline and the write fails.
            deadline = time.monotonic() + 180
            writer = threading.Thread(target=self.feed, args=(proc.stdin.fileno(), pieces, deadline), daemon=True)
            writer.start()
            got = 0

            def answered():
                nonlocal got
                # pread: the helper writes through the same open file, so
                # moving its offset here would make it overwrite answers.
                try:
                    got = len(answers(os.pread(out.fileno(), 1 << 20, 0)))
                except IndexError:  # an answer being written
                    pass
                return got >= n_answers or proc.poll() is not None
            try:
                harness.wait_until(answered, "%d answers" % n_answers, timeout=deadline - time.monotonic())
                hwm = int(harness.proc_status(proc.pid).get("VmHWM", "0 kB").split()[0])
            finally:
                if got < n_answers:
                    proc.kill()
                writer.join(timeout=60)
                proc.stdin.close()
                harness.end(proc)
            out.seek(0)
            err.seek(0)
            return harness.Result(proc.returncode, out.read(), err.read()), hwm

    @staticmethod
    def feed(fd, pieces, deadline):
        try:
            while pieces:
                harness.write_all(fd, pieces.pop(0), deadline)
        except (OSError, TimeoutError):
            pass  # the helper has gone: the answers say so

    def test_hostile_peers(self):
        """Input a hostile peer may send: the helper keeps serving, within
        bounded time and memory, and every log record stays one line."""
        # The large inputs are made when their case runs, one at a time.
        def big():
            blob_body = b"\x01" + text(b"\xa5" * (64 << 20)) + b"\x00"  # an extra field the helper skips
            with_blob = record_descriptor(b"GetVersionArgs", 90, [(b"Blob", 5)])
            return (message(interface_head(VERSION_NAME) + sint(-90) + with_blob)
                    + message(sint(90) + uint(len(blob_body)) + blob_body))

        def flood():
            # Many descriptors with long names, then many small ones: both bounds.
            return (b"".join(descriptor_message(1000 + i, b"%d" % i + b"n" * 50000) for i in range(2000))
                    + b"".join(descriptor_message(5000 + i, b"t") for i in range(3000)))

        refused = (r"Decoding failed: stream: (too many types received \(limit 1024\)"
                   r"|type descriptions too large \(limit 1048576 bytes\))")
        pid_as_text = record_descriptor(HOSTILE_NAME, 66, [(b"Pid", 6)])
        field_mismatch = (message(interface_head(BINDINGS_NAME) + sint(-66) + pid_as_text)
                          + message(sint(66) + uint(4) + b"\x01\x01a\x00"))
        plain_record = descriptor_message(90, HOSTILE_NAME) + message(sint(90) + b"\x00")
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        cases = [
            # what, the peer's input between two version requests, answers,
            # the log records (a regular expression each must match, and how
            # many: None for at least one), peak RSS bound in MiB
            ("a 64 MiB message", big, 3, None, 0, 80),
            ("a descriptor flood", flood, 2, refused, None, 32),
            ("NameForLog", Peer(first_id=80).bindings(os.getpid(), 1, HOSTILE_NAME), 3,
             r"GPB found \d+ listeners, \d+ for \[" + re.escape(HOSTILE_LOGGED) + r"\] pid \d+ \(ppid 1\): .*",
             1, None),
            ("a record name in a field mismatch", field_mismatch, 2,
             r"Decoding failed: stream: wrong type \(int\) for received field " + re.escape(HOSTILE_LOGGED) + r"\.Pid",
             1, None),
            ("the name of a plain record", plain_record, 2,
             r"Decoding failed: stream: local interface type \*types\.Quellor can only be decoded from remote "
             r"interface type; received concrete type " + re.escape(HOSTILE_LOGGED), 1, None),
        ]
        for what, data, n_answers, record, n_records, rss_mib in cases:
            with self.subTest(what):
                p = Peer()
                r, rss_kib = self.serve_measured([p.version(), data() if callable(data) else data, p.version()],
                                                 n_answers)
                self.assertEqual(r.rc, 0, r)
                # Every record is one well-formed line of valid UTF-8 without
                # controls.
                self.assertTrue(r.stderr == b"" or r.stderr.endswith(b"\n"), r.stderr[-200:])
                records = []
                for line in r.stderr.decode("utf-8", "surrogateescape").splitlines():
                    self.assertIsNone(re.search("[\x00-\x1f\x7f-\x9f\udc80-\udcff]", line), line)
                    m = re.fullmatch(harness.LOG_LINE, line)
                    self.assertIsNotNone(m, line)
                    records.append(m.group("msg"))
                if record is not None:
                    for msg in records:
                        self.assertRegex(msg, "^" + record + "$")
                if n_records is not None:
                    self.assertEqual(len(records), n_records, records[:5])
                else:
                    self.assertGreater(len(records), 0)
                # Served all along: the version request after the hostile
                # input, of a type known from before, is answered.
                self.assertEqual(len(answers(r.stdout)), n_answers, what)
                # Memory bounded by the message and by what a stream may teach
                # the decoder. (Time linear in the input: bench/, stream_pipeline
                # --large-mib.)
                self.assertGreater(rss_kib, 0)
                if rss_mib is not None:
                    self.assertLess(rss_kib, rss_mib * 1024, "peak RSS in KiB")

    def serving(self):
        """The helper, once it has answered a version request, and its
        process reader."""
        proc = self.start()
        proc.stdin.write(Peer().version())
        proc.stdin.flush()
        deadline = time.monotonic() + 60
        for _ in range(2):  # the answer's type descriptor and its value
            harness.read_message(proc.stdout.fileno(), deadline)
        readers = harness.children(proc.pid)
        self.assertEqual(len(readers), 1, readers)
        return proc, readers[0]

    def test_serving_confinement(self):
        """Once it answers, the helper holds no capability, cannot gain any,
        dumps no core and runs under its system-call filter; its process
        reader holds exactly the two capabilities, under the same layers and
        a filter of its own."""
        proc, reader = self.serving()
        try:
            status = harness.proc_status(proc.pid)
            reader_status = harness.proc_status(reader)
            core = {}
            for pid in (proc.pid, reader):
                with open(f"/proc/{pid}/limits") as f:
                    core[pid] = next(line.split()[4:6] for line in f if line.startswith("Max core file size"))
        finally:
            _, err = harness.communicate(proc)  # closes stdin: the service sees its input end
        self.assertEqual(proc.returncode, 0, err)
        none, two = "0" * 16, f"{(1 << 2) | (1 << 19):016x}"  # cap_dac_read_search, cap_sys_ptrace
        expected = {"Name": "quellor", "NoNewPrivs": "1", "Seccomp": "2", "CapPrm": none, "CapEff": none,
                    "CapInh": none, "CapAmb": none}
        self.assertEqual({k: status.get(k, "") for k in expected}, expected)
        expected.update(CapPrm=two, CapEff=two)
        self.assertEqual({k: reader_status.get(k, "") for k in expected}, expected)
        self.assertEqual(core, {proc.pid: ["0", "0"], reader: ["0", "0"]})

    def test_a_reader_that_dies_ends_the_helper(self):
        """A process reader killed mid-session ends the helper with one FATAL
        line at its next request, never with an empty answer; the end of
        input ends both."""
        proc, reader = self.serving()
        os.kill(reader, signal.SIGKILL)
        harness.wait_until(lambda: harness.ended(reader), "the reader ends")
        out, err = harness.communicate(proc, Peer().bindings(os.getpid()))
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(out, b"")
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, err)
        line = re.fullmatch(harness.LOG_LINE, lines[0])
        self.assertTrue(line, err)
        self.assertEqual((line.group("level"), line.group("pid"), line.group("msg")),
                         ("FATAL", str(proc.pid), "The process reader failed: it has ended"))

        proc, reader = self.serving()
        out, err = harness.communicate(proc)
        self.assertEqual(proc.returncode, 0, err)
        harness.wait_until(lambda: harness.ended(reader), "the reader ends with the helper")

    def test_a_peer_that_stops_reading_or_goes(self):
        """When its peer no longer takes its answers, the helper ends by the
        broken-pipe signal, whether it is blocked on a full pipe or about
        to answer, says nothing, and leaves no process behind."""
        for what in ("blocked on a full pipe", "between answers"):
            with self.subTest(what):
                p = Peer()
                proc = self.start()
                deadline = time.monotonic() + 60
                if what == "blocked on a full pipe":
                    # Far more answers than the pipe holds; the requests fit in theirs.
                    fcntl.fcntl(proc.stdin.fileno(), harness.F_SETPIPE_SZ, 1 << 20)
                    harness.write_all(proc.stdin.fileno(), p.version() + p.version() * 4000, deadline)
                    harness.wait_until(lambda: harness.blocked_in(proc.pid, ["write"], 1), "the helper blocks")
                    readers = harness.children(proc.pid)
                    proc.stdout.close()
                else:
                    harness.write_all(proc.stdin.fileno(), p.version(), deadline)
                    for _ in range(2):
                        harness.read_message(proc.stdout.fileno(), deadline)
                    readers = harness.children(proc.pid)
                    proc.stdout.close()
                    harness.write_all(proc.stdin.fileno(), p.version(), deadline)
                self.assertEqual(len(readers), 1, readers)
                err = harness.read_to_end(proc.stderr.fileno(), deadline)
                self.assertEqual(harness.end(proc), -signal.SIGPIPE)
                self.assertEqual(err, b"")
                harness.wait_until(lambda: harness.ended(readers[0]), "the reader ends with the helper")
                proc.stdin.close()
                proc.stderr.close()

    def test_without_capabilities(self):
        """Installed without its capabilities (setcap failed, or the file
        system cannot hold them) the helper still starts and serves: it sees
        the processes of its own user, and says for each other one that it
        may not look."""
        with harness.Installed(harness.helper_bin(), caps=None) as bare, socket.socket() as root_listener:
            root_listener.bind(("127.0.0.1", 0))
            root_listener.listen()
            nobody = harness.start(harness.NOBODY + [sys.executable, "-c", LISTEN_UNTIL_EOF], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, env=harness.base_env())
            port = int(harness.read_exact(nobody.stdout.fileno(), 6, time.monotonic() + 60))
            p = Peer()
            r = harness.run(bare.path, stdin=p.bindings(os.getpid()) + p.bindings(nobody.pid) + p.version())
            nobody.stdin.close()
            harness.end(nobody)
            nobody.stdout.close()
        self.assertEqual(r.rc, 0, r)
        got = answers(r.stdout)
        self.assertEqual([fields.get(0, []) for _, fields in got[:2]], [[], [b"127.0.0.1:%d" % port]])
        self.assertEqual(got[2][1][0], b"1.8.407")
        path = "/proc/%d/fd/" % os.getpid()
        # Without its capabilities it cannot examine process 1 (root's) either,
        # and says at start-up what that costs.
        self.assertEqual(warnings(r), [
            "Cannot examine the network namespace of process 1 (stat /proc/1/ns/net: Permission denied): listeners "
            "of processes in other network namespaces (containers) are not reported, and answers about such "
            "processes are empty",
            "Error opening  %s : open %s: Permission denied" % (path, path)])
        levels = [re.fullmatch(harness.LOG_LINE, line).group("level") for line in r.lines]
        self.assertEqual(levels, ["WARN", "WARN", "INFO"], r)  # the summary of the process it could see


# Listens on 127.0.0.1, writes the port in 6 digits and waits for its input to end.
LISTEN_UNTIL_EOF = """
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
sys.stdout.write("%06d" % s.getsockname()[1])
sys.stdout.flush()
sys.stdin.buffer.read()
"""


@harness.requires_root
class QuellorctlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not harness.ctl_bin():
            raise unittest.SkipTest("QUELLORCTL_BIN not set")
        cls.helper = harness.Installed(harness.helper_bin())
        cls.ctl = harness.Installed(harness.ctl_bin(), mode=0o555, caps=None, owner="root")

    @classmethod
    def tearDownClass(cls):
        cls.helper.close()
        cls.ctl.close()

    def ctl_run(self, *args, as_root=False):
        return harness.run(self.ctl.path, ["--helper", self.helper.path] + list(args), as_root=as_root)

    def test_version(self):
        r = self.ctl_run("version")
        self.assertEqual(r.rc, 0, r)
        self.assertRegex(r.stdout.decode(), r"^version: 1\.8\.407\nbuild: .*\n$")
        r = self.ctl_run("--json", "version")
        self.assertEqual(r.rc, 0, r)
        self.assertRegex(r.stdout.decode(), r'^\{"Version":"1\.8\.407","BuildVersion":".*"\}\n$')

    def test_bindings(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            pid = os.getpid()
            r = self.ctl_run("--json", "bindings", str(pid), "--sort", "--ppid", "1", "--name", "test")
            self.assertEqual(r.rc, 0, r)
            answer = json.loads(r.stdout)
            self.assertEqual(list(answer), ["Bind", "Namespace"])
            self.assertIn(f"127.0.0.1:{port}", answer["Bind"])
        r = self.ctl_run("bindings", "0")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.stdout, b"process 0 listens on no TCP address\n")

    def test_usage_errors(self):
        for args in (["bindings"], ["bindings", "12x"], ["bindings", "+5"], ["frobnicate"], ["version", "--sort=yes"]):
            with self.subTest(args=args):
                r = self.ctl_run(*args)
                self.assertEqual(r.rc, 2, r)
                self.assertIn(b"Usage: quellorctl", r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_refusal_shows_the_fatal_line(self):
        # A helper that refuses: the FATAL line it wrote is shown.
        with tempfile.TemporaryDirectory() as d:
            fake = os.path.join(d, "quellor")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\necho '[quellor] 2026/01/02 03:04:05 [FATAL] pid[7] File permissions are wrong' >&2\n"
                        "exit 1\n")
            os.chmod(fake, 0o755)
            r = harness.run(self.ctl.path, ["--helper", fake, "version"], as_root=True)
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"the helper refused to start (exit status 1): [quellor] 2026/01/02 03:04:05 [FATAL] "
                      b"pid[7] File permissions are wrong", r.stderr)

    def test_real_helper_refuses_root(self):
        r = self.ctl_run("version", as_root=True)
        self.assertEqual(r.rc, 1, r)
        self.assertRegex(r.stderr.decode(), r"the helper refused to start \(exit status 1\): .*\[FATAL\] "
                                            r"pid\[\d+\] quellor must not run as root")

    def test_missing_helper(self):
        r = harness.run(self.ctl.path, ["--helper", "/nonexistent/quellor", "version"])
        self.assertEqual(r.rc, 1, r)
        self.assertIn(b"exec /nonexistent/quellor: No such file or directory", r.stderr)


if __name__ == "__main__":
    # The helper can examine process 1 of a private PID namespace, so its
    # start-up stays free of the warning about containers.
    harness.enter_pid_namespace(os.path.abspath(__file__), "QUELLOR_E2E_SERVICE_PIDNS")
    harness.main()
