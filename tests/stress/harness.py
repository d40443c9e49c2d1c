"""Runs the real treewatch binary on a scratch tree and reads what it prints.

The binary comes from the TREEWATCH environment variable (CTest sets it).
Waits are generous and end as soon as what they wait for is there, so a
slow or loaded machine only makes a test slower, never red.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("TREEWATCH", "")
BANNER = b"Press Ctrl+C to quit\n\n"
QUIT = b"quit\n\n"
WAIT_SECONDS = 60
WORDS = (b"added", b"removed", b"modified", b"renamed old", b"renamed new", b"(unknown)")
LISTING_LINE = re.compile(rb"(" + b"|".join(re.escape(w) for w in WORDS) + rb"): ([^\n]*)\n")
FAILURE_LINE = re.compile(rb"[A-Za-z_]+ failed: 0x[0-9A-F]{8}\n")
# Files that wait_ready makes; Output leaves them out of its lists.
PROBE = b"zz-ready-"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


class Batch:
    def __init__(self, count, entries):
        self.count = count
        self.entries = entries  # [(word, name)], both bytes

    def __repr__(self):
        return "Batch(%d, %r)" % (self.count, self.entries)


class Output:
    """A whole run's output, checked line by line against what it may hold."""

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
                else:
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


class Watcher:
    """One run of the binary, its output collected by a thread of its own."""

    def __init__(self, root, as_nobody=False, env=None, read=True, pipe_size=None, sigint=signal.SIG_DFL):
        assert BINARY, "set TREEWATCH to the binary under test"
        self.root = root
        command = (NOBODY if as_nobody else []) + [BINARY, root]
        environment = dict(os.environ)
        environment.setdefault("LC_ALL", "C.UTF-8")
        environment.update(env or {})
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                                     preexec_fn=child_setup(sigint))
        if pipe_size:
            import fcntl
            fcntl.fcntl(self.proc.stdout.fileno(), 1031, pipe_size)  # F_SETPIPE_SZ
        self.data = bytearray()
        self.errors = bytearray()
        self.changed = threading.Condition()
        self.eof = False
        self.reading = threading.Event()
        if read:
            self.reading.set()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.error_reader = threading.Thread(target=self._drain_errors, daemon=True)
        self.error_reader.start()

    def pause(self):
        """Stops reading standard output: the pipe fills up and the watcher
        blocks writing. What one read already took may still arrive."""
        self.reading.clear()

    def resume(self):
        self.reading.set()

    def blocked_in(self, syscalls, first_argument=None):
        """True when a thread of the watcher sits in one of `syscalls` (x86_64
        numbers), with that first argument if given, seen twice a moment
        apart."""
        def sitting():
            found = set()
            task_dir = "/proc/%d/task" % self.proc.pid
            for task in os.listdir(task_dir):
                try:
                    with open(os.path.join(task_dir, task, "syscall")) as f:
                        fields = f.read().split()
                except OSError:
                    continue
                if fields and fields[0] in syscalls and first_argument in (None, fields[1]):
                    found.add(task)
            return found
        first = sitting()
        if not first:
            return False
        time.sleep(0.1)
        return bool(first & sitting())

    def blocked_writing(self):
        """True when the watcher is stuck in write() on standard output."""
        return self.blocked_in({"1"}, "0x1")

    def _read(self):
        while True:
            self.reading.wait()
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            with self.changed:
                if not chunk:
                    self.eof = True
                else:
                    self.data += chunk
                self.changed.notify_all()
            if not chunk:
                return

    def _drain_errors(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self.errors += chunk

    def wait_for(self, predicate, what, seconds=WAIT_SECONDS):
        deadline = time.monotonic() + seconds
        with self.changed:
            while not predicate(bytes(self.data)):
                left = deadline - time.monotonic()
                if self.eof or left <= 0:
                    raise AssertionError("gave up waiting for %s; output ends %r; stderr %r" %
                                         (what, bytes(self.data[-600:]), bytes(self.errors[-2000:])))
                self.changed.wait(min(left, 0.5))

    def wait_ready(self):
        """Waits until the first read is set up: a probe file made in the
        root is listed (ticks do not show through a pipe until a batch
        flushes them). Returns at once when the run failed instead."""
        for attempt in range(int(WAIT_SECONDS / 0.2)):
            probe = PROBE + b"%d" % attempt
            with open(os.path.join(self.root, probe.decode()), "wb"):
                pass
            line = b"\nadded: " + probe + b"\n"
            try:
                self.wait_for(lambda d: line in d or b" failed: " in d, "probe", seconds=0.2)
                return
            except AssertionError:
                if self.eof:
                    raise
        raise AssertionError("the first read never came up: %r" % bytes(self.data[-300:]))

    def wait_line(self, line):
        line = b"\n" + line + b"\n"
        self.wait_for(lambda d: line in d, repr(line))

    def finish(self, sig=signal.SIGINT, seconds=WAIT_SECONDS):
        """Sends `sig`, waits for the end, returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("no end %d s after signal %d; output ends %r" %
                                 (seconds, sig, bytes(self.data[-600:])))
        self.resume()
        self.reader.join(seconds)
        self.error_reader.join(seconds)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def stop(self, test):
        """Ctrl+C: the run ends in order, status 0, nothing on stderr.
        Returns the whole output, checked."""
        status = self.finish()
        output = Output(bytes(self.data))
        test.assertEqual(bytes(self.errors), b"", "stderr (sanitizer reports?)")
        test.assertTrue(output.quit, "no quit at the end: %r" % bytes(self.data[-300:]))
        test.assertEqual(status, 0)
        return output

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            self.finish()


class TreeTest(unittest.TestCase):
    """A scratch tree per test; a watcher still running at the end is killed."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="treewatch-stress-")
        os.chmod(self.root, 0o755)  # the unprivileged runs must enter it
        self.watchers = []

    def tearDown(self):
        for watcher in self.watchers:
            watcher.kill()
        remove_tree(self.root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def watch(self, **options):
        watcher = Watcher(self.root, **options)
        self.watchers.append(watcher)
        return watcher

    def touch(self, relative):
        with open(self.path(relative), "wb"):
            pass

    def mark_every_directory(self, watcher):
        """Makes a marker file in every directory of the tree and waits until
        each is listed: every directory is watched under its real path.
        Returns the markers and the two sync files made before them."""
        # The second sync file is read after the queue drained once more, so
        # a rescan that an overflow asked for is done before the markers.
        made = [b"zz_sync1", b"zz_sync2"]
        for sync in made:
            self.touch(sync.decode())
            watcher.wait_line(b"added: " + sync)
        markers = []
        for directory, _, _ in os.walk(self.root):
            marker = os.path.relpath(os.path.join(directory, "zz_marker"), self.root).encode()
            self.touch(marker.decode())
            markers.append(marker)
        for marker in markers:
            watcher.wait_line(b"added: " + marker)
        return set(made + markers)

    def stop_listing_only(self, watcher, known, what):
        """Marks every directory, ends the run, and checks that it failed
        nowhere and listed no path beyond the known ones and the markers.
        Returns the output."""
        markers = self.mark_every_directory(watcher)
        output = watcher.stop(self)
        self.assertEqual(output.failures, [])
        self.assertEqual(set(output.names()) - set(known) - markers, set(), what)
        return output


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
