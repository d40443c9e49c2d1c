"""One run of the binary under test, through a pipe or in a pseudo-terminal,
its output collected by a thread of its own.

Waits are generous and end as soon as what they wait for is there, so a
loaded machine only makes a scenario slower, never red.
"""
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stress"))
import harness  # noqa: E402

WAIT_SECONDS = harness.WAIT_SECONDS
CTRL_C = b"\x03"
MAX_LISTED = 259  # UTF-16 units of the longest path listed
ESCAPE = re.compile(rb"\x1b\[(\??)(\d*)([A-Za-z])")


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


class Session:
    def __init__(self, backend, path, terminal=False, packets=False, unprivileged=False, locale="C.UTF-8",
                 output=None, file_size=None):
        """`packets`: standard output is a socket that keeps the bounds of
        each write, and `writes` lists what each write carried. `output`:
        standard output is that file, read by nobody here, and `file_size`
        the most it may grow to."""
        self.backend = backend
        self.terminal = terminal
        self.socket = None
        command = backend.command(path, unprivileged)
        environment = backend.environment(locale)
        setup = harness.child_setup(file_size=file_size)
        if terminal:
            self.master, slave = pty.openpty()
            # No echo, so Ctrl+C shows no "^C"; the terminal stays cooked, so
            # Ctrl+C turns into SIGINT for the program, which setsid makes
            # the terminal's foreground process.
            attributes = termios.tcgetattr(slave)
            attributes[3] &= ~termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, attributes)
            self.proc = subprocess.Popen(["setsid", "--ctty"] + command, stdin=slave, stdout=slave,
                                         stderr=subprocess.PIPE, env=environment, preexec_fn=setup)
            os.close(slave)
            source = self.master
        elif packets:
            self.socket, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=theirs.fileno(),
                                         stderr=subprocess.PIPE, env=environment, preexec_fn=setup)
            theirs.close()
            source = self.socket.fileno()
        elif output:
            with open(output, "wb") as target:
                self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=target,
                                             stderr=subprocess.PIPE, env=environment, preexec_fn=setup)
            source = None
        else:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=environment, preexec_fn=setup)
            source = self.proc.stdout.fileno()
        self.data = bytearray()
        self.writes = []
        self.errors = bytearray()
        self.changed = threading.Condition()
        self.eof = False
        self.probes = 0
        self.reader = threading.Thread(target=self._read, args=(source, self.proc.stderr.fileno()), daemon=True)
        self.reader.start()

    def _read(self, out, err):
        """Collects both streams until they close, or until the program has
        ended and they are drained: a process it started may hold them open."""
        streams = {err: self.errors}
        if out is not None:
            streams[out] = self.data
        while streams:
            ended = self.proc.poll() is not None
            ready, _, _ = select.select(list(streams), [], [], 0 if ended else 0.2)
            if ended and not ready:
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

    def text(self):
        """The output so far as lines ending in line feeds: as the terminal
        shows it, or as the pipe carried it."""
        if self.terminal:
            return screen(bytes(self.data))
        return bytes(self.data).replace(self.backend.newline, b"\n")

    def wait_for(self, predicate, what, seconds=WAIT_SECONDS):
        deadline = time.monotonic() + seconds
        with self.changed:
            while not predicate(self.text()):
                left = deadline - time.monotonic()
                if self.eof or left <= 0:
                    raise AssertionError("gave up waiting for %s; output ends %r; stderr %r" %
                                         (what, bytes(self.data[-600:]), bytes(self.errors[-2000:])))
                self.changed.wait(min(left, 0.5))

    def wait_line(self, line):
        line = b"\n" + line + b"\n"
        self.wait_for(lambda text: line in text, repr(line))

    def wait_watched(self, directory, relative=""):
        """Waits until a change in `directory` (`relative` to the watched one)
        is delivered: makes probe files there until the batch of one comes.
        Through a pipe nothing shows before a batch, and a system may watch a
        new directory only some time after it reported it. Returns at once
        when the run has failed instead."""
        for attempt in range(int(WAIT_SECONDS / 0.2)):
            self.probes += 1
            name = harness.PROBE.decode() + "%d" % self.probes
            probe = relative + "/" + name if relative else name
            if len(probe.encode("utf-16-le")) // 2 <= MAX_LISTED:
                mark = b"\nadded: %s\n" % probe.replace("/", self.backend.separator).encode()
            else:  # delivered, not listed: its batch alone tells
                mark = b"\nret_size: %d\n" % self.backend.record_bytes(probe)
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

    def finish(self, seconds=WAIT_SECONDS):
        """Waits for the end; returns the exit status."""
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("no end within %d s; output ends %r" % (seconds, bytes(self.data[-600:])))
        self._close(seconds)
        return self.proc.returncode

    def _close(self, seconds):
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
        return harness.Output(unix_lines(bytes(self.data), self.backend.newline))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close(WAIT_SECONDS)
