#!/usr/bin/env python3
"""What mounts that no mark can place cost a root user's watch: a tree of
many directories with, below it, a bind of a directory and an overlay, each
holding a few hundred directories of its own. For each watcher: the time
from its start to "treewatch: ready", the inotify watches it then holds
(counted in /proc/PID/fdinfo), its peak memory, and the time until a change
in each part of the tree (the plain tree, the bind, the overlay) is listed.
Runs as root, who may mount; prints one Markdown table, median / minimum
over the rounds.

    python3 bench/mounts.py [--dirs 20000] [--below 500] [--rounds 3] [--tmp /tmp] \\
        NAME=COMMAND...

COMMAND is a watcher's command line; the watched directory is appended.
"""
import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WAIT_SECONDS = 120


def make_directories(top, count):
    """`count` directories below `top`, a hundred to a parent."""
    made = 0
    parent = 0
    while made < count:
        group = os.path.join(top, "d%03d" % parent)
        os.makedirs(group)
        made += 1
        for child in range(min(99, count - made)):
            os.mkdir(os.path.join(group, "e%02d" % child))
            made += 1
        parent += 1


def mount(arguments):
    subprocess.run(["mount"] + arguments, check=True)


class Scene:
    """The watched tree "w" with the bind on w/bound and the overlay on
    w/over, their contents outside it."""

    def __init__(self, base, dirs, below):
        self.base = base
        self.top = os.path.join(base, "w")
        make_directories(self.top, dirs)
        make_directories(os.path.join(base, "src"), below)
        layers = os.path.join(base, "layers")
        make_directories(os.path.join(layers, "lower"), below)
        os.makedirs(os.path.join(layers, "upper"))
        os.makedirs(os.path.join(layers, "work"))
        self.mounts = []
        for name in ("bound", "over"):
            os.makedirs(os.path.join(self.top, name))
        mount(["--bind", os.path.join(base, "src"), os.path.join(self.top, "bound")])
        self.mounts.append(os.path.join(self.top, "bound"))
        mount(["-t", "overlay", "bench", "-o", "lowerdir=%s/lower,upperdir=%s/upper,workdir=%s/work" % (
            layers, layers, layers), os.path.join(self.top, "over")])
        self.mounts.append(os.path.join(self.top, "over"))

    def remove(self):
        for path in reversed(self.mounts):
            subprocess.call(["umount", "-l", path])
        shutil.rmtree(self.base)


class Watcher:
    def __init__(self, command, top):
        self.lines = []
        self.changed = threading.Condition()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(command + [top], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        ready = self.proc.stderr.readline()
        self.ready = time.monotonic() - self.started
        if ready != b"treewatch: ready\n":
            raise SystemExit("%s: %r" % (command, ready))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()

    def wait_line(self, line):
        deadline = time.monotonic() + WAIT_SECONDS
        with self.changed:
            while line not in self.lines:
                if not self.changed.wait(deadline - time.monotonic()):
                    raise SystemExit("never listed: %r" % line)

    def watches(self):
        count = 0
        fds = "/proc/%d/fdinfo" % self.proc.pid
        for fd in os.listdir(fds):
            try:
                with open(os.path.join(fds, fd)) as info:
                    count += sum(1 for line in info if line.startswith("inotify wd:"))
            except OSError:
                pass
        return count

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def listed_after(watcher, top, relative):
    """Seconds from the making of a file to its line."""
    made = time.monotonic()
    open(os.path.join(top, relative), "wb").close()
    watcher.wait_line(b"added: %s\n" % relative.encode())
    return time.monotonic() - made


def measure(name, command, scene, round_number):
    watcher = Watcher(command, scene.top)
    try:
        figures = {"ready": watcher.ready, "watches": watcher.watches(), "peak": watcher.peak_kib()}
        for part, relative in (("tree", "d000/e00"), ("bind", "bound/d000/e00"), ("overlay", "over/d000/e00")):
            figures[part] = listed_after(watcher, scene.top, "%s/%s-%d" % (relative, name, round_number))
        return figures
    finally:
        watcher.stop()


def shown(values, unit, scale):
    middle, least = statistics.median(values), min(values)
    if unit == "":
        return "%d" % middle if middle == least else "%d / %d" % (middle, least)
    return "%.1f / %.1f %s" % (middle * scale, least * scale, unit)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dirs", type=int, default=20000)
    parser.add_argument("--below", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tmp", default="/tmp")
    parser.add_argument("watchers", nargs="+", metavar="NAME=COMMAND")
    options = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("mounting needs root")
    watchers = [(given.split("=", 1)[0], shlex.split(given.split("=", 1)[1])) for given in options.watchers]
    scene = Scene(tempfile.mkdtemp(prefix="treewatch-mounts-", dir=options.tmp), options.dirs, options.below)
    results = {name: [] for name, _ in watchers}
    try:
        for round_number in range(options.rounds):
            for name, command in watchers:
                results[name].append(measure(name, command, scene, round_number))
                print("round %d: %s %r" % (round_number + 1, name, results[name][-1]), file=sys.stderr)
    finally:
        scene.remove()
    print("A tree of %d directories with a bind and an overlay below it, each holding %d; as root; "
          "median / minimum of %d rounds.\n" % (options.dirs, options.below, options.rounds))
    print("| watcher | ready | inotify watches | peak memory | a change listed: tree | bind | overlay |")
    print("|---|---|---|---|---|---|---|")
    for name, _ in watchers:
        rows = results[name]
        column = {key: [row[key] for row in rows] for key in rows[0]}
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            name, shown(column["ready"], "ms", 1000), shown(column["watches"], "", 1),
            shown([kib / 1024 for kib in column["peak"]], "MiB", 1), shown(column["tree"], "ms", 1000),
            shown(column["bind"], "ms", 1000), shown(column["overlay"], "ms", 1000)))


if __name__ == "__main__":
    main()
