"""Symbolic links in the tree are listed as entries, never followed."""
import os

import runner

# name -> target, all relative: into the tree, onto the tree itself, above
# it, onto themselves, and in a ring.
LINKS = {
    "to-d": "d",
    "d/inner/back-to-d": "..",
    "here": ".",
    "up": "..",
    "self": "self",
    "ring-a": "ring-b",
    "ring-b": "ring-a",
}


class SymlinkTest(runner.ScratchTest):
    def test_links_into_the_tree_and_loops_are_not_followed(self):
        os.makedirs(self.path("d", "inner"))
        for name, target in LINKS.items():
            os.symlink(target, self.path(name))
        watcher = self.start()
        watcher.wait_watched()

        # Through a link or not, a change has one path: its real one.
        self.touch("d/inner/f")
        self.touch("to-d/g")
        self.touch("here/d/h")
        os.symlink("d", self.path("late-link"))
        os.symlink("late-loop", self.path("late-loop"))
        os.symlink(".", self.path("d/late-here"))
        self.touch("d/late-here/inner/i")
        output = self.stop_after(watcher)

        self.assertEqual(output.overflows(), 0)
        self.assertEqual(output.entries(), [
            (b"added", b"d/inner/f"),
            (b"added", b"d/g"),
            (b"added", b"d/h"),
            (b"added", b"late-link"),
            (b"added", b"late-loop"),
            (b"added", b"d/late-here"),
            (b"added", b"d/inner/i"),
            (b"added", b"after"),
        ])


if __name__ == "__main__":
    runner.main()
