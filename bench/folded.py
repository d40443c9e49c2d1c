"""Time a watcher takes to list a backlog of directories made and removed
by one process while it was held back: the kernel folds each removal into
the creation still queued, and the program holds each such removal back
until it has read what happened below that directory.

    python3 bench/folded.py [--dirs N,...] NAME=COMMAND...

COMMAND is the watcher's command line without the directory. Run as root:
treewatch then watches with fanotify. Each watcher is stopped (SIGSTOP)
while N directories, each with a subdirectory, are made and removed, then
let go; the figure is the time from then until its line for a file made
last, or until an overflow note (the kernel's queue, limited for inotify,
dropped the rest)."""
import argparse
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time


def measure(command, dirs):
    tree = tempfile.mkdtemp(prefix="treewatch-folded-")
    watcher = subprocess.Popen(shlex.split(command) + ["-q", tree], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    done = threading.Event()
    lines = [0]
    overflow = []

    def read():
        for line in watcher.stdout:
            lines[0] += 1
            if line == b"buffer overflow\n":
                overflow.append(line)
            if line == b"added: end\n" or overflow:
                done.set()
    threading.Thread(target=read, daemon=True).start()
    watcher.stderr.readline()  # ready
    try:
        watcher.send_signal(signal.SIGSTOP)
        for i in range(dirs):
            top = os.path.join(tree, "d%d" % i)
            os.mkdir(top)
            os.mkdir(os.path.join(top, "x"))
            os.rmdir(os.path.join(top, "x"))
            os.rmdir(top)
        open(os.path.join(tree, "end"), "wb").close()
        start = time.monotonic()
        watcher.send_signal(signal.SIGCONT)
        finished = done.wait(600)
        return (time.monotonic() - start if finished else None), lines[0], bool(overflow)
    finally:
        watcher.terminate()
        watcher.wait()
        shutil.rmtree(tree)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dirs", default="1000,10000,40000")
    parser.add_argument("watchers", nargs="+", metavar="NAME=COMMAND")
    options = parser.parse_args()
    sizes = [int(n) for n in options.dirs.split(",")]
    print("| watcher | " + " | ".join("%d directories" % n for n in sizes) + " |")
    print("|---" * (len(sizes) + 1) + "|")
    for watcher in options.watchers:
        name, command = watcher.split("=", 1)
        cells = []
        for n in sizes:
            seconds, lines, overflow = measure(command, n)
            if seconds is None:
                cells.append("over 600 s")
            else:
                cells.append("%.3f s (%s)" % (seconds, "overflow after %d lines" % lines if overflow else "%d lines" % lines))
        print("| %s | " % name + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
