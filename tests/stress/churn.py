"""Several writers churn the watched tree while the real binary runs."""
import os
import sys
import threading

import runner

WRITERS = 4
STEPS = 40
# Completeness is checked in each round that lost nothing: a round that
# overflowed is passed over, so under load the test runs further rounds, up
# to the most, until enough were checked, and fails when none was.
ROUNDS_CHECKED = 2
ROUNDS_AT_MOST = 6


def churn(root, top, produced):
    """One writer's work in its own directory `top`, which exists before the
    watch starts: nested directories and files created, written, renamed,
    moved and deleted. Every path that ever exists goes into `produced`."""
    mine = set()

    def made(*paths):
        mine.update(paths)

    def write(relative, data):
        with open(os.path.join(root, relative), "ab") as f:
            f.write(data)

    for i in range(STEPS):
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


def writer_top(round_, writer):
    return "c%d/w%d" % (round_, writer)


class ChurnTest(runner.ScratchTest):
    def churn_round(self, watcher, round_, produced):
        """All writers churn their directories of this round at once; then
        probe files, made after all of it, wait until everything was read.
        True when the round's part of the output holds no overflow."""
        threads = [threading.Thread(target=churn, args=(self.root, writer_top(round_, w), produced))
                   for w in range(WRITERS)]
        seen = len(watcher.text())
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        watcher.wait_watched()
        return b"\nbuffer overflow\n" not in watcher.text()[seen:]

    def test_writers_churn_nested_tree(self):
        produced = set()
        for round_ in range(ROUNDS_AT_MOST):
            os.mkdir(self.path("c%d" % round_))
            produced.add(b"c%d" % round_)
            for writer in range(WRITERS):
                os.mkdir(self.path(writer_top(round_, writer)))
                produced.add(writer_top(round_, writer).encode())
        watcher = self.start()
        watcher.wait_watched()

        clean = []
        rounds = 0
        while len(clean) < ROUNDS_CHECKED and rounds < ROUNDS_AT_MOST:
            if self.churn_round(watcher, rounds, produced):
                clean.append(rounds)
            rounds += 1

        # Every directory left standing is watched under its real path.
        output = self.stop_listing_only(watcher, produced, "paths the churn never made")
        print("churn: every creation checked in %d of %d rounds; %d overflowed and were passed over"
              % (len(clean), rounds, rounds - len(clean)), file=sys.stderr)
        self.assertTrue(clean, "every round overflowed: nothing was checked")
        # Every creation in a directory watched from the start is listed.
        added = set(output.names(b"added"))
        for round_ in clean:
            for writer in range(WRITERS):
                top = writer_top(round_, writer).encode()
                for i in range(STEPS):
                    for name in (b"%s/d%d" % (top, i), b"%s/t%d" % (top, i)):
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
