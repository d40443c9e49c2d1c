"""inotify's limits: the first read fails with its code when the tree is
over a limit, a directory made beyond the watch limit later is an overflow,
and one made while the kernel's queue overflowed is watched.

The limits count per user, so the watcher runs as nobody and nothing else
of ours shares its count; CTest runs this test alone. The limits themselves
hold for the whole machine, where another checkout's tests may change them
too: each is lowered only for a moment, and the queue's is left alone.
Needs root."""
import os
import signal

import runner

SYSCTL = "/proc/sys/fs/inotify/"
DIRECTORIES = 20
# A queue larger than this is lowered to it while the watcher starts: a
# burst past it stays short.
QUEUE_AT_MOST = 65536


def read_limit(name):
    with open(SYSCTL + name) as f:
        return int(f.read())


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

    def start_with_known_queue(self):
        """Starts the watcher and returns it with the size of its kernel
        queue, which is fixed when the queue is made. The limit is read
        before and after: another process may change it meanwhile, and then
        the watcher is started again."""
        for _ in range(10):
            limit = read_limit("max_queued_events")
            if limit > QUEUE_AT_MOST:
                self.set_limit("max_queued_events", QUEUE_AT_MOST)
            watcher = self.start(unprivileged=True)
            watcher.wait_watched()
            queue = read_limit("max_queued_events")
            self.doCleanups()
            if queue == min(limit, QUEUE_AT_MOST):
                return watcher, queue
            watcher.kill()
        self.fail("max_queued_events kept changing while the watcher started")

    def test_directory_made_while_the_kernel_queue_overflowed_is_watched(self):
        watcher, queue = self.start_with_known_queue()
        # Stopped, the watcher reads nothing: more changes than its queue
        # holds overflow it, and the creation of "made" is among those lost.
        # Whatever continues the watcher meanwhile voids the try.
        for attempt in range(3):
            runner.stop_process(watcher.proc.pid)
            try:
                for i in range(queue + 1):
                    self.touch("burst%d-%d" % (attempt, i))
                os.mkdir(self.path("made%d" % attempt))
                stopped = runner.all_stopped(watcher.proc.pid)
            finally:
                os.kill(watcher.proc.pid, signal.SIGCONT)
            if stopped:
                break
        else:
            self.fail("the watcher was continued during each burst")
        watcher.wait_line(b"buffer overflow")
        # Once the queue is read empty, the tree is walked again from the
        # top: "made" gets its watch, and a change in it is listed.
        watcher.wait_watched(self.path("made%d" % attempt), "made%d" % attempt)
        self.stop_after(watcher)

if __name__ == "__main__":
    runner.main()
