"""The tree changes under the layer while it sets up and scans new
directories, and parts of it cannot be read; once the first tick shows,
the whole tree is watched."""
import os
import threading

import runner

# A tree wide enough that setting up its watches takes a while.
TOP, MIDDLE, BOTTOM = 30, 8, 5
CHURNERS = 3
# Directories of the tree whose first tick is awaited: 60 with 50 each.
WIDE, DEEP = 60, 50


def made_tree(root):
    """Makes the starting tree; returns every path in it."""
    paths = set()
    for a in range(TOP):
        for b in range(MIDDLE):
            for c in range(BOTTOM):
                os.makedirs(os.path.join(root, "t%d" % a, "m%d" % b, "b%d" % c))
                paths.update((b"t%d" % a, b"t%d/m%d" % (a, b), b"t%d/m%d/b%d" % (a, b, c)))
    return paths


def churn(root, writer, stop, produced, rounds):
    """Directories made, filled and removed at once, in rounds: the layer
    finds them gone between their creation event and its scan, or while
    its walk is inside them. Also removes parts of the starting tree."""
    i = 0
    mine = set()
    while not stop.is_set():
        top = "c%d-%d" % (writer, i)
        for relative in (top, top + "/x", top + "/x/y"):
            os.mkdir(os.path.join(root, relative))
        with open(os.path.join(root, top, "x", "y", "f"), "wb"):
            pass
        mine.update(p.encode() for p in (top, top + "/x", top + "/x/y", top + "/x/y/f"))
        if i % 3 == 0:
            os.rename(os.path.join(root, top, "x"), os.path.join(root, top, "z"))
            mine.update(p.encode() for p in (top + "/z", top + "/z/y", top + "/z/y/f"))
        runner.remove_tree(os.path.join(root, top))
        victim = os.path.join(root, "t%d" % (writer + CHURNERS * i), "m%d" % (i % MIDDLE))
        if writer + CHURNERS * i < TOP:
            runner.remove_tree(victim)
        i += 1
        rounds[writer] = i
    produced.update(mine)


class SetupRaceTest(runner.ScratchTest):
    def test_tree_changing_while_watched_and_set_up(self):
        existing = made_tree(self.root)
        stop = threading.Event()
        produced = set()
        rounds = [0] * CHURNERS
        writers = [threading.Thread(target=churn, args=(self.root, w, stop, produced, rounds))
                   for w in range(CHURNERS)]
        for writer in writers:
            writer.start()
        try:
            watcher = self.start()
            watcher.wait_watched()
            # Rounds of new directories that vanish before they are scanned.
            watcher.wait_line(b"added: c0-%d" % (rounds[0] + 5))
        finally:
            stop.set()
            for writer in writers:
                writer.join()

        self.stop_listing_only(watcher, existing | produced, "paths that never existed")

    def test_unreadable_subdirectories_are_passed_over(self):
        # Root reads everything: the watcher runs as nobody. The directories
        # are root's, so only their modes let nobody in or not.
        modes = {"closed": 0o000, "list-only": 0o444, "enter-only": 0o111}
        for name, mode in modes.items():
            os.makedirs(self.path(name, "sub"))
            os.chmod(self.path(name), mode)
        watcher = self.start(unprivileged=True)
        watcher.wait_watched()

        for name in modes:
            self.touch(name + "/f")
            self.touch(name + "/sub/g")
        os.mkdir(self.path("late-closed"), 0o000)
        self.touch("late-closed/h")
        output = self.stop_after(watcher)

        # A directory that can be listed but not entered is watched itself;
        # what lies below it is not.
        self.assertEqual(output.entries(), [(b"added", b"list-only/f"), (b"added", b"late-closed"),
                                            (b"added", b"after")])

    def test_nothing_missed_after_the_first_tick(self):
        for a in range(WIDE):
            for b in range(DEEP):
                os.makedirs(self.path("w%d" % a, "d%d" % b))
        directories = [d for d, _, _ in os.walk(self.root)]
        watcher = self.start()
        watcher.wait_for(lambda d: d.startswith(runner.BANNER + b"."), "the first tick")
        # Last made first: the order least like that of a walk still going on.
        made = set()
        for directory in reversed(directories):
            name = os.path.relpath(os.path.join(directory, "f"), self.root)
            self.touch(name)
            made.add(name.encode())
        self.touch("zz_sync")
        watcher.wait_line(b"added: zz_sync")
        output = watcher.stop(self)
        self.assertEqual(output.overflows(), 0)
        self.assertEqual(set(output.names(b"added")) - {b"zz_sync"}, made)


if __name__ == "__main__":
    runner.main()
