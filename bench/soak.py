#!/usr/bin/env python3
"""Soak: the watcher under steady churn for a long time, its resident memory
and open descriptors sampled.

    python3 bench/soak.py --binary BUILD/treewatch [--minutes 60]

A writer creates, writes, renames and deletes files and directories, nested
two levels, in a scratch tree at a steady pace; the watcher's output is read
through a pipe as it comes. Every interval the watcher's VmRSS and the number
of its open descriptors are sampled. At the end the samples are printed and
judged: both are flat when, after the first tenth of the run (warm-up), the
last third holds no higher memory than the middle third plus the slack, and
the descriptor count never changes. The exit status is 0 when both are flat.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def churn(root, stop, pace, counts):
    """Rounds of: a directory with a subdirectory, files made, written,
    renamed and moved, then the whole round removed a few rounds later."""
    i = 0
    while not stop.is_set():
        started = time.monotonic()
        top = os.path.join(root, "r%d" % (i % 8))
        if os.path.isdir(top):
            shutil.rmtree(top)
        os.makedirs(os.path.join(top, "sub"))
        for j in range(10):
            path = os.path.join(top, "f%d" % j)
            with open(path, "wb") as f:
                f.write(b"x" * 100)
            with open(path, "ab") as f:
                f.write(b"y")
            os.rename(path, os.path.join(top, "sub", "g%d" % j))
        os.rename(os.path.join(top, "sub"), os.path.join(top, "moved"))
        counts["rounds"] += 1
        i += 1
        left = pace - (time.monotonic() - started)
        if left > 0:
            stop.wait(left)


def read_output(stream, counts):
    for line in stream:
        counts["lines"] += 1
        if line.startswith(b"buffer overflow"):
            counts["overflows"] += 1


def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(REPO, "build", "treewatch"))
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--samples", type=int, default=30, help="how many samples over the run")
    parser.add_argument("--pace", type=float, default=0.02, help="seconds per churn round (about 50 changes)")
    parser.add_argument("--slack-kb", type=int, default=1024, help="memory growth still taken as flat")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="treewatch-soak-")
    # It ends on SIGINT, which it would keep ignored if this soak inherited it so.
    proc = subprocess.Popen([args.binary, root], stdout=subprocess.PIPE, env=dict(os.environ, LC_ALL="C.UTF-8"),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    counts = {"rounds": 0, "lines": 0, "overflows": 0}
    reader = threading.Thread(target=read_output, args=(proc.stdout, counts), daemon=True)
    reader.start()
    stop = threading.Event()
    writer = threading.Thread(target=churn, args=(root, stop, args.pace, counts))
    time.sleep(1)
    writer.start()

    interval = args.minutes * 60 / args.samples
    samples = []
    started = time.monotonic()
    try:
        for n in range(1, args.samples + 1):
            time.sleep(max(0, started + n * interval - time.monotonic()))
            rss, fds = sample(proc.pid)
            samples.append((time.monotonic() - started, rss, fds, counts["rounds"], counts["lines"], counts["overflows"]))
            print("%8.0f s  VmRSS %7d kB  fds %3d  rounds %8d  lines %10d  overflows %5d" % samples[-1], flush=True)
    finally:
        stop.set()
        writer.join()
        proc.send_signal(signal.SIGINT)
        proc.wait(60)
        reader.join(10)
        shutil.rmtree(root, ignore_errors=True)

    settled = samples[max(1, len(samples) // 10):]
    third = max(1, len(settled) // 3)
    middle = max(s[1] for s in settled[third:2 * third] or settled[:1])
    last = max(s[1] for s in settled[-third:])
    memory_flat = last <= middle + args.slack_kb
    fds_flat = len(set(s[2] for s in settled)) == 1
    print("output: %d lines over %d churn rounds; overflows: %d; exit status %d" %
          (counts["lines"], counts["rounds"], counts["overflows"], proc.returncode))
    print("VmRSS: middle third peak %d kB, last third peak %d kB: %s" %
          (middle, last, "flat" if memory_flat else "GROWING"))
    print("open descriptors: %s: %s" % (sorted(set(s[2] for s in settled)), "flat" if fds_flat else "CHANGING"))
    return 0 if memory_flat and fds_flat and proc.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
