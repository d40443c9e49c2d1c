#!/usr/bin/env python3
"""Runs the watcher benchmarks side by side; see bench/README.md.

Every watcher runs under a pseudo-terminal of its own, one at a time, on the
same trees, so that each sees the same machine. A change counts as listed
when a complete output line holding its unique name has arrived.
"""

import argparse
import glob
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# Names the bench creates; nothing else in the trees matches.
NAME = re.compile(rb"(?:ready|lat|probe|burst|race|elsewhere|in_view)_\d+")
OVERFLOW = re.compile(rb"(?i)overflow")

DEFAULT_WATCHERS = [
    ("treewatch", "{build}/treewatch {dir}"),
    ("inotifywait", "inotifywait -m -r {dir}"),
    # Its default latency of one second would hold every event back that long;
    # without --allow-overflow it ends at the first overflow, which its own
    # walk of a large tree can cause; -x prints the overflow flag.
    ("fswatch", "fswatch -r -x -l 0.001 --allow-overflow {dir}"),
]
# The kernel's cost of start-up, measured with the start-up rounds: watches
# added through /proc/self/fd, and through a working directory moved along.
FLOORS = [
    ("floor", "{build}/bench/floor {dir}"),
    ("floor -d", "{build}/bench/floor -d {dir}"),
]
# The least a watcher can do per change, measured with the latency rounds:
# one per kernel interface; the fanotify one needs CAP_SYS_ADMIN.
LATENCY_FLOORS = [("floor", "{build}/bench/floor {dir}")]
FANOTIFY_FLOOR = ("floor-fanotify", "{build}/bench/floor_fanotify {dir}")
# The inotify source of treewatch as root: without CAP_SYS_ADMIN.
WITHOUT_CAP_SYS_ADMIN = "setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin --"


class Watcher:
    """One watcher process under a pseudo-terminal, its output read live."""

    def __init__(self, command, directory, build, prefix=(), live=True):
        argv = list(prefix) + [a.format(dir=directory, build=build) for a in shlex.split(command)]
        master, slave = pty.openpty()
        self.launched = time.perf_counter()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=directory,
                                     start_new_session=True, close_fds=True)
        os.close(slave)
        self.master = master
        self.cond = threading.Condition()
        self.seen = {}  # name -> when its line arrived
        self.overflows = 0
        self.last_new = self.launched
        self.tail = b""
        self.received = 0
        self.closed = False
        # Without a reader thread the caller reads, as it waits: no thread
        # switch between the output's arrival and its time stamp.
        self.reader = threading.Thread(target=self._read, daemon=True) if live else None
        if self.reader:
            self.reader.start()

    def _read(self):
        while self._take():
            pass

    def _take(self):
        """Reads what has come and notes its names; False at the end."""
        try:
            data = os.read(self.master, 1 << 16)
        except OSError:
            data = b""
        now = time.perf_counter()
        if not data:
            with self.cond:
                self.closed = True
                self.cond.notify_all()
            return False
        self.received += len(data)
        text = self.tail + data
        cut = text.rfind(b"\n")
        if cut < 0:
            self.tail = text[-4096:]
            return True
        lines, self.tail = text[:cut + 1], text[cut + 1:]
        names = NAME.findall(lines)
        overflows = len(OVERFLOW.findall(lines))
        if not names and not overflows:
            return True  # nothing to note: back to reading at once
        with self.cond:
            fresh = False
            for name in names:
                if name not in self.seen:
                    self.seen[name] = now
                    fresh = True
            if fresh:
                self.last_new = now
            self.overflows += overflows
            self.cond.notify_all()
        return True

    def wait_for(self, name, timeout):
        """When `name`'s line arrived, or None after `timeout` seconds."""
        end = time.perf_counter() + timeout
        if self.reader is None:
            while name not in self.seen:
                left = end - time.perf_counter()
                if left <= 0 or self.closed:
                    return None
                if select.select([self.master], [], [], left)[0]:
                    self._take()
            return self.seen[name]
        with self.cond:
            while name not in self.seen:
                left = end - time.perf_counter()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cond.wait(left)
            return self.seen[name]

    def wait_quiet(self, expected, quiet, limit):
        """Waits until all `expected` names are in, or none new came for
        `quiet` seconds, or `limit` seconds passed."""
        end = time.perf_counter() + limit
        with self.cond:
            while True:
                if all(name in self.seen for name in expected):
                    return
                now = time.perf_counter()
                if now >= end or now - self.last_new >= quiet or self.proc.poll() is not None:
                    return
                self.cond.wait(min(0.2, end - now))

    def count(self, names):
        with self.cond:
            return sum(1 for name in names if name in self.seen)

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def inotify_watches(self):
        total = 0
        for path in glob.glob(f"/proc/{self.proc.pid}/fdinfo/*"):
            try:
                with open(path) as info:
                    total += sum(1 for line in info if line.startswith("inotify wd:"))
            except OSError:
                pass
        return total

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.reader:
            self.reader.join(5)
        os.close(self.master)


