"""Runs the real treewatch binary on a scratch tree and reads what it prints,
for the end-to-end and the stress suites alike: one run, one output parser,
one fixture.

TREEWATCH names the binary under test; backends.py says how to start it on
the system named by TREEWATCH_BACKEND and what its output looks like there.
Waits are generous and end as soon as what they wait for is there, so a slow
or loaded machine only makes a test slower, never red.
"""
import contextlib
import ctypes
import fcntl
import functools
import os
import pty
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import backends

WAIT_SECONDS = 60
BANNER = b"Press Ctrl+C to quit\n\n"
QUIT = b"quit\n\n"
CTRL_C = b"\x03"
WORDS = (b"added", b"removed", b"modified", b"renamed old", b"renamed new", b"(unknown)")
LISTING_LINE = re.compile(rb"(" + b"|".join(re.escape(w) for w in WORDS) + rb"): ([^\n]*)\n")
FAILURE_LINE = re.compile(rb"[A-Za-z_]+ failed: 0x[0-9A-F]{8}\n")
# Files that wait_watched makes; Output leaves them out of its lists.
PROBE = b"zz-ready-"
MAX_LISTED = 3834  # UTF-16 units of the longest path listed: a record alone fills the buffer
ESCAPE = re.compile(rb"\x1b\[(\??)(\d*)([A-Za-z])")


class Batch:
    def __init__(self, count, entries):
        self.count = count
        self.entries = entries  # [(word, name)], both bytes

    def __repr__(self):
        return "Batch(%d, %r)" % (self.count, self.entries)


class Output:
    """A whole run's output, lines ending in line feeds, checked line by line
    against what it may hold."""

    def __init__(self, data):
        self.data = data
        self.batches = []
        self.failures = []
        self.quit = False
        if not data.startswith(BANNER):
            raise AssertionError("no banner: %r" % data[:200])
        at = len(BANNER)
        while at < len(data):
            if data[at:at + 1] == b".":
                at += 1
            elif data.startswith(b"\nret_size: ", at):
                end = data.index(b"\n", at + 1)
                count = int(data[at + 11:end])
                at = end + 1
                entries = []
                if count == 0:
                    if not data.startswith(b"buffer overflow\n", at):
                        raise AssertionError("count 0 without its note at %d: %r" % (at, data[at:at + 80]))
                    at += len(b"buffer overflow\n")
                # After the note, --rescan's lines.
                while True:
                    match = LISTING_LINE.match(data, at)
                    if not match:
                        break
                    entries.append((match.group(1), match.group(2)))
                    at = match.end()
                self.batches.append(Batch(count, entries))
            elif data.startswith(QUIT, at) and at + len(QUIT) == len(data):
                self.quit = True
                at = len(data)
            elif FAILURE_LINE.match(data, at):
                match = FAILURE_LINE.match(data, at)
                self.failures.append(match.group(0).decode())
                at = match.end()
            else:
                raise AssertionError("garbled output at byte %d: %r" % (at, data[at:at + 120]))

    def entries(self, word=None):
        return [(w, n) for b in self.batches for (w, n) in b.entries
                if (word is None or w == word) and not n.startswith(PROBE)]

    def names(self, word=None):
        return [n for (_, n) in self.entries(word)]

    def overflows(self):
        return sum(1 for b in self.batches if b.count == 0)


def screen(data):
    """What a terminal shows for `data`, rows joined by line feeds, up to
    the cursor's row. Knows the few sequences a console host writes around
    plain text (cursor shown or hidden, erase to the end of the line, cursor
    forward) and fails on any other."""
    rows, row, col = [bytearray()], 0, 0
    at = 0
    while at < len(data):
        byte = data[at:at + 1]
        if byte == b"\x1b":
            match = ESCAPE.match(data, at)
            if not match:
                raise AssertionError("unknown escape sequence at %d: %r" % (at, data[at:at + 20]))
            private, number, final = match.groups()
            if private and number == b"25" and final in b"hl":
                pass
            elif not private and final == b"K":
                del rows[row][col:]
            elif not private and final == b"C":
                col += int(number or b"1")
            else:
                raise AssertionError("unknown escape sequence %r" % match.group(0))
            at = match.end()
            continue
        if byte == b"\r":
            col = 0
        elif byte == b"\n":
            row += 1
            if row == len(rows):
                rows.append(bytearray())
        else:
            line = rows[row]
            if len(line) < col:
                line += b" " * (col - len(line))
            line[col:col + 1] = byte
            col += 1
        at += 1
    return b"\n".join(bytes(r) for r in rows)


