"""A thousand renames in one directory while a tree is copied into the same
watched tree: each is listed as a pair, "renamed old" and right after it
"renamed new" in the same batch, never as "removed" and "added".
"""
import os
import subprocess

import runner

RENAMES = 1000
# A tree that every machine that builds the program has: its copy keeps
# the kernel's queue busy with other events while the renames run.
LOAD = "/usr/include"


class RenamePairTest(runner.ScratchTest):
    def test_renames_stay_pairs_under_load(self):
        os.mkdir(self.path("r"))
        self.touch("r/f0")
        watcher = self.start()
        watcher.wait_watched()
        copy = subprocess.Popen(["cp", "-a", LOAD, self.path("copy")])
        try:
            for i in range(RENAMES):
                os.rename(self.path("r/f%d" % i), self.path("r/f%d" % (i + 1)))
        finally:
            copy.wait()
        watcher.wait_line(b"renamed new: r/f%d" % RENAMES)
        output = self.stop_after(watcher, "zz-end")

        pairs = set()
        for batch in output.batches:
            for (word, name), following in zip(batch.entries, batch.entries[1:] + [None]):
                if word == b"renamed old" and name.startswith(b"r/"):
                    number = int(name[3:])
                    if following == (b"renamed new", b"r/f%d" % (number + 1)):
                        pairs.add(number)
        split = [n for w, n in output.entries() if n.startswith(b"r/") and w in (b"removed", b"added")]
        self.assertEqual(output.overflows(), 0)
        self.assertEqual(len(pairs), RENAMES, "%d of %d renames listed as pairs; split: %r"
                         % (len(pairs), RENAMES, split[:20]))
        self.assertEqual(split, [])


if __name__ == "__main__":
    runner.main()