def touch(path):
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


def wait_ready(watcher, directory, timeout=60.0):
    """Creates ready_N files until the watcher lists one, then lets it settle."""
    end = time.perf_counter() + timeout
    index = 0
    while time.perf_counter() < end:
        name = b"ready_%06d" % index
        touch(os.path.join(directory, name.decode()))
        if watcher.wait_for(name, 0.05) is not None:
            time.sleep(0.3)
            return True
        index += 1
    return False


def fresh_dir(root, name):
    path = os.path.join(root, name)
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    return path


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def summary(values):
    return {"min": min(values), "median": statistics.median(values), "rounds": values}


# --- the measures: each runs one round for one watcher -------------------

def latency_round(command, args, root):
    directory = fresh_dir(root, "latency")
    watcher = Watcher(command, directory, args.build, live=False)
    times, missed = [], 0
    try:
        if not wait_ready(watcher, directory):
            raise RuntimeError("never ready")
        for i in range(args.changes):
            name = b"lat_%06d" % i
            path = os.path.join(directory, name.decode())
            start = time.perf_counter()
            touch(path)
            seen = watcher.wait_for(name, 5.0)
            if seen is None:
                missed += 1
            else:
                times.append((seen - start) * 1e6)
            time.sleep(0.005)
    finally:
        watcher.stop()
    return {"median": statistics.median(times), "p99": percentile(times, 0.99), "max": max(times),
            "missed": missed}


def make_tree(root, directories, files_per_dir):
    """Directories breadth first with fan-out 10; returns the top and the
    last one made."""
    top = fresh_dir(root, f"tree{directories}")
    return top, fill_tree(top, directories, files_per_dir)


def make_project(root, sources, modules):
    """A tree shaped like a JavaScript project: `sources` directories under
    src/ with 3 files each, `modules` under node_modules/ with 2 each.
    Returns the top and the last source directory."""
    top = fresh_dir(root, "project")
    touch(os.path.join(top, "package.json"))
    for part in ("src", "node_modules"):
        os.mkdir(os.path.join(top, part))
    fill_tree(os.path.join(top, "node_modules"), modules, 2)
    return top, fill_tree(os.path.join(top, "src"), sources, 3)


def fill_tree(top, directories, files_per_dir):
    """Makes the directories below `top`; returns the last one made."""
    queue = [top]
    made = 0
    last = top
    head = 0
    while made < directories:
        parent = queue[head]
        head += 1
        for child in range(10):
            if made == directories:
                break
            path = os.path.join(parent, f"d{child}")
            os.mkdir(path)
            for f in range(files_per_dir):
                touch(os.path.join(path, f"f{f}"))
            queue.append(path)
            last = path
            made += 1
    return last


def warm(top):
    """Reads every directory once, so that no watcher pays for the first
    access time updates or a cold directory cache."""
    for _ in os.walk(top):
        pass


