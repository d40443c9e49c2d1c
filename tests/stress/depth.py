"""A tree far deeper than any path the system takes whole."""
import os

import runner

LEVELS = 2000
LEVEL = "level%04d"  # 2,000 levels: paths of 20,000 bytes
# Within 259 UTF-16 units: 20 levels and a short name.
SHALLOW = 20
# Past 259 units, yet well inside the watcher's buffer: listed whole too.
MIDDLE = 100


def level_path(depth, leaf):
    return b"/".join([(LEVEL % i).encode() for i in range(depth)] + [leaf])


class DepthTest(runner.ScratchTest):
    def setUp(self):
        super().setUp()
        # Relative to an open directory at every step: no whole path exists
        # that the system would take.
        self.levels = [os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)]
        for i in range(LEVELS):
            os.mkdir(LEVEL % i, dir_fd=self.levels[-1])
            fd = os.open(LEVEL % i, os.O_RDONLY | os.O_DIRECTORY, dir_fd=self.levels[-1])
            self.levels.append(fd)
            if i not in (SHALLOW, MIDDLE):
                os.close(self.levels[-2])
                self.levels[-2] = -1
        self.addCleanup(lambda: [os.close(fd) for fd in self.levels if fd >= 0])

    def touch_at(self, depth, name):
        os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=self.levels[depth]))

    def test_two_thousand_levels(self):
        watcher = self.start()
        watcher.wait_watched()

        # The bottom's record is larger than any read: an overflow.
        self.touch_at(LEVELS, "bottom")
        watcher.wait_line(b"buffer overflow")
        os.mkdir("below", dir_fd=self.levels[LEVELS])
        self.touch_at(MIDDLE, "middle")
        self.touch_at(SHALLOW, "shallow")
        output = self.stop_after(watcher)

        self.assertEqual(output.entries(), [(b"added", level_path(MIDDLE, b"middle")),
                                            (b"added", level_path(SHALLOW, b"shallow")), (b"added", b"after")])
        self.assertGreaterEqual(output.overflows(), 2)


if __name__ == "__main__":
    runner.main()
