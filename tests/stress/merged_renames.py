"""A rename identical to one still unread: the same object moved between
the same two names again, by the same process, while the watcher is
stopped. Where the kernel merges the second into the first, nothing can
list it, and the listing says changes were lost (an overflow) rather than
leave a wrong tree; a directory moved so is then watched where it stands.
Elsewhere every rename is listed.
"""
import os
import signal

import backends
import runner

# By kind of item, the moves from a first name n1, made in one process while
# the watcher is stopped ("f" is made first), and what they list. The last
# move is the same as the first.
MOVES = {
    "file": ([("n1", "n2"), ("f", "n1"), ("n2", "n1"), ("n1", "n2")],
             [b"renamed old: n1", b"renamed new: n2", b"added: f", b"renamed old: f", b"renamed new: n1",
              b"renamed old: n2", b"renamed new: n1", b"renamed old: n1", b"renamed new: n2"]),
    "dir": ([("n1", "n2"), ("n2", "n1"), ("n1", "n2")],
            [b"renamed old: n1", b"renamed new: n2", b"renamed old: n2", b"renamed new: n1",
             b"renamed old: n1", b"renamed new: n2"]),
}


class MergedRenameTest(runner.ScratchTest):
    maxDiff = None

    def make(self, name, kind):
        if kind == "dir":
            os.mkdir(self.path(name))
        else:
            self.touch(name)

    def check(self, made_before, kind):
        if made_before:
            self.make("n1", kind)
        watcher = self.start()
        watcher.wait_watched()
        if not made_before:
            self.make("n1", kind)
            watcher.wait_line(b"added: n1")
        made = len(runner.Output(watcher.text()).entries())
        moves, listed = MOVES[kind]
        runner.stop_process(watcher.proc.pid)
        try:
            for old, new in moves:
                if old == "f":
                    self.make("f", kind)
                os.rename(self.path(old), self.path(new))
        finally:
            os.kill(watcher.proc.pid, signal.SIGCONT)
        merged = backends.current().merges_queued_renames
        if merged:
            watcher.wait_line(b"buffer overflow")
        inside = "n2/inside" if kind == "dir" else "inside"
        self.touch(inside)
        watcher.wait_line(b"added: " + inside.encode())
        output = self.stop_after(watcher, "zz-end")
        lines = [b"%s: %s" % entry for entry in output.entries()][made:]
        expected = listed
        if merged:
            self.assertEqual(output.overflows(), 1)
            expected = expected[:-2]
        else:
            self.assertEqual(output.overflows(), 0)
        self.assertEqual(lines, expected + [b"added: " + inside.encode(), b"added: zz-end"])

    def test_merged_renames(self):
        for made_before in (True, False):
            for kind in ("file", "dir"):
                with self.subTest(made_before=made_before, kind=kind):
                    self.check(made_before, kind)
                # A fresh scratch tree for the next case.
                self.tearDown()
                self.setUp()

    def test_merged_rename_of_a_file_removed_before_the_read(self):
        # Gone by the time the queue is read, the file cannot be looked for:
        # its removal where no listed rename put it tells of the loss.
        self.touch("n1")
        watcher = self.start()
        watcher.wait_watched()
        made = len(runner.Output(watcher.text()).entries())
        runner.stop_process(watcher.proc.pid)
        try:
            for old, new in [("n1", "n2"), ("n2", "n1"), ("n1", "n2")]:
                os.rename(self.path(old), self.path(new))
            os.unlink(self.path("n2"))
        finally:
            os.kill(watcher.proc.pid, signal.SIGCONT)
        merged = backends.current().merges_queued_renames
        if merged:
            # What the same read brings after the note is lost with it.
            watcher.wait_line(b"buffer overflow")
        output = self.stop_after(watcher, "zz-end")
        lines = [b"%s: %s" % entry for entry in output.entries()][made:]
        renames = [b"renamed old: n1", b"renamed new: n2", b"renamed old: n2", b"renamed new: n1",
                   b"renamed old: n1", b"renamed new: n2"]
        if merged:
            self.assertEqual(output.overflows(), 1)
            renames = renames[:-2]
        else:
            self.assertEqual(output.overflows(), 0)
        self.assertEqual(lines, renames + [b"removed: n2", b"added: zz-end"])


if __name__ == "__main__":
    runner.main()