def unix_lines(data, newline):
    """The output with its line ends checked and turned into line feeds."""
    if newline == b"\n":
        assert b"\r" not in data, "carriage return in %r" % data[-300:]
        return data
    assert data.count(b"\r") == data.count(b"\n") == data.count(newline), \
        "line ends other than %r in %r" % (newline, data[-300:])
    return data.replace(newline, b"\n")


# Python code that blocks in a system call, reached through the C library as
# the program reaches it; it prints a line first, so that the caller knows
# the call is next.
BLOCKING_CALLS = {
    "write": "import os; r, w = os.pipe(); print(flush=True); os.write(w, bytes(1 << 20))",
    "poll": "import os, select; r, w = os.pipe(); p = select.poll(); p.register(r); print(flush=True); p.poll()",
}


@functools.lru_cache(maxsize=None)
def syscall_number(call):
    """The number this machine's kernel shows in /proc/PID/syscall for
    `call`, read off a process that sits in it: no table of numbers tied to
    one architecture."""
    child = subprocess.Popen([sys.executable, "-c", BLOCKING_CALLS[call]], stdout=subprocess.PIPE)
    try:
        child.stdout.readline()
        seen = None
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            with open("/proc/%d/syscall" % child.pid) as f:
                number = f.read().split()[0]
            if number == seen and number != "running":
                return number
            seen = number
            time.sleep(0.1)
        raise AssertionError("no process sat in %s" % call)
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


def watches_of(pid):
    """The inotify watches a process holds, from its descriptors' info."""
    count = 0
    for fd in os.listdir("/proc/%d/fdinfo" % pid):
        try:
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                count += sum(1 for line in f if line.startswith("inotify wd:"))
        except OSError:
            pass
    return count


def all_stopped(pid):
    """True when every thread of the process is stopped."""
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
            if f.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                return False
    return True


