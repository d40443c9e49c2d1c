"""Bursts that overflow the system's queue, against a watcher with
--rescan: the listed changes, the rescan's lines among them, applied in
order to the tree as it was, rebuild the tree as it is, in every seeded
burst. Without --rescan the overflow note is there all the same.

With inotify the watcher is stopped while a burst larger than
/proc/sys/fs/inotify/max_queued_events is made, then goes on; on Windows
(under Wine) a burst of a few thousand changes made as fast as they go
overflows the program's 7,680-byte buffer on its own, while the program
reads, so that rescans meet changes still being made. Half of the bursts
start from a tree made before the watcher, the other half from one it saw
being made. As root, where the kernel merges a rename with an identical
one still queued and the program notes an overflow, the rescan sets the
listing right too.

RESCAN_SEED picks the first seed, RESCAN_BURSTS the number of bursts.
"""
import os
import random
import signal
import subprocess
import sys
import unittest

import backends
import replay
import runner

BURSTS = int(os.environ.get("RESCAN_BURSTS", "6"))
FIRST_SEED = int(os.environ.get("RESCAN_SEED", "1"))
SYNC = "zz-sync"
# Names as long as a user's: the records fill a buffer sooner.
FILLER = "-a-file-name-of-thirty-chars"


def big_burst(root, rng, changes):
    """About `changes` changes as fast as they go: files made across a few
    directories, some renamed, some removed, a directory made with files in
    it, one renamed and one removed with what it held."""
    # The files go to directories watched before the burst: a stopped
    # watcher has no watch yet on one made meanwhile, whose files the kernel
    # then does not queue.
    watched = [""] + sorted(d for d in replay.snapshot(root) if os.path.isdir(os.path.join(root, d)))
    directories = list(watched)
    for number in range(rng.randint(2, 4)):
        made = os.path.join(rng.choice(directories), "b%d" % number)
        if not os.path.lexists(os.path.join(root, made)):
            os.mkdir(os.path.join(root, made))
            directories.append(made)
            for inside in range(20):
                os.close(os.open(os.path.join(root, made, "i%d" % inside), os.O_CREAT | os.O_WRONLY, 0o644))
    files = []
    for number in range(changes * 3 // 5):
        path = os.path.join(rng.choice(watched), "f%05d" % number + FILLER)
        os.close(os.open(os.path.join(root, path), os.O_CREAT | os.O_WRONLY, 0o644))
        files.append(path)
    rng.shuffle(files)
    for path in files[:changes // 5]:
        os.rename(os.path.join(root, path), os.path.join(root, path + "r"))
    for path in files[changes // 5:changes * 2 // 5]:
        os.unlink(os.path.join(root, path))
    for path in files[changes * 2 // 5:changes * 2 // 5 + 50]:
        with open(os.path.join(root, path), "ab") as f:
            f.write(b"x")
    top = [d for d in directories if d and "/" not in d]
    if len(top) >= 2:
        first, second = rng.sample(top, 2)
        os.rename(os.path.join(root, first), os.path.join(root, first + "-moved"))
        replay.remove(os.path.join(root, second))


class RescanReplayTest(runner.ScratchTest):
    def setUp(self):
        super().setUp()
        self.backend = backends.current()
        self.wine = self.backend.separator != "/"

    def skip_unless_the_queue_overflows(self):
        if not self.wine and not self.backend.each_directory:
            self.skipTest("the whole file system's queue does not overflow")

    def burst_size(self):
        """Enough changes to overflow: beyond inotify's queue, or a few
        thousand for the Windows program's buffer."""
        if self.wine:
            return 5000
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            return int(f.read()) + 3000

    def watch(self, arguments):
        watcher = self.start(arguments=arguments)
        watcher.wait_watched()
        return watcher

    def entries(self, text):
        return [(w.decode(), n.decode().replace(self.backend.separator, "/")) for w, n in runner.Output(text).entries()]

    def names(self, watcher):
        text = watcher.text()
        return runner.Output(text), self.entries(text)

    def one_burst(self, seed, arguments, stop=False):
        """A burst from a fresh tree, made while the watcher is stopped where
        only that overflows (inotify) or when `stop` says; returns the output,
        the entries listed since the watcher had caught up with the start,
        and the trees."""
        rng = random.Random(seed)
        for name in os.listdir(self.root):
            replay.remove(self.path(name))
        made_before = seed % 2 == 0
        # No name of 250 characters: the burst renames top directories by
        # adding to their names, and on Windows the Find calls read paths of
        # up to 259 characters.
        if made_before:
            replay.grow(self.root, rng, long_first=False)
        watcher = self.watch(arguments)
        if not made_before:
            replay.grow(self.root, rng, long_first=False)
            self.touch(SYNC + "-grown")
            watcher.wait_line(b"added: " + (SYNC + "-grown").encode())
        start = replay.snapshot(self.root)
        _, entries = self.names(watcher)
        listed_before = len(entries)
        if self.wine and not stop:
            big_burst(self.root, rng, self.burst_size())
        else:
            with watcher.stopped():
                big_burst(self.root, rng, self.burst_size())
            # The kernel's queue stays full until the watcher reads it: a
            # change made before then would be lost with the others.
            watcher.wait_line(b"buffer overflow")
        self.touch(SYNC)
        watcher.wait_line(b"added: " + SYNC.encode())
        end = replay.snapshot(self.root)
        # A rename made while a rescan read the tree is set right once
        # changes stop: wait for the first quiet moment's look.
        try:
            watcher.wait_for(lambda text: replay.PathSet(start).apply(self.entries(text)[listed_before:]) == end,
                             "the listing to rebuild the tree", seconds=5)
        except AssertionError:
            pass
        output, entries = self.names(watcher)
        watcher.stop(self)
        return output, entries[listed_before:], start, end

    def test_the_listing_rebuilds_the_tree_across_overflows(self):
        self.skip_unless_the_queue_overflows()
        overflowed = 0
        for number in range(BURSTS):
            seed = FIRST_SEED + number
            output, entries, start, end = self.one_burst(seed, ["--rescan"])
            overflowed += output.overflows() > 0
            rebuilt = replay.PathSet(start).apply(entries)
            what = "seed %d: %d entries listed, %d overflows" % (seed, len(entries), output.overflows())
            self.assertEqual(sorted(rebuilt - end)[:20], [], what + ": listed but not on disk")
            self.assertEqual(sorted(end - rebuilt)[:20], [], what + ": on disk but not listed")
        self.assertEqual(overflowed, BURSTS, "a burst did not overflow: it proves nothing")

    def test_without_rescan_the_note_stays(self):
        self.skip_unless_the_queue_overflows()
        # A watcher without --rescan may keep up with a burst on Windows: it
        # is stopped for it.
        output, entries, start, end = self.one_burst(FIRST_SEED, [], stop=True)
        self.assertGreater(output.overflows(), 0)
        self.assertNotEqual(replay.PathSet(start).apply(entries), end, "the overflow lost nothing")

    def test_a_merged_rename_is_set_right(self):
        """As root the kernel merges a rename with an identical one still
        queued, and the program notes an overflow: the rescan lists where
        the directory went, with what it holds."""
        if self.wine or self.backend.each_directory:
            self.skipTest("only the whole file system's queue merges renames")
        for number in range(BURSTS):
            rng = random.Random(FIRST_SEED + number)
            for name in os.listdir(self.root):
                replay.remove(self.path(name))
            os.mkdir(self.path("n1"))
            replay.grow(self.path("n1"), rng, long_first=False)
            watcher = self.watch(["--rescan"])
            start = replay.snapshot(self.root)
            listed_before = len(self.names(watcher)[1])
            # Every thread stopped: none may read the queue before the merge.
            runner.stop_process(watcher.proc.pid)
            subprocess.run([sys.executable, "-c", "import os; os.rename('n1', 'n2'); os.rename('n2', 'n1');"
                            " os.rename('n1', 'n2'); open('n2/made', 'w').close()"], cwd=self.root, check=True)
            watcher.proc.send_signal(signal.SIGCONT)
            # The loss is known once the queue is drained.
            watcher.wait_line(b"buffer overflow")
            self.touch(SYNC)
            watcher.wait_line(b"added: " + SYNC.encode())
            end = replay.snapshot(self.root)
            output, entries = self.names(watcher)
            watcher.stop(self)
            self.assertEqual(replay.PathSet(start).apply(entries[listed_before:]), end,
                             "seed %d: listed %r" % (FIRST_SEED + number, entries[listed_before:]))


if __name__ == "__main__":
    runner.main()
