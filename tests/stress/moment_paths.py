"""Directories made before the start, changed by quick commands one after
the other: every change is listed at the path it had when it happened,
whatever happens to its directory or the directory's parents afterwards.
And the watched directory, deleted or renamed after a change beside it,
ends or goes on as it does when nothing changed beside it.

The watched directory is w/ in a scratch folder, so that a command may
move something out of the tree (to ../outside) or change things beside it.
"""
import os
import subprocess

import runner

TRIES = 2

# Each case: the files (with their directories) made before the start, the
# commands run in w/ by one shell, and every line listed for them, in order
# (touch lists an addition and a change of its times).
CASES = {
    "parent_renamed_after_a_child_moved": (
        ["x/y/f"], "mv x/y c0; mv x c1",
        ["renamed old: x/y", "renamed new: c0", "renamed old: x", "renamed new: c1"]),
    "parent_removed_after_a_child_moved": (
        ["x/y/f", "x/g"], "mv x/y c0; rm -r x",
        ["renamed old: x/y", "renamed new: c0", "removed: x/g", "removed: x"]),
    "added_then_grandparent_renamed": (
        ["x/y/f"], "touch x/y/n; mv x c1",
        ["added: x/y/n", "modified: x/y/n", "renamed old: x", "renamed new: c1"]),
    "modified_then_parent_renamed": (
        ["x/y/f"], "echo 1 >> x/y/f; mv x/y x/z",
        ["modified: x/y/f", "renamed old: x/y", "renamed new: x/z"]),
    "removed_then_directory_moved_out": (
        ["x/y/f"], "rm x/y/f; mv x/y ../outside",
        ["removed: x/y/f", "removed: x/y"]),
    "deep_change_then_two_levels_renamed": (
        ["a/b/c/d/k"], "touch a/b/c/d/n; mv a/b e; mv a f",
        ["added: a/b/c/d/n", "modified: a/b/c/d/n", "renamed old: a/b", "renamed new: e", "renamed old: a", "renamed new: f"]),
}


class MomentPathsTest(runner.ScratchTest):
    def setUp(self):
        super().setUp()
        self.watched = self.path("w")

    def make(self, files):
        for relative in files:
            path = os.path.join(self.watched, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "wb").close()

    def check_case(self, files, commands, expected):
        for attempt in range(TRIES):
            runner.remove_tree(self.watched)
            runner.remove_tree(self.path("outside"))
            os.mkdir(self.watched)
            self.make(files)
            watcher = self.start(self.watched)
            watcher.wait_watched()
            # Stopped, as by Ctrl+Z, the watcher reads the events only after
            # the last command: as on a busy machine, but every time.
            with watcher.stopped():
                subprocess.check_call(["sh", "-c", commands], cwd=self.watched)
            self.touch("w/zz-end")
            watcher.wait_line(b"added: zz-end")
            # A move out of the tree may be known only once its second half
            # is overdue: that line may come after the end's.
            try:
                watcher.wait_for(lambda text: len(runner.Output(text).entries()) > len(expected),
                                 "every line", seconds=3)
            except AssertionError:
                pass
            output = watcher.stop(self)
            self.assertEqual(output.failures, [])
            listed = [b"%s: %s" % entry for entry in output.entries() if entry[1] != b"zz-end"]
            self.assertEqual(listed, [line.encode() for line in expected], "try %d of %r" % (attempt + 1, commands))

    def changed_beside(self, watcher, name):
        """Makes `name` beside the watched directory, then waits until a
        change inside it is listed: the one beside it was read first."""
        open(os.path.join(os.path.dirname(self.watched), name), "wb").close()
        watcher.wait_watched(self.watched)

    def check_ends_on_deletion(self, watcher):
        runner.remove_tree(self.watched)
        self.assertEqual(watcher.finish(), 1)
        output = watcher.output(self)
        self.assertEqual(output.failures, ["GetOverlappedResult failed: 0x00000005\n"])
        self.assertTrue(output.quit)
        return output

    def test_deleted_after_a_change_beside_it(self):
        os.mkdir(self.watched)
        watcher = self.start(self.watched)
        watcher.wait_watched()
        self.changed_beside(watcher, "sibling")
        self.check_ends_on_deletion(watcher)

    def test_renamed_after_a_change_beside_it(self):
        # Renamed, it is still watched, under the same relative names; a
        # change beside it is not listed, and its deletion still ends the run.
        os.mkdir(self.watched)
        watcher = self.start(self.watched)
        watcher.wait_watched()
        self.changed_beside(watcher, "sibling")
        os.rename(self.watched, self.path("v"))
        self.watched = self.path("v")
        open(os.path.join(self.watched, "moved"), "wb").close()
        watcher.wait_line(b"added: moved")
        self.changed_beside(watcher, "sibling2")
        self.assertEqual(self.check_ends_on_deletion(watcher).entries(), [(b"added", b"moved"), (b"removed", b"moved")])


for _name, _case in CASES.items():
    setattr(MomentPathsTest, "test_" + _name, lambda self, case=_case: self.check_case(*case))


if __name__ == "__main__":
    runner.main()
