"""What --rescan costs: memory per kept entry, the time of a rescan, and the
start-up with and without it.

    python3 bench/rescan.py BUILD [--wine64 EXE --wine-prefix DIR] [--sizes 10000,100000] [--rounds 3]

For each size a tree of that many entries (a directory per 100 files) is
made under /tmp, and one of as many directories for the start-up. The
Linux program runs without CAP_SYS_ADMIN (inotify, whose queue overflows
when the watcher is stopped; the whole file system's does not). Each figure
is the median of the rounds:

- start-up: from the start to "treewatch: ready", without and with --rescan;
- memory per entry: the resident set once ready, with --rescan less
  without, over the entries;
- rescan: the watcher stopped while max_queued_events + 1,000 changes are
  made to two files, then let go; from then to its overflow note, which
  goes out with the rescan's lines in one write, with --rescan less
  without.

Under Wine (the 64-bit program) only start-up and memory are measured:
Wine's own queue overflows at a pace this script cannot stop.
Prints a Markdown table on standard output.
"""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import wine  # noqa: E402

WITHOUT_CAP_SYS_ADMIN = ["setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin", "--"]


def make_tree(root, entries, files_per_directory):
    os.makedirs(root)
    directory = None
    for number in range(entries):
        if files_per_directory == 0 or number % (files_per_directory + 1) == 0:
            directory = os.path.join(root, "d%06d" % number)
            os.mkdir(directory)
        else:
            os.close(os.open(os.path.join(directory, "file-%06d.txt" % number), os.O_CREAT | os.O_WRONLY, 0o644))


def resident_kib(pid):
    total = 0
    for child in [pid] + children(pid):
        try:
            with open("/proc/%d/status" % child) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def wait_for(stream, text, deadline):
    """Reads `stream` until `text` comes; returns the moment it did."""
    seen = b""
    while text not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise RuntimeError("no %r within the time" % text)
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            raise RuntimeError("ended before %r: %r" % (text, seen[-300:]))
        seen += chunk
    return time.monotonic()


class Run:
    def __init__(self, command, env=None):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=env)
        self.ready = wait_for(self.proc.stderr, b"treewatch: ready", self.started + 600) - self.started

    def end(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def settle(seconds=0.5):
    time.sleep(seconds)


def rescan_seconds(command, root, queued):
    """From SIGCONT to the overflow note, for a watcher stopped while
    `queued` + 1,000 changes were made."""
    run = Run(command)
    settle()
    first, second = os.path.join(root, "touched-a"), os.path.join(root, "touched-b")
    for path in (first, second):
        open(path, "wb").close()
    settle()
    run.proc.send_signal(signal.SIGSTOP)
    for number in range(queued + 1000):
        os.utime(first if number % 2 == 0 else second, (number, number))
    started = time.monotonic()
    run.proc.send_signal(signal.SIGCONT)
    noted = wait_for(run.proc.stdout, b"buffer overflow", started + 600)
    run.end()
    for path in (first, second):
        os.unlink(path)
    return noted - started


def measure(name, base, env, root, entries, rounds, queued):
    plain, kept, memory, rescans = [], [], [], []
    for _ in range(rounds):
        where = wine.windows_path(root) if env else root
        run = Run(base + ["-q", where], env)
        settle()
        plain_kib = resident_kib(run.proc.pid)
        plain.append(run.ready)
        run.end()
        run = Run(base + ["-q", "--rescan", where], env)
        settle()
        memory.append((resident_kib(run.proc.pid) - plain_kib) * 1024.0 / entries)
        kept.append(run.ready)
        run.end()
        if queued:
            # Only the removals are listed: the modifications the queue held
            # would cost their lines in both runs alike.
            quiet = ["--events=removed"]
            without = rescan_seconds(base + ["-q"] + quiet + [root], root, queued)
            with_rescan = rescan_seconds(base + ["-q", "--rescan"] + quiet + [root], root, queued)
            rescans.append(with_rescan - without)
    row = "| %s | %s | %.3f s | %.3f s | %.0f B |" % (name, format(entries, ","), statistics.median(plain),
                                                       statistics.median(kept), statistics.median(memory))
    row += " %.3f s |" % statistics.median(rescans) if rescans else " – |"
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--wine64")
    parser.add_argument("--wine-prefix")
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tmp", default="/tmp")
    arguments = parser.parse_args()
    with open("/proc/sys/fs/inotify/max_queued_events") as f:
        queued = int(f.read())
    ways = [("Linux, inotify", WITHOUT_CAP_SYS_ADMIN + [os.path.join(arguments.build, "treewatch")], None, queued)]
    if arguments.wine64:
        env = wine.environment(arguments.wine_prefix, 64)
        ways.append(("Windows 64-bit, Wine", [wine.loader(64), arguments.wine64], env, 0))
    print("| program | entries | start-up | start-up with --rescan | memory per kept entry | rescan |")
    print("|---|---|---|---|---|---|")
    scratch = tempfile.mkdtemp(prefix="rescan-bench-", dir=arguments.tmp)
    try:
        for size in [int(s) for s in arguments.sizes.split(",")]:
            for shape, files in (("entries", 100), ("directories", 0)):
                root = os.path.join(scratch, "%s-%d" % (shape, size))
                make_tree(root, size, files)
                for name, base, env, limit in ways:
                    label = name if shape == "entries" else name + ", all directories"
                    print(measure(label, base, env, root, size, arguments.rounds, limit if shape == "entries" else 0))
                    sys.stdout.flush()
                shutil.rmtree(root)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