def stop_process(pid, seconds=WAIT_SECONDS):
    """SIGSTOP, and waits until every thread of the process has stopped: a
    thread still running could read what the test means to queue."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + seconds
    while not all_stopped(pid):
        if time.monotonic() > deadline:
            raise AssertionError("process %d did not stop within %g s" % (pid, seconds))
        time.sleep(0.001)


def child_setup(sigint=signal.SIG_DFL, file_size=None):
    """What the child does before it runs the binary. SIGINT starts at
    `sigint` whatever this runner inherited: a job runner may start the tests
    with it ignored, and the program keeps an ignored SIGINT ignored. No core
    files: SIGQUIT's default dumps one into the working directory. With
    `file_size`, a write past that many bytes fails with EFBIG instead of
    raising SIGXFSZ."""
    def setup():
        signal.signal(signal.SIGINT, sigint)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if file_size is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
    return setup


class Run:
    """One run of the binary under test, its output collected by a thread of
    its own: through a pipe, in a pseudo-terminal (`terminal`), through a
    socket that keeps the bounds of each write (`packets`: `writes` lists
    what each write carried), or into a file read by nobody here (`output`,
    at most `file_size` bytes)."""

    def __init__(self, path, terminal=False, packets=False, unprivileged=False, locale="C.UTF-8", pipe_size=None,
                 output=None, file_size=None, sigint=signal.SIG_DFL, arguments=()):
        self.backend = backends.current()
        self.path = path
        self.terminal = terminal
        self.socket = None
        self.master = None
        # `arguments` come before the path.
        command = self.backend.command(path, unprivileged, arguments)
        environment = self.backend.environment(locale)
        options = dict(stderr=subprocess.PIPE, env=environment, preexec_fn=child_setup(sigint, file_size))
        if terminal:
            self.master, slave = pty.openpty()
            # No echo, so Ctrl+C shows no "^C"; the terminal stays cooked, so
            # Ctrl+C turns into SIGINT for the program, which setsid makes
            # the terminal's foreground process.
            attributes = termios.tcgetattr(slave)
            attributes[3] &= ~termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, attributes)
            self.proc = subprocess.Popen(["setsid", "--ctty"] + command, stdin=slave, stdout=slave, **options)
            os.close(slave)
            source = self.master
        elif packets:
            self.socket, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=theirs.fileno(), **options)
            theirs.close()
            source = self.socket.fileno()
        elif output:
            with open(output, "wb") as target:
                self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=target, **options)
            source = None
        else:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, **options)
            source = self.proc.stdout.fileno()
            if pipe_size:
                fcntl.fcntl(source, fcntl.F_SETPIPE_SZ, pipe_size)
        self.data = bytearray()
        self.writes = []
        self.errors = bytearray()
        self.changed = threading.Condition()
        self.eof = False
        self.probes = 0
        self.reading = threading.Event()
        self.reading.set()
        self.reader = threading.Thread(target=self._read, args=(source, self.proc.stderr.fileno()), daemon=True)
        self.reader.start()

    def _read(self, out, err):
        """Collects both streams until they close, or until the program has
        ended and they are drained: a process it started may hold them open.
        While paused, standard output is left alone."""
        streams = {err: self.errors}
        if out is not None:
            streams[out] = self.data
        while streams:
            ended = self.proc.poll() is not None
            paused = not self.reading.is_set()
            watched = [fd for fd in streams if fd != out or not paused]
            ready, _, _ = select.select(watched, [], [], 0 if ended and not paused else 0.2)
            if ended and not ready and not paused:
                break
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # the terminal's other side is gone
                    chunk = b""
                with self.changed:
                    if chunk:
                        streams[fd] += chunk
                        if fd == out:
                            self.writes.append(chunk)
                    else:
                        del streams[fd]
                    self.changed.notify_all()
        with self.changed:
            self.eof = True
            self.changed.notify_all()

    def pause(self):
        """Stops reading standard output: the pipe fills up and the watcher
        blocks writing. What one read already took may still arrive."""
        self.reading.clear()

    def resume(self):
        self.reading.set()

    @contextlib.contextmanager
    def stopped(self):
        """Stops the watcher, as Ctrl+Z does, for the time of a with block:
        the kernel queues what happens meanwhile, and the watcher reads it
        all at once when it goes on."""
        stop_process(self.proc.pid)
        try:
            yield
        finally:
            self.proc.send_signal(signal.SIGCONT)

    def blocked_in(self, call, first_argument=None):
        """True when a thread of the watcher sits in the system call `call`
        (a key of BLOCKING_CALLS), with that first argument if given, seen
        twice a moment apart."""
        number = syscall_number(call)

        def sitting():
            found = set()
            task_dir = "/proc/%d/task" % self.proc.pid
            for task in os.listdir(task_dir):
                try:
                    with open(os.path.join(task_dir, task, "syscall")) as f:
                        fields = f.read().split()
                except OSError:
                    continue
                if fields and fields[0] == number and first_argument in (None, fields[1]):
                    found.add(task)
            return found
        first = sitting()
        if not first:
            return False
        time.sleep(0.1)
        return bool(first & sitting())

    def blocked_writing(self):
        """True when the watcher is stuck in write() on standard output."""
        return self.blocked_in("write", "0x1")

    def text(self):
        """The output so far as lines ending in line feeds: as the terminal
        shows it, or as the pipe carried it."""
        if self.terminal:
            return screen(bytes(self.data))
        return bytes(self.data).replace(self.backend.newline, b"\n")

    def wait_for(self, predicate, what, seconds=WAIT_SECONDS):
        """Waits until `predicate` holds for text()."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while not predicate(self.text()):
                left = deadline - time.monotonic()
                if self.eof or left <= 0:
                    raise AssertionError("gave up waiting for %s; output ends %r; stderr %r" %
                                         (what, bytes(self.data[-600:]), bytes(self.errors[-2000:])))
                self.changed.wait(min(left, 0.5))

    def wait_bytes(self, needle, what, seconds=WAIT_SECONDS):
        """Waits until standard output holds `needle`, looking only at what
        came since the last look: for outputs of many megabytes, which
        text() would copy at every read."""
        deadline = time.monotonic() + seconds
        start = 0
        with self.changed:
            while self.data.find(needle, start) < 0:
                start = max(0, len(self.data) - len(needle) + 1)
                left = deadline - time.monotonic()
                if self.eof or left <= 0:
                    raise AssertionError("gave up waiting for %s; output ends %r; stderr %r" %
                                         (what, bytes(self.data[-600:]), bytes(self.errors[-2000:])))
                self.changed.wait(min(left, 0.5))

    def wait_line(self, line):
        line = b"\n" + line + b"\n"
        self.wait_for(lambda text: line in text, repr(line))

    def wait_watched(self, directory=None, relative="", seconds=WAIT_SECONDS):
        """Waits until a change in `directory` (the watched one by default;
        `relative` to it) is delivered: makes probe files there until the
        batch of one comes. Through a pipe nothing shows before a batch, and
        a system may watch a new directory only some time after it reported
        it. Returns at once when the run has failed instead."""
        directory = directory or self.path
        for _ in range(int(seconds / 0.2)):
            self.probes += 1
            name = PROBE.decode() + "%d" % self.probes
            probe = relative + "/" + name if relative else name
            if len(probe.encode("utf-16-le")) // 2 <= MAX_LISTED:
                mark = b"\nadded: %s\n" % probe.replace("/", self.backend.separator).encode()
            else:  # a record larger than any read
                mark = b"\nbuffer overflow\n"
            seen = len(self.text())
            # Created and closed unwritten: an addition and nothing more.
            os.close(os.open(os.path.join(directory, name), os.O_CREAT | os.O_WRONLY, 0o644))
            try:
                self.wait_for(lambda text: mark in text[seen:] or b" failed: " in text, "probe", seconds=0.2)
                return
            except AssertionError:
                if self.eof:
                    raise
        raise AssertionError("%s never watched: %r" % (directory, bytes(self.data[-300:])))

    def interrupt(self):
        """Ctrl+C: typed on the terminal, or SIGINT through a pipe."""
        if self.terminal:
            os.write(self.master, CTRL_C)
        else:
            self.proc.send_signal(signal.SIGINT)

    def finish(self, sig=None, seconds=WAIT_SECONDS):
        """Sends `sig` if given, waits for the end, returns the exit status."""
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            threads = thread_report(self.proc.pid)
            self.kill()
            raise AssertionError("no end within %d s; output ends %r\n%s" % (seconds, bytes(self.data[-600:]), threads))
        self._close(seconds)
        return self.proc.returncode

    def _close(self, seconds):
        self.resume()
        self.reader.join(seconds)
        if self.proc.stderr.closed:
            return
        self.proc.stderr.close()
        if self.terminal:
            os.close(self.master)
        elif self.socket:
            self.socket.close()
        elif self.proc.stdout:
            self.proc.stdout.close()

    def output(self, test):
        """After the end: the whole output with its line ends checked, parsed;
        nothing on standard error."""
        test.assertEqual(bytes(self.errors), b"", "standard error (sanitizer reports?)")
        return Output(unix_lines(bytes(self.data), self.backend.newline))

    def stop(self, test):
        """Ctrl+C: the run ends in order, status 0, nothing on standard error,
        `quit` at the end. Returns the whole output, checked."""
        self.interrupt()
        status = self.finish()
        output = self.output(test)
        test.assertTrue(output.quit, "no quit at the end: %r" % bytes(self.data[-300:]))
        test.assertEqual(status, 0)
        return output

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close(WAIT_SECONDS)