def startup_round(command, args, tree, last):
    for entry in os.listdir(last):
        if entry.startswith("probe_"):
            os.unlink(os.path.join(last, entry))
    watcher = Watcher(command, tree, args.build)
    try:
        index, seen = 0, None
        end = watcher.launched + 300
        while seen is None and time.perf_counter() < end and watcher.proc.poll() is None:
            name = b"probe_%06d" % index
            touch(os.path.join(last, name.decode()))
            index += 1
            time.sleep(0.002)
            with watcher.cond:
                if watcher.seen:
                    seen = min(watcher.seen.values())
        if seen is None:
            raise RuntimeError("never listed a probe")
        time.sleep(0.5)
        return {"seconds": seen - watcher.launched, "peak_rss_mib": watcher.peak_rss_kib() / 1024,
                "watches": watcher.inotify_watches()}
    finally:
        watcher.stop()


def run_burst(watcher, directory, args, files, dirs, pause_ms, prefix):
    expected = [b"%s_%06d" % (prefix.encode(), i) for i in range(files)]
    start = time.perf_counter()
    subprocess.run([os.path.join(args.build, "bench", "make_files"), directory, prefix, str(files), str(dirs),
                    str(pause_ms), "1" if args.burst_rename and prefix == "burst" else "0"], check=True)
    made = time.perf_counter()
    watcher.wait_quiet(expected, args.quiet, args.limit)
    with watcher.cond:
        times = [watcher.seen[name] for name in expected if name in watcher.seen]
        listed = len(times)
        overflows = watcher.overflows
    return {
        "listed": listed,
        "listed_pct": 100.0 * listed / files,
        "overflow_notes": overflows,
        "create_s": made - start,
        "last_name_s": (max(times) - start) if times else float("nan"),
    }


def burst_round(command, args, root, files, dirs, pause_ms=0, prefix="burst"):
    directory = fresh_dir(root, "burst")
    watcher = Watcher(command, directory, args.build)
    try:
        if not wait_ready(watcher, directory):
            raise RuntimeError("never ready")
        return run_burst(watcher, directory, args, files, dirs, pause_ms, prefix)
    finally:
        watcher.stop()
        shutil.rmtree(directory, ignore_errors=True)


