"""Standard output a pipe that nobody reads while a burst happens."""
import os
import time

import runner

# Names of 250 bytes, 14 levels deep: each change record takes about 7 KB,
# so the burst below (two records per file, 56 MB) is far larger than what the
# layer keeps for a reader that does not come (32 MiB).
LEVEL_NAME = "L" * 250
LEVELS = 14
BURST_FILES = 4000
# Files made per round until the watcher blocks on its output. Between the
# pipe, the C library's buffer and what the test's reader took last, several
# KiB of listing go out before it does, so a fixed count would be a guess.
FILL_ROUND = 200


class StalledReaderTest(runner.ScratchTest):
    def test_burst_while_nobody_reads(self):
        deep = self.path(*([LEVEL_NAME] * LEVELS))
        os.makedirs(deep)
        watcher = self.start(pipe_size=4096)
        watcher.wait_watched()
        watcher.pause()

        # The burst must come while the watcher is stuck writing: when it
        # still drains its queue, nothing is lost and no overflow is due.
        filled = 0
        deadline = time.monotonic() + 2 * runner.WAIT_SECONDS
        while not watcher.blocked_writing():
            self.assertLess(time.monotonic(), deadline, "the watcher never blocked on its output")
            for i in range(filled, filled + FILL_ROUND):
                self.touch("fill%05d" % i)
            filled += FILL_ROUND
            time.sleep(0.1)
        fd = os.open(deep, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(BURST_FILES):
                name = "burst%04d" % i
                os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
                os.unlink(name, dir_fd=fd)
        finally:
            os.close(fd)

        # Only once the layer has taken in the whole burst is it sure to have
        # dropped some: its notifier then waits in poll() for more.
        while not watcher.blocked_in("poll"):
            self.assertLess(time.monotonic(), deadline, "the layer never took in the burst")
            time.sleep(0.05)
        watcher.resume()
        # What the layer kept before the overflow, tens of MB of long paths,
        # is listed first.
        watcher.wait_bytes(b"\nbuffer overflow\n", "the overflow note", seconds=3 * runner.WAIT_SECONDS)
        output = self.stop_after(watcher)
        self.assertGreater(output.overflows(), 0)
        listed = set(output.names())
        self.assertIn(b"after", listed)
        # What the layer kept before it dropped the rest is listed whole;
        # nothing else is.
        burst = set(b"%s/burst%04d" % (b"/".join([LEVEL_NAME.encode()] * LEVELS), i) for i in range(BURST_FILES))
        self.assertEqual(listed - {b"after"} - set(b"fill%05d" % i for i in range(filled)) - burst, set())
        self.assertLess(len(listed & burst), BURST_FILES)


if __name__ == "__main__":
    runner.main()
