"""A tree far deeper than any path the system takes whole, and names made
of every byte a name can hold."""
import os

import runner

LEVELS = 2000
LEVEL = "level%04d"  # 2,000 levels: paths of 20,000 bytes
# Listed in full: 20 levels and a short name stay within 259 UTF-16 units.
SHALLOW = 20
# Past 259 units, yet well inside the watcher's buffer: the record comes
# and prints nothing.
MIDDLE = 100
HEADER = 12
WIDE_FFFD = "\ufffd".encode()


def record_bytes(name):
    """The size of a change record for an ASCII path of that length."""
    return (HEADER + 2 * len(name) + 3) // 4 * 4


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

        self.assertEqual(output.entries(), [(b"added", level_path(SHALLOW, b"shallow")), (b"added", b"after")])
        self.assertGreaterEqual(output.overflows(), 2)
        # The middle record was delivered, unlisted, and what followed it in
        # its batch was listed: its batch counts its bytes beside the rest.
        middle = record_bytes(level_path(MIDDLE, b"middle"))
        self.assertTrue(any(b.count == middle + sum(record_bytes(n) for _, n in b.entries)
                            for b in output.batches), output.batches)


HAND_CHECKED = [
    (b"n\x01", b"n?", b"n?"),
    (b"n\x7f", b"n?", b"n?"),
    (b"n\x80", b"n" + WIDE_FFFD, b"n?"),
    (b"n\xff", b"n" + WIDE_FFFD, b"n?"),
    (b"n~", b"n~", b"n~"),
    ("ok-\u00e9\u4e00\U0001f600".encode(), "ok-\u00e9\u4e00\U0001f600".encode(), b"ok-???"),
]


def byte_names():
    """One name per byte value a name may hold, and one with all of them."""
    names = [b"n" + bytes([b]) for b in range(1, 256) if b != ord("/")]
    names.append(bytes(b for b in range(1, 256) if b != ord("/")))
    names.append("ok-\u00e9\u4e00\U0001f600".encode())
    return names


def shown(name, utf8):
    """What the listing prints for a name: the file name is read as UTF-8,
    a byte that is not becomes U+FFFD, control characters print as '?', and
    so does a character the locale's character set lacks."""
    out = b""
    for char in name.decode("utf-8", errors="replace"):
        if ord(char) < 0x20 or 0x7F <= ord(char) <= 0x9F:
            char = "?"
        encoded = char.encode() if utf8 else char.encode("ascii", errors="replace")
        # The narrow name holds 259 bytes: a longer one keeps whole
        # characters up to that.
        if len(out) + len(encoded) > 259:
            break
        out += encoded
    return out


class ByteNameTest(runner.ScratchTest):
    def test_every_byte_in_names(self):
        # Short directory names keep even the longest name within 259 units.
        for locale, utf8, top in (("C.UTF-8", True, "u"), ("C", False, "c")):
            with self.subTest(locale=locale):
                directory = self.path(top)
                os.mkdir(directory)
                watcher = self.start(locale=locale)
                watcher.wait_watched()
                names = byte_names()
                for name in names:
                    with open(os.path.join(directory.encode(), name), "wb"):
                        pass
                output = self.stop_after(watcher, top + "/after")
                prefix = top.encode() + b"/"
                expected = [(b"added", shown(prefix + n, utf8)) for n in names]
                self.assertEqual(output.entries(), expected + [(b"added", prefix + b"after")])
                # A few by hand, in case the rule above went wrong.
                for name, in_utf8, in_ascii in HAND_CHECKED:
                    self.assertIn((b"added", prefix + (in_utf8 if utf8 else in_ascii)), expected)


if __name__ == "__main__":
    runner.main()