def cpu_split(pid):
    """User and system time, in seconds, of a process and all its threads."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(pid):
    return sum(cpu_split(pid))


def elsewhere_round(command, args, root, changes):
    """A quiet watched directory beside a busy one on the same file system:
    lines and overflow notes that the busy one causes, and the watcher's
    processor time per change there."""
    quiet = fresh_dir(root, "quiet")
    busy = fresh_dir(root, "busy")
    watcher = Watcher(command, quiet, args.build)
    try:
        if not wait_ready(watcher, quiet):
            raise RuntimeError("never ready")
        with watcher.cond:
            before_lines, before_overflows = len(watcher.seen), watcher.overflows
        cpu = cpu_seconds(watcher.proc.pid)
        subprocess.run([os.path.join(args.build, "bench", "make_files"), busy, "elsewhere", str(changes), "0", "0"],
                       check=True)
        time.sleep(args.quiet)
        cpu = cpu_seconds(watcher.proc.pid) - cpu
        with watcher.cond:
            lines, overflows = len(watcher.seen) - before_lines, watcher.overflows - before_overflows
        return {"lines": lines, "overflow_notes": overflows, "cpu_us_per_change": cpu * 1e6 / changes}
    finally:
        watcher.stop()
        shutil.rmtree(busy, ignore_errors=True)
        shutil.rmtree(quiet, ignore_errors=True)


def new_dirs_elsewhere_round(command, args, root):
    """A small watched tree (three directories) beside a load that makes new
    directories on the same file system, each with a file, then touches every
    file: what the watcher costs the load (its time, against the same load
    with no watcher), and the watcher's processor time and peak memory.
    Without a command, the load alone."""
    quiet = fresh_dir(root, "small")
    os.makedirs(os.path.join(quiet, "a", "b"))
    busy = fresh_dir(root, "load")
    watcher = Watcher(command, quiet, args.build) if command else None
    try:
        if watcher and not wait_ready(watcher, quiet):
            raise RuntimeError("never ready")
        cpu = cpu_seconds(watcher.proc.pid) if watcher else 0
        started = time.monotonic()
        dirs = args.new_dirs
        subprocess.run([os.path.join(args.build, "bench", "make_files"), busy, "load", str(dirs), str(dirs), "0"],
                       check=True)
        for entry in os.scandir(busy):
            for inner in os.scandir(entry.path):
                os.utime(inner.path)
        figures = {"load_seconds": time.monotonic() - started}
        if watcher:
            time.sleep(args.quiet)
            with watcher.cond:
                lines = len(watcher.seen)
            figures.update(watcher_cpu_seconds=cpu_seconds(watcher.proc.pid) - cpu,
                           peak_mib=watcher.peak_rss_kib() / 1024, lines=lines)
        return figures
    finally:
        if watcher:
            watcher.stop()
        shutil.rmtree(busy, ignore_errors=True)
        shutil.rmtree(quiet, ignore_errors=True)


def cpu_round(command, args, root):
    """Processor time per change of a burst in the watched directory: the
    watcher's in user space and in the kernel, and the writer's in the kernel,
    where the kernel builds each event. Without a command, the writer alone."""
    directory = fresh_dir(root, "cpu")
    watcher = Watcher(command, directory, args.build) if command else None
    try:
        if watcher and not wait_ready(watcher, directory):
            raise RuntimeError("never ready")
        user, system = cpu_split(watcher.proc.pid) if watcher else (0, 0)
        files = args.cpu_files
        writer = subprocess.Popen([os.path.join(args.build, "bench", "make_files"), directory, "burst", str(files)])
        _, status, usage = os.wait4(writer.pid, 0)
        writer.returncode = os.waitstatus_to_exitcode(status)
        if writer.returncode != 0:
            raise RuntimeError("make_files failed")
        figures = {"writer_sys_us": usage.ru_stime * 1e6 / files}
        if watcher:
            expected = [b"burst_%06d" % i for i in range(files)]
            watcher.wait_quiet(expected, args.quiet, args.limit)
            time.sleep(0.2)
            after_user, after_system = cpu_split(watcher.proc.pid)
            figures.update({"watcher_user_us": (after_user - user) * 1e6 / files,
                            "watcher_sys_us": (after_system - system) * 1e6 / files,
                            "listed": watcher.count(expected)})
        return figures
    finally:
        if watcher:
            watcher.stop()
        shutil.rmtree(directory, ignore_errors=True)


def callgrind_total(paths):
    total = 0
    for path in paths:
        with open(path) as dump:
            for line in dump:
                if line.startswith("totals:") or line.startswith("summary:"):
                    total += int(line.split()[1])
                    break
    return total


def cost_round(command, args, root):
    """Instructions, all threads together, from the watcher being ready until
    the last name of a 10,000-file burst is listed, per listed name."""
    def burst(watcher, directory):
        result = run_burst(watcher, directory, args, 10000, 0, 0, "burst")
        return result["listed"], result["listed"]
    return callgrind_round(command, args, root, burst)


def left_out_cost_round(command, args, root):
    """Instructions, all threads together, from the watcher being ready until
    a name made in view after a 10,000-file burst in node_modules (made
    before the start, met first in the burst) is listed, per file made."""
    def burst(watcher, directory):
        subprocess.run([os.path.join(args.build, "bench", "make_files"), os.path.join(directory, "node_modules"),
                        "burst", "10000", "0", "0"], check=True)
        result = run_burst(watcher, directory, args, 1, 0, 0, "in_view")
        return 10000, result["listed"]
    return callgrind_round(command, args, root, burst, made_first=["node_modules"])


def callgrind_round(command, args, root, burst, made_first=()):
    """The instructions of the watcher under callgrind while `burst(watcher,
    directory)` runs, divided by the changes it returns, with the names it
    says were listed; `made_first` are directories made before the start."""
    directory = fresh_dir(root, "cost")
    for name in made_first:
        os.mkdir(os.path.join(directory, name))
    dumps = tempfile.mkdtemp(prefix="callgrind-", dir=root)
    out = os.path.join(dumps, "cg.out")
    # valgrind follows no exec: a command run through setpriv has it after
    # setpriv's own options, so that it runs the watcher itself.
    argv = shlex.split(command)
    after = argv.index("--") + 1 if argv[0] == "setpriv" and "--" in argv else 0
    valgrind = ["valgrind", "--tool=callgrind", "-q", f"--callgrind-out-file={out}"]
    watcher = Watcher(shlex.join(argv[:after] + valgrind + argv[after:]), directory, args.build)
    try:
        if not wait_ready(watcher, directory, timeout=300):
            raise RuntimeError("never ready under valgrind")
        subprocess.run(["callgrind_control", "-z", str(watcher.proc.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        changes, listed = burst(watcher, directory)
        before = set(glob.glob(out + "*"))
        subprocess.run(["callgrind_control", "-d", str(watcher.proc.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        dumped = set()
        for _ in range(600):
            dumped = set(glob.glob(out + "*")) - before
            if dumped:
                break
            time.sleep(0.1)
        time.sleep(1.0)  # let the dump finish writing
        total = callgrind_total(sorted(dumped))
    finally:
        watcher.stop()
        shutil.rmtree(directory, ignore_errors=True)
        shutil.rmtree(dumps, ignore_errors=True)
    return {"instructions_per_change": total / max(1, changes), "listed": listed}


# --- driver ---------------------------------------------------------------

def per_change_floors(args):
    """The floors of the latency and processor-time measures."""
    return [] if args.no_floor else LATENCY_FLOORS + ([FANOTIFY_FLOOR] if os.geteuid() == 0 else [])


def own_floor(name, command, chosen):
    """The floor of the kernel interface that a watcher reads: as chosen with
    --floor-of, else by its name ("fanotify" or "inotify" in it), else
    fanotify's for treewatch run as root with CAP_SYS_ADMIN kept, inotify's
    for every other."""
    if name in chosen:
        return chosen[name]
    if "fanotify" in name:
        return FANOTIFY_FLOOR[0]
    if "inotify" in name:
        return LATENCY_FLOORS[0][0]
    as_root = os.geteuid() == 0 and WITHOUT_CAP_SYS_ADMIN.split()[0] not in command
    return FANOTIFY_FLOOR[0] if as_root and "treewatch" in command else LATENCY_FLOORS[0][0]


def add_floor_ratios(figures, title, watchers, chosen):
    """Each watcher's median latency over its own floor's, round by round."""
    for name, command in watchers:
        floor = own_floor(name, command, chosen)
        if floor not in figures or name not in figures:
            continue
        mine = figures[name][title]["median"]["rounds"]
        floors = figures[floor][title]["median"]["rounds"]
        figures[name][title]["median ÷ own floor's"] = summary([a / b for a, b in zip(mine, floors)])
        figures[name][title]["own floor"] = floor


def fmt(value):
    if isinstance(value, float):
        return f"{value:,.3f}" if abs(value) < 10 else f"{value:,.0f}"
    return f"{value:,}"


def print_table(results, out):
    out.write("| measure | figure | " + " | ".join(results["watchers"]) + " |\n")
    out.write("|---|---|" + "---|" * len(results["watchers"]) + "\n")
    rows = {}
    for watcher, measures in results["figures"].items():
        for measure, figures in measures.items():
            for figure, stats in figures.items():
                rows.setdefault((measure, figure), {})[watcher] = stats
    for (measure, figure), cells in rows.items():
        line = [measure, figure + " (median / min)"]
        if all(isinstance(stats, str) for stats in cells.values()):
            line[1] = figure
        for watcher in results["watchers"]:
            stats = cells.get(watcher)
            if isinstance(stats, str):
                line.append(stats)
            else:
                line.append(f"{fmt(stats['median'])} / {fmt(stats['min'])}" if stats else "")
        out.write("| " + " | ".join(line) + " |\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--watcher", action="append", metavar="NAME=COMMAND",
                        help="a watcher to measure; COMMAND may use {dir} and {build} "
                             "(default: treewatch, inotifywait -m -r, fswatch -r -x -l 0.001 --allow-overflow)")
    parser.add_argument("--build", default=os.path.join(REPO, "build-bench"),
                        help="where bench/setup.sh built treewatch and the bench's helpers")
    parser.add_argument("--no-floor", action="store_true", help="leave the floors out of the latency and start-up rounds")
    parser.add_argument("--floor-of", action="append", default=[], metavar="NAME=FLOOR",
                        help="the floor (floor or floor-fanotify) that a watcher's latency is divided by "
                             "(default: by its name and how it runs; see bench/README.md)")
    parser.add_argument("--only", default="latency,startup,burst,race,cost",
                        help="comma-separated measures to run (also: root, the start-up on /; elsewhere; project;"
                             " left-out, the cost of a burst in node_modules; new-dirs-elsewhere, a small tree"
                             " beside a load of new directories)")
    parser.add_argument("--elsewhere", type=int, default=1000000,
                        help="files made beside the quiet watched directory")
    parser.add_argument("--new-dirs", type=int, default=100000,
                        help="directories the load makes beside the small tree (--only new-dirs-elsewhere)")
    parser.add_argument("--cpu-files", type=int, default=100000,
                        help="files in the burst of the processor-time measure (--only cpu)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cost-rounds", type=int, default=1)
    parser.add_argument("--changes", type=int, default=200, help="creations per latency round")
    parser.add_argument("--sizes", default="10000,100000", help="directories in the start-up trees")
    parser.add_argument("--bursts", default="10000,100000", help="files in the bursts")
    parser.add_argument("--burst-dirs", default="0,100",
                        help="new directories each burst's files go to, made during the burst (0: the watched one); "
                             "as many as files gives a burst of new directories")
    parser.add_argument("--burst-rename", action="store_true",
                        help="each new directory of a burst is renamed once its files are made")
    parser.add_argument("--project", default="300,30000",
                        help="source and node_modules directories of the project tree (--only project)")
    parser.add_argument("--quiet", type=float, default=5.0,
                        help="seconds without a new name after which a burst counts as over")
    parser.add_argument("--limit", type=float, default=300.0, help="longest wait for a burst's names")
    parser.add_argument("--tmp", default="/tmp", help="where the trees are made")
    parser.add_argument("--json", help="also write every figure, round by round, to this file")
    parser.add_argument("--cpu", type=int, metavar="N",
                        help="run the bench and every watcher on core N only, so no wake-up crosses cores")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})  # inherited by every process started from here
    # Started in the background by a shell, this process ignores SIGINT, and
    # so would every watcher it starts: they must end on it as at a terminal.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    watchers = [tuple(w.split("=", 1)) for w in args.watcher] if args.watcher else DEFAULT_WATCHERS
    only = set(args.only.split(","))
    root = tempfile.mkdtemp(prefix="treewatch-bench-", dir=args.tmp)
    results = {"watchers": [name for name, _ in watchers], "figures": {}}
    figures = results["figures"]

    def note(text):
        print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)

    def measure(title, run_round, lineup, rounds):
        """Rounds outside, watchers inside: a busy spell of the machine falls
        on every watcher alike."""
        for round_number in range(rounds):
            for name, command in lineup:
                got = run_round(command)
                note(f"{title}, round {round_number + 1}, {name}: " +
                     ", ".join(f"{k} {fmt(v)}" for k, v in got.items()))
                slot = figures.setdefault(name, {}).setdefault(title, {})
                for key, value in got.items():
                    slot.setdefault(key, []).append(value)
        for name, _ in lineup:
            slot = figures[name][title]
            for key, values in slot.items():
                slot[key] = summary(values)

    try:
        if "latency" in only:
            # The floor's blocking read and one write per batch: the least a
            # watcher can do between the kernel's event and the terminal.
            floors = per_change_floors(args)
            results["watchers"] += [name for name, _ in floors if name not in results["watchers"]]
            measure("latency µs", lambda c: latency_round(c, args, root), watchers + floors, args.rounds)
            add_floor_ratios(figures, "latency µs", watchers, dict(f.split("=", 1) for f in args.floor_of))
        if "startup" in only:
            floors = [] if args.no_floor else FLOORS
            results["watchers"] += [name for name, _ in floors if name not in results["watchers"]]
            for size in (int(s) for s in args.sizes.split(",")):
                note(f"making a tree of {size:,} directories")
                # A million directories with files would take the bench
                # longer to make than to measure.
                tree, last = make_tree(root, size, 3 if size < 1000000 else 0)
                warm(tree)
                measure(f"start-up, {size:,} dirs", lambda c: startup_round(c, args, tree, last),
                        watchers + floors, args.rounds)
                shutil.rmtree(tree, ignore_errors=True)
        if "project" in only:
            sources, modules = (int(s) for s in args.project.split(","))
            note(f"making a project of {sources:,} source and {modules:,} node_modules directories")
            tree, last = make_project(root, sources, modules)
            warm(tree)
            measure(f"start-up, project {sources:,} + {modules:,} dirs",
                    lambda c: startup_round(c, args, tree, last), watchers, args.rounds)
            shutil.rmtree(tree, ignore_errors=True)
        if "root" in only:
            last = fresh_dir(root, "probes")
            measure("start-up, /", lambda c: startup_round(c, args, "/", last), watchers, args.rounds)
        if "elsewhere" in only:
            measure(f"{args.elsewhere:,} changes elsewhere", lambda c: elsewhere_round(c, args, root, args.elsewhere),
                    watchers, args.rounds)
        if "new-dirs-elsewhere" in only:
            results["watchers"] += [] if "no watcher" in results["watchers"] else ["no watcher"]
            measure(f"{args.new_dirs:,} new dirs elsewhere, 3-dir tree",
                    lambda c: new_dirs_elsewhere_round(c, args, root), [("no watcher", None)] + watchers, args.rounds)
        if "burst" in only:
            for files in (int(s) for s in args.bursts.split(",")):
                for dirs in (int(d) for d in args.burst_dirs.split(",")):
                    where = "one dir" if dirs == 0 else f"{dirs:,} new dirs" + (", renamed" if args.burst_rename else "")
                    measure(f"burst {files:,} files, {where}",
                            lambda c: burst_round(c, args, root, files, dirs), watchers, args.rounds)
        if "race" in only:
            measure("race 20 x (mkdir + 50 files)",
                    lambda c: burst_round(c, args, root, 1000, 20, pause_ms=50, prefix="race"),
                    watchers, args.rounds)
        if "cpu" in only:
            floors = per_change_floors(args)
            results["watchers"] += ["no watcher"] + [name for name, _ in floors if name not in results["watchers"]]
            measure(f"processor time per change, {args.cpu_files:,}-file burst",
                    lambda c: cpu_round(c, args, root), [("no watcher", None)] + watchers + floors, args.rounds)
        if "cost" in only:
            measure("cost, 10,000-file burst", lambda c: cost_round(c, args, root), watchers, args.cost_rounds)
        if "left-out" in only:
            measure("cost, 10,000-file burst in node_modules", lambda c: left_out_cost_round(c, args, root), watchers,
                    args.cost_rounds)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)
    print_table(results, sys.stdout)


if __name__ == "__main__":
    main()