def thread_report(pid):
    """What each thread of a run that does not end is doing: its state, the
    signals pending for it and blocked in it, its system call, and its
    stack where gdb is there to read it."""
    lines = []
    tasks = "/proc/%d/task" % pid
    for task in sorted(os.listdir(tasks)) if os.path.isdir(tasks) else []:
        fields = {}
        try:
            with open(os.path.join(tasks, task, "status")) as status:
                for line in status:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
            with open(os.path.join(tasks, task, "syscall")) as syscall:
                fields["syscall"] = syscall.read().split(" ")[0].strip()
        except OSError:
            continue
        lines.append("thread %s %s: %s; pending %s (process %s), blocked %s; syscall %s" % (
            task, fields.get("Name"), fields.get("State"), fields.get("SigPnd"), fields.get("ShdPnd"),
            fields.get("SigBlk"), fields.get("syscall")))
    try:
        stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 12"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout
        lines += [line for line in stacks.decode(errors="replace").splitlines() if line.startswith(("#", "Thread"))]
    except (OSError, subprocess.TimeoutExpired):
        pass
    return "\n".join(lines)


class ScratchTest(unittest.TestCase):
    """A scratch tree per test; a run still going at the end is killed."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="treewatch-test-")
        os.chmod(self.root, 0o755)  # unprivileged runs must enter it
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        remove_tree(self.root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def touch(self, relative):
        with open(self.path(relative), "wb"):
            pass

    def start(self, path=None, **options):
        """Runs the binary on `path`, the scratch tree by default."""
        run = Run(self.root if path is None else path, **options)
        self.runs.append(run)
        return run

    def skip_where_missing(self, case):
        """Skips a scenario that the system or change source under test
        does not pass, with the reason backends.py gives."""
        backend = backends.current()
        reason = backend.skips.get(case)
        if reason:
            self.skipTest("%s: %s" % (backend.name, reason))

    def lines_until_end(self, run):
        """Ends the run in order after a last change, with no overflow;
        every change listed before that one, as "word: path" lines."""
        output = self.stop_after(run, "zz-end")
        self.assertEqual(output.overflows(), 0)
        return [b"%s: %s" % entry for entry in output.entries()][:-1]

    def stop_after(self, run, name="after"):
        """Makes `name` in the scratch tree and waits for its line, so that
        every change before it was read; then ends the run in order and
        checks that nothing failed. Returns the output."""
        self.touch(name)
        run.wait_line(b"added: " + name.encode())
        output = run.stop(self)
        self.assertEqual(output.failures, [])
        return output

    def mark_every_directory(self, run):
        """Makes a marker file in every directory of the tree and waits until
        each is listed: every directory is watched under its real path.
        Returns the markers and the two sync files made before them."""
        # The second sync file is read after the queue drained once more, so
        # a rescan that an overflow asked for is done before the markers.
        made = [b"zz_sync1", b"zz_sync2"]
        for sync in made:
            self.touch(sync.decode())
            run.wait_line(b"added: " + sync)
        markers = []
        for directory, _, _ in os.walk(self.root):
            marker = os.path.relpath(os.path.join(directory, "zz_marker"), self.root).encode()
            self.touch(marker.decode())
            markers.append(marker)
        for marker in markers:
            run.wait_line(b"added: " + marker)
        return set(made + markers)

    def stop_listing_only(self, run, known, what):
        """Marks every directory, ends the run, and checks that it failed
        nowhere and listed no path beyond the known ones and the markers.
        Returns the output."""
        markers = self.mark_every_directory(run)
        output = run.stop(self)
        self.assertEqual(output.failures, [])
        self.assertEqual(set(output.names()) - set(known) - markers, set(), what)
        return output


def descriptor_info(pid):
    """The lines of /proc/PID/fdinfo for every descriptor the process holds;
    one closed meanwhile is passed over."""
    for fd in os.listdir("/proc/%d/fdinfo" % pid):
        try:
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                lines = f.readlines()
        except OSError:
            continue
        yield from lines


RENAME_EXCHANGE = 2
AT_FDCWD = -100


def exchange(first, second):
    """Swaps two names in one step (renameat2 with RENAME_EXCHANGE)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(first), AT_FDCWD, os.fsencode(second), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), first)


def remove_tree(top):
    """Removes a tree of any depth: no recursion, paths relative to open
    directories."""
    if not os.path.lexists(top):
        return
    if not os.path.isdir(top) or os.path.islink(top):
        os.unlink(top)
        return
    stack = [(os.open(top, os.O_RDONLY | os.O_DIRECTORY), None)]
    while stack:
        fd, _ = stack[-1]
        os.chmod(fd, 0o700)
        descended = False
        with os.scandir(fd) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    child = os.open(entry.name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                    stack.append((child, entry.name))
                    descended = True
                    break
                os.unlink(entry.name, dir_fd=fd)
        if descended:
            continue
        fd, name = stack.pop()
        os.close(fd)
        if stack:
            os.rmdir(name, dir_fd=stack[-1][0])
    os.rmdir(top)


def main():
    unittest.main(verbosity=2)
