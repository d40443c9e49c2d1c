"""Several writers churn the watched tree while the real binary runs."""
import os
import threading

import runner

WRITERS = 4
ROUNDS = 40


def churn(root, writer, produced):
    """One writer's work in its own directory wN, which exists before the
    watch starts: nested directories and files created, written, renamed,
    moved and deleted. Every path that ever exists goes into `produced`."""
    top = "w%d" % writer
    mine = set()

    def made(*paths):
        mine.update(paths)

    def write(relative, data):
        with open(os.path.join(root, relative), "ab") as f:
            f.write(data)

    for i in range(ROUNDS):
        d, e = "%s/d%d" % (top, i), "%s/d%d/e%d" % (top, i, i)
        os.mkdir(os.path.join(root, d))
        os.mkdir(os.path.join(root, e))
        made(d, e, e + "/f", e + "/g", top + "/t%d" % i, e + "/t")
        for _ in range(3):
            write(e + "/f", b"x" * 100)
        write("%s/t%d" % (top, i), b"y")
        os.rename(os.path.join(root, "%s/t%d" % (top, i)), os.path.join(root, e + "/t"))
        os.rename(os.path.join(root, e + "/f"), os.path.join(root, e + "/g"))
        if i % 5 == 0:
            r = "%s/r%d" % (top, i)
            made(r, r + "/e%d" % i, r + "/e%d/g" % i, r + "/e%d/t" % i)
            os.rename(os.path.join(root, d), os.path.join(root, r))
        if i >= 2 and os.path.isdir(os.path.join(root, "%s/d%d" % (top, i - 2))):
            runner.remove_tree(os.path.join(root, "%s/d%d" % (top, i - 2)))
    produced.update(p.encode() for p in mine)


class ChurnTest(runner.ScratchTest):
    def test_writers_churn_nested_tree(self):
        for writer in range(WRITERS):
            os.mkdir(self.path("w%d" % writer))
        watcher = self.start()
        watcher.wait_watched()

        produced = set(b"w%d" % w for w in range(WRITERS))
        threads = [threading.Thread(target=churn, args=(self.root, w, produced)) for w in range(WRITERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        # Every directory left standing is watched under its real path.
        output = self.stop_listing_only(watcher, produced, "paths the churn never made")
        if output.overflows() == 0:
            # Every creation in a directory watched from the start is listed.
            added = set(output.names(b"added"))
            for writer in range(WRITERS):
                for i in range(ROUNDS):
                    for name in (b"w%d/d%d" % (writer, i), b"w%d/t%d" % (writer, i)):
                        self.assertIn(name, added)

    def test_directory_moved_out_and_changed_at_once(self):
        # The watch of a directory that leaves the tree keeps reporting until
        # the move is known: none of that may come out as a path of ours.
        # Beside the root, under a path that still resolves once the root is gone.
        outside = self.root + "-outside"
        os.mkdir(outside)
        self.addCleanup(runner.remove_tree, outside)
        for i in range(20):
            os.makedirs(self.path("m%d" % i, "inner"))
        watcher = self.start()
        watcher.wait_watched()
        for i in range(20):
            os.rename(self.path("m%d" % i), os.path.join(outside, "m%d" % i))
            for name in ("f", "inner/f"):
                with open(os.path.join(outside, "m%d" % i, name), "wb") as f:
                    f.write(b"z")
        output = self.stop_after(watcher)
        self.assertEqual(set(output.names()) - {b"after"}, set(b"m%d" % i for i in range(20)))
        for i in range(20):
            self.assertIn((b"removed", b"m%d" % i), output.entries())


if __name__ == "__main__":
    runner.main()
