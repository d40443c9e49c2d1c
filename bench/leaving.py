"""Memory of a watcher whose directories leave the tree: each round makes
DIRS directories (each holding one more) in the watched tree, waits until
they are listed, moves them all out of the tree, waits until that is
listed, and deletes them there. The watcher's resident memory after each
round shows whether what left the tree is let go.

    python3 bench/leaving.py [--dirs N] [--rounds R] NAME=COMMAND...

COMMAND is the watcher's command line without the directory, e.g.
'setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin -- BUILD/treewatch'
for the inotify source. Run as root: treewatch then watches with fanotify."""
import argparse
import os
import shlex
import shutil
import subprocess
import tempfile
import threading


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(command, dirs, rounds):
    top = tempfile.mkdtemp(prefix="treewatch-leaving-")
    tree, outside = os.path.join(top, "tree"), os.path.join(top, "outside")
    os.mkdir(tree)
    os.mkdir(outside)
    watcher = subprocess.Popen(shlex.split(command) + ["-q", tree], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    seen = threading.Condition()

    def read():
        for line in watcher.stdout:
            with seen:
                lines.append(line.rstrip(b"\n"))
                seen.notify_all()
    threading.Thread(target=read, daemon=True).start()

    def wait_for(line):
        with seen:
            seen.wait_for(lambda: lines and lines[-1] == line, timeout=120)
    watcher.stderr.readline()  # ready
    figures = []
    try:
        for number in range(rounds):
            names = ["r%d-d%d" % (number, i) for i in range(dirs)]
            for name in names:
                os.makedirs(os.path.join(tree, name, "sub"))
            wait_for(b"added: %s/sub" % names[-1].encode())
            for name in names:
                os.rename(os.path.join(tree, name), os.path.join(outside, name))
            wait_for(b"removed: %s" % names[-1].encode())
            for name in names:
                shutil.rmtree(os.path.join(outside, name))
            figures.append(resident_kib(watcher.pid))
    finally:
        watcher.terminate()
        watcher.wait()
        shutil.rmtree(top)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dirs", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("watchers", nargs="+", metavar="NAME=COMMAND")
    options = parser.parse_args()
    print("| watcher | " + " | ".join("after round %d" % (n + 1) for n in range(options.rounds)) + " |")
    print("|---" * (options.rounds + 1) + "|")
    for watcher in options.watchers:
        name, command = watcher.split("=", 1)
        figures = measure(command, options.dirs, options.rounds)
        print("| %s | " % name + " | ".join("%.1f MiB" % (kib / 1024) for kib in figures) + " |")


if __name__ == "__main__":
    main()
