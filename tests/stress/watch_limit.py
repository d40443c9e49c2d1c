"""inotify's limits lowered for the test: the first read fails with its
code, a directory made beyond the limit later is an overflow.

The limits count per user, so the watcher runs as nobody and nothing else
of ours shares its count; CTest runs this test alone. The limits themselves
hold for the whole machine, so each is lowered only for a moment. Needs
root."""
import os
import signal

import runner

SYSCTL = "/proc/sys/fs/inotify/"
DIRECTORIES = 20


class WatchLimitTest(runner.ScratchTest):
    def set_limit(self, name, value):
        """Sets a limit until the end of the test, whatever its outcome."""
        path = SYSCTL + name
        with open(path) as f:
            saved = f.read().strip()
        try:
            with open(path, "w") as f:
                f.write(saved)
        except OSError as error:
            self.skipTest("cannot set %s: %s" % (path, error))

        def restore():
            with open(path, "w") as f:
                f.write(saved)
        self.addCleanup(restore)
        with open(path, "w") as f:
            f.write(str(value))

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("lowering inotify's limits needs root")
        super().setUp()
        for i in range(DIRECTORIES):
            os.makedirs(self.path("d%d" % i, "e"))

    def test_first_read_fails_when_the_tree_is_over_a_limit(self):
        for name, value in (("max_user_watches", DIRECTORIES // 2), ("max_user_instances", 0)):
            with self.subTest(limit=name):
                self.set_limit(name, value)
                watcher = self.start(unprivileged=True)
                watcher.proc.wait(runner.WAIT_SECONDS)
                self.doCleanups()
                self.assertEqual(watcher.finish(), 1)
                output = watcher.output(self)
                self.assertTrue(output.quit)
                self.assertEqual(output.failures, ["ReadDirectoryChangesW failed: 0x00000718\n"])
                self.assertEqual(output.batches, [])

    def test_directory_beyond_the_limit_is_an_overflow(self):
        watcher = self.start(unprivileged=True)
        watcher.wait_watched()
        held = runner.watches_of(watcher.proc.pid)
        self.assertGreaterEqual(held, 1 + 2 * DIRECTORIES)
        self.set_limit("max_user_watches", held)

        os.mkdir(self.path("late"))
        self.touch("late/lost")
        watcher.wait_line(b"buffer overflow")
        # The limit holds for every user of the machine: restore it at once.
        self.doCleanups()
        output = self.stop_after(watcher)

        self.assertEqual(output.entries(), [(b"added", b"late"), (b"added", b"after")])
        self.assertEqual(output.overflows(), 1)

    def test_directory_made_while_the_kernel_queue_overflowed_is_watched(self):
        # The queue's size is fixed when the watcher starts: restore the
        # limit at once.
        self.set_limit("max_queued_events", 16)
        watcher = self.start(unprivileged=True)
        watcher.wait_watched()
        self.doCleanups()
        # Stopped, the watcher reads nothing: the queue overflows, and the
        # creation of "made" is among the events lost.
        os.kill(watcher.proc.pid, signal.SIGSTOP)
        try:
            for i in range(100):
                self.touch("burst%d" % i)
            os.mkdir(self.path("made"))
        finally:
            os.kill(watcher.proc.pid, signal.SIGCONT)
        watcher.wait_line(b"buffer overflow")
        # Once the queue is read empty, the tree is walked again from the
        # top: "made" gets its watch, and a change in it is listed.
        watcher.wait_watched(self.path("made"), "made")
        self.stop_after(watcher)


if __name__ == "__main__":
    runner.main()
