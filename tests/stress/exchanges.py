"""Two names exchanged in one step (renameat2 with RENAME_EXCHANGE): the
listing, applied in order, gives both names their new items, and each
directory is watched under its new name afterwards. A move there and back
stays two renames.

Each step waits for its lines, as a user's next command comes after the
last one's effect: with inotify a directory is opened by its path, which a
later change within microseconds may take away.
"""
import itertools
import os
import random
import subprocess
import sys
import tempfile

import backends
import replay
import runner

# Directories hold one entry each, so that a walk lists them in one order.
TREE = {"A/a1": "dir", "B/b1": "dir", "D/d1": "dir", "E": "dir", "f": "file", "g": "file", "h": "file"}

# Exchanges of a directory and a file, each waited for, while another
# process renames a file back and forth outside the tree, without a pause.
EXCHANGES = 100
RENAMER = """
import os, sys
os.chdir(sys.argv[1])
open("a", "w").close()
while True:
    os.rename("a", "b")
    os.rename("b", "a")
"""

# Rounds of each race at full pace.
FULL_PACE_ROUNDS = 10

# A directory brought into view holds this many subdirectories, each with a
# directory and a file in it, so that its walk takes a while; this many
# changes are made in it at full pace right after it comes.
WIDE = 200
CHANGES_WHILE_WALKED = 60

# Exchanges across the edge of view: the kind of the item in view, the kind
# of the other one, and whether the name in view is the first one given.
ACROSS = [(inside, other, first) for inside in ("file", "dir") for other in ("file", "dir") for first in (True, False)]


class ExchangeTest(runner.ScratchTest):
    maxDiff = None

    def make_tree(self):
        for path, kind in sorted(TREE.items()):
            if kind == "dir":
                os.makedirs(self.path(path))
            else:
                self.touch(path)

    def check(self, made_before):
        x = lambda first, second: lambda: runner.exchange(self.path(first), self.path(second))
        touch = lambda *names: lambda: [self.touch(name) for name in names]
        move = lambda *pairs: lambda: [os.rename(self.path(a), self.path(b)) for a, b in pairs]
        steps = [
            (x("A", "B"), [b"renamed old: A", b"renamed new: B", b"added: A", b"added: A/b1"]),
            (touch("A/b1/in_A", "B/a1/in_B"), [b"added: A/b1/in_A", b"added: B/a1/in_B"]),
            (x("A/b1", "B/a1"), [b"renamed old: A/b1", b"renamed new: B/a1", b"added: A/b1", b"added: A/b1/in_B"]),
            (touch("A/b1/deep"), [b"added: A/b1/deep"]),
            (x("f", "g"), [b"renamed old: f", b"renamed new: g", b"added: f"]),
            (x("D", "h"), [b"renamed old: D", b"renamed new: h", b"added: D"]),
            (touch("h/d1/in_h"), [b"added: h/d1/in_h"]),
            (x("D", "h"), [b"renamed old: D", b"renamed new: h", b"added: D", b"added: D/d1", b"added: D/d1/in_h"]),
            # A move there and back, and a move onto a directory and back.
            (move(("f", "k"), ("k", "f")),
             [b"renamed old: f", b"renamed new: k", b"renamed old: k", b"renamed new: f"]),
            (move(("A", "E"), ("E", "A")),
             [b"renamed old: A", b"renamed new: E", b"renamed old: E", b"renamed new: A"]),
            (touch("A/b1/last"), [b"added: A/b1/last"]),
        ]
        if made_before:
            self.make_tree()
        watcher = self.start()
        watcher.wait_watched()
        if not made_before:
            self.make_tree()
            self.touch("zz-made")
            watcher.wait_line(b"added: zz-made")
        made = len(runner.Output(watcher.text()).entries())
        expected = []
        for change, lines in steps:
            change()
            watcher.wait_line(lines[-1])
            expected += lines
        self.assertEqual(self.lines_until_end(watcher)[made:], expected)

    def test_exchanged_names_in_a_tree_made_before_the_start(self):
        self.check(made_before=True)

    def test_exchanged_names_in_a_tree_seen_being_made(self):
        self.check(made_before=False)

    def test_exchanges_while_another_process_renames(self):
        # The kernel draws the cookies of moves from one counter for the
        # whole system: another process's renames, outside the tree, take
        # some between the two moves of an exchange.
        os.mkdir(self.path("E"))
        self.touch("g")
        elsewhere = tempfile.mkdtemp(prefix="treewatch-renames-")
        renamer = subprocess.Popen([sys.executable, "-c", RENAMER, elsewhere])
        try:
            watcher = self.start()
            watcher.wait_watched()
            made = len(runner.Output(watcher.text()).entries())
            for count in range(1, EXCHANGES + 1):
                runner.exchange(self.path("E"), self.path("g"))
                watcher.wait_for(lambda text: text.count(b"\nadded: E\n") >= count, "exchange %d" % count)
        finally:
            renamer.kill()
            renamer.wait()
            runner.remove_tree(elsewhere)
        expected = [b"renamed old: E", b"renamed new: g", b"added: E"] * EXCHANGES
        self.assertEqual(self.lines_until_end(watcher)[made:], expected)

    def check_across_edge(self, elsewhere, arguments=()):
        """Each kind of item in view exchanged with each kind of item at
        `elsewhere(n)`, an absolute path out of view, in both orders of the
        two names: the name in view is listed as removed, with what it held,
        then added with what it now holds, and watched; the item that left
        is not."""
        steps = []
        for n, (inside, other, inside_first) in enumerate(ACROSS):
            name, away = "i%d" % n, elsewhere(n)
            for path, kind, child in ((self.path(name), inside, "in_i"), (away, other, "in_o")):
                if kind == "dir":
                    os.mkdir(path)
                    open(os.path.join(path, child), "wb").close()
                else:
                    open(path, "wb").close()
            steps.append((name, away, inside, other, inside_first))
        watcher = self.start(arguments=arguments)
        watcher.wait_watched()
        made = len(runner.Output(watcher.text()).entries())
        expected = []
        for name, away, inside, other, inside_first in steps:
            came_in = [b"added: " + name.encode()]
            if other == "dir":
                came_in.append(b"added: %s/in_o" % name.encode())
            lines = [b"removed: " + name.encode()] + came_in
            if not inside_first and backends.current().lists_exchange_into_view_twice:
                lines = came_in + lines
            pair = (self.path(name), away) if inside_first else (away, self.path(name))
            runner.exchange(*pair)
            if inside == "dir":
                open(os.path.join(away, "late_i"), "wb").close()
            if other == "dir":
                self.touch(name + "/late_o")
                lines.append(b"added: %s/late_o" % name.encode())
            watcher.wait_line(lines[-1])
            expected += lines
        listed = self.lines_until_end(watcher)[made:]
        if backends.current().lists_exchange_into_view_twice:
            # What came in is listed first as the program reads it: with a
            # late entry when that comes before the read.
            listed = [line for n, line in enumerate(listed)
                      if not (line.endswith(b"/late_o") and n + 1 < len(listed)
                              and listed[n + 1] == b"removed: " + line[len(b"added: "):-len(b"/late_o")])]
        self.assertEqual(listed, expected)

    def test_exchanges_with_names_outside_the_tree(self):
        outside = tempfile.mkdtemp(prefix="treewatch-outside-")
        self.addCleanup(runner.remove_tree, outside)
        self.check_across_edge(lambda n: os.path.join(outside, "o%d" % n))

    def test_exchanges_with_names_left_out(self):
        self.check_across_edge(lambda n: self.path("x%d" % n), ["--exclude=x*"])

    def check_back_in_view(self, away, made_before, way, arguments=()):
        """A directory moved out of view (to `away(name)`, a path out of
        view) gives up a directory below it there, then comes back into
        view: exchanged back itself, or within a directory moved in. What it
        no longer holds is never listed."""
        def make_tree():
            os.makedirs(self.path("d", "sub", "deep"))
            self.touch("d/sub/deep/f")
        os.mkdir(away("e"))
        open(os.path.join(away("e"), "in_e"), "wb").close()
        if made_before:
            make_tree()
        watcher = self.start(arguments=arguments)
        watcher.wait_watched()
        if not made_before:
            make_tree()
        self.touch("d/sub/deep/g")
        watcher.wait_line(b"added: d/sub/deep/g")
        made = len(runner.Output(watcher.text()).entries())
        if way == "exchanged back":
            runner.exchange(self.path("d"), away("e"))
            watcher.wait_line(b"added: d/in_e")
            os.rename(os.path.join(away("e"), "sub"), away("gone"))
            runner.exchange(self.path("d"), away("e"))
            expected = [b"removed: d", b"added: d", b"added: d/in_e", b"removed: d", b"added: d"]
        else:
            # Kept directories met again by the walk of the one moved in.
            os.rename(self.path("d"), os.path.join(away("e"), "d"))
            watcher.wait_line(b"removed: d")
            os.rename(os.path.join(away("e"), "d", "sub", "deep"), away("gone"))
            os.rename(away("e"), self.path("q"))
            expected = [b"removed: d", b"added: q", b"added: q/d", b"added: q/d/sub", b"added: q/in_e"]
        watcher.wait_for(lambda text: all(b"\n" + line + b"\n" in text for line in expected[-2:]), "the return")
        open(os.path.join(away("gone"), "late"), "wb").close()
        self.touch("d/late" if way == "exchanged back" else "q/d/late")
        expected.append(b"added: d/late" if way == "exchanged back" else b"added: q/d/late")
        watcher.wait_line(expected[-1])
        listed = self.lines_until_end(watcher)[made:]
        # A walk lists a directory's entries in the order the file system
        # gives them.
        self.assertEqual(sorted(listed[:len(expected) - 1]), sorted(expected[:-1]))
        self.assertEqual(listed[len(expected) - 1:], expected[-1:])

    def test_a_directory_back_in_view_holds_only_what_it_holds_now(self):
        outside = tempfile.mkdtemp(prefix="treewatch-outside-")
        self.addCleanup(runner.remove_tree, outside)
        places = [(lambda name: os.path.join(outside, name), ()),
                  (lambda name: self.path("x", name), ["--exclude=x"])]
        for made_before in (True, False):
            for way in ("exchanged back", "within a directory moved in"):
                for away, arguments in places:
                    with self.subTest(made_before=made_before, way=way, arguments=arguments):
                        # A fresh tree each, and a fresh place outside it.
                        self.root = tempfile.mkdtemp(prefix="treewatch-test-")
                        self.addCleanup(runner.remove_tree, self.root)
                        os.mkdir(self.path("x"))
                        runner.remove_tree(outside)
                        os.mkdir(outside)
                        self.check_back_in_view(away, made_before, way, arguments)
    def test_a_name_vacated_then_taken_again_at_full_pace(self):
        """Three changes back to back, from one process: by the time the
        program reads the moves, the name a move vacated is taken again, so
        only the events tell a move from an exchange. Repeated, as each
        round is a race."""
        outside = tempfile.mkdtemp(prefix="treewatch-outside-")
        self.addCleanup(runner.remove_tree, outside)
        out = lambda name: os.path.join(outside, name)
        cases = [
            ("there and back, then the first new name made",
             lambda n: self.touch("f%d" % n),
             lambda n: (os.rename(self.path("f%d" % n), self.path("r%d" % n)),
                        os.rename(self.path("r%d" % n), self.path("f%d" % n)),
                        self.touch("r%d" % n)),
             lambda n: [b"renamed old: f%d" % n, b"renamed new: r%d" % n,
                        b"renamed old: r%d" % n, b"renamed new: f%d" % n, b"added: r%d" % n]),
            ("in from outside and out again, then the name made",
             lambda n: open(out("x%d" % n), "wb").close(),
             lambda n: (os.rename(out("x%d" % n), self.path("x%d" % n)),
                        os.rename(self.path("x%d" % n), out("y%d" % n)),
                        self.touch("x%d" % n)),
             lambda n: [b"added: x%d" % n, b"removed: x%d" % n, b"added: x%d" % n]),
        ]
        for case, make, changes, lines in cases:
            with self.subTest(case=case):
                self.addCleanup(runner.remove_tree, self.root)
                self.root = tempfile.mkdtemp(prefix="treewatch-test-")
                self.addCleanup(runner.remove_tree, self.root)
                for n in range(FULL_PACE_ROUNDS):
                    make(n)
                watcher = self.start()
                watcher.wait_watched()
                made = len(runner.Output(watcher.text()).entries())
                expected = []
                for n in range(FULL_PACE_ROUNDS):
                    changes(n)
                    expected += lines(n)
                    last = b"\n" + expected[-1] + b"\n"
                    watcher.wait_for(lambda text: text.count(last) >= expected.count(expected[-1]), "round %d" % n)
                self.assertEqual(self.lines_until_end(watcher)[made:], expected)

    def test_what_left_a_directory_brought_in_before_its_walk(self):
        """A directory brought into view is walked when the program reads
        that it came: a directory that left it before that, with what it
        holds, is listed where it went. The watcher is stopped meanwhile, as
        a busy machine may hold it back."""
        outside = tempfile.mkdtemp(prefix="treewatch-outside-")
        self.addCleanup(runner.remove_tree, outside)
        ways = {
            "moved in from outside": lambda: (os.rename(os.path.join(outside, "o"), self.path("in")),
                                              os.rename(self.path("in", "s"), self.path("s2"))),
            "exchanged within view": lambda: (runner.exchange(self.path("A"), self.path("B")),
                                              os.rename(self.path("A", "n", "m"), self.path("C"))),
            # What the walk finds there now came later, in that order.
            "exchanged, then a directory moved into it and a file made there": lambda: (
                runner.exchange(self.path("A"), self.path("B")), os.mkdir(self.path("C")),
                os.rename(self.path("C"), self.path("A", "n", "c")), self.touch("A/n/c/q")),
            "exchanged, then what it holds moved out and it removed": lambda: (
                runner.exchange(self.path("A"), self.path("B")),
                os.rename(self.path("A", "n", "m"), self.path("C")), runner.remove_tree(self.path("A"))),
            # The directory from the first name keeps what is queued below
            # it: a move into it pairs, and its old place's end loses nothing.
            "exchanged, then a directory moved from one into the other and the first removed": lambda: (
                runner.exchange(self.path("A"), self.path("B")),
                os.rename(self.path("B", "a1"), self.path("A", "n", "a1")), runner.remove_tree(self.path("B"))),
            # A directory made is read where the exchanges still unread took
            # it, not at the name it was made as.
            "made, then exchanged with a directory": lambda: (
                os.mkdir(self.path("C")), runner.exchange(self.path("C"), self.path("B"))),
            "exchanged with one directory, then with another": lambda: (
                os.makedirs(self.path("C", "c1")), runner.exchange(self.path("A"), self.path("B")),
                runner.exchange(self.path("A"), self.path("C"))),
            "made, moved into a directory made since, and exchanged from there": lambda: (
                os.makedirs(self.path("A", "g", "f")), os.mkdir(self.path("N")),
                os.rename(self.path("A"), self.path("N", "A")), runner.exchange(self.path("N", "A", "g"), self.path("B"))),
            # A directory in it that later changes move away or remove is
            # not there for the walk, yet changes in it come first.
            "exchanged with a file, then a file moved out of a directory in it, which moves away": lambda: (
                runner.exchange(self.path("F"), self.path("B")),
                os.rename(self.path("F", "n", "m", "t", "k"), self.path("C")),
                os.rename(self.path("F", "n", "m"), self.path("D"))),
            "exchanged with a file, then a directory moved out of one in it, which is removed": lambda: (
                runner.exchange(self.path("F"), self.path("B")),
                os.rename(self.path("F", "n", "m", "t"), self.path("C")),
                runner.remove_tree(self.path("F", "n", "m"))),
            # Gone by the read, what it held cannot be walked: what moved
            # out of it is listed where it went.
            "exchanged with a file, then what it holds moved out and it removed": lambda: (
                runner.exchange(self.path("F"), self.path("B")),
                os.rename(self.path("F", "n", "m"), self.path("C")), runner.remove_tree(self.path("F"))),
        }
        for way, changes in ways.items():
            with self.subTest(way=way):
                self.root = tempfile.mkdtemp(prefix="treewatch-test-")
                self.addCleanup(runner.remove_tree, self.root)
                runner.remove_tree(outside)
                os.makedirs(os.path.join(outside, "o", "s", "t"))
                open(os.path.join(outside, "o", "s", "t", "k"), "wb").close()
                os.makedirs(self.path("A", "a1", "z"))
                os.makedirs(self.path("B", "n", "m", "t"))
                self.touch("B/n/m/t/k")
                self.touch("F")
                watcher = self.start()
                watcher.wait_watched()
                before = replay.snapshot(self.root)
                made = len(runner.Output(watcher.text()).entries())
                with watcher.stopped():
                    changes()
                output = self.stop_after(watcher, "zz-end")
                listed = [(w.decode(), n.decode()) for w, n in output.entries()[made:-1]]
                self.assertEqual(output.overflows(), 0, "listed %r" % listed)
                self.assertEqual(sorted(replay.replay(before, listed)),
                                 sorted(replay.snapshot(self.root) - {"zz-end"}), "listed %r" % listed)

    def test_changes_in_a_directory_brought_in_from_where_they_were_dropped(self):
        """A directory outside the tree or left out, in which the program met
        a change, so that as root the kernel drops the changes of its entries
        but renames, brought into view and changed before the program reads
        that it came: the listing, applied in order, rebuilds the tree all
        the same."""
        outside = tempfile.mkdtemp(prefix="treewatch-outside-")
        self.addCleanup(runner.remove_tree, outside)
        at = lambda *parts: self.path("in", *parts)
        move = lambda a, b: os.rename(at(a), at(b))
        touch = lambda name: self.touch(os.path.join("in", name))
        mkdir = lambda name: os.mkdir(at(name))
        remove = lambda name: runner.remove_tree(at(name))
        # What the directory holds, and the changes made in it once it came.
        cases = {
            "renamed, then removed": (["d"], lambda: (move("d", "e"), remove("e"))),
            "renamed over an entry, then removed": (["x", "e"], lambda: (move("x", "e"), remove("e"))),
            "made, renamed, then removed": ([], lambda: (touch("f"), move("f", "g"), remove("g"))),
            "renamed, then its name made again": (["a"], lambda: (move("a", "b"), touch("a"))),
            "renamed, then a directory made in its place": (["a"], lambda: (move("a", "b"), mkdir("a"),
                                                                             touch("a/k"))),
            "renamed, then replaced by a directory": (["d"], lambda: (move("d", "e"), remove("e"), mkdir("e"),
                                                                       touch("e/k"))),
            "renamed in a subdirectory, then removed": (["s/d"], lambda: (move("s/d", "s/e"), remove("s/e"))),
            "renamed in a subdirectory, then removed, and the subdirectory renamed": (
                ["s/d"], lambda: (move("s/d", "s/e"), remove("s/e"), move("s", "t"))),
        }
        # Where it comes from, and the arguments that leave that out.
        places = {"outside": (lambda: os.path.join(outside, "o"), ()),
                  "left out": (lambda: self.path("build"), ("--exclude=build",))}
        self.addCleanup(runner.remove_tree, self.root)  # each case has a root of its own
        for (case, (holds, changes)), (place, (came_from, arguments)) in itertools.product(cases.items(),
                                                                                             places.items()):
            with self.subTest(case=case, place=place):
                self.root = tempfile.mkdtemp(prefix="treewatch-test-")
                self.addCleanup(runner.remove_tree, self.root)
                runner.remove_tree(outside)
                os.mkdir(outside)
                came = came_from()
                os.makedirs(os.path.join(came, "s"))
                for name in holds:
                    open(os.path.join(came, name), "wb").close()
                watcher = self.start(arguments=arguments)
                watcher.wait_watched()
                # A change met in each directory out of view, read before the sync file.
                for directory in (came, os.path.join(came, "s")):
                    open(os.path.join(directory, "met"), "wb").close()
                self.touch("zz-sync")
                watcher.wait_line(b"added: zz-sync")
                before = replay.in_view(replay.snapshot(self.root), "build")
                made = len(runner.Output(watcher.text()).entries())
                with watcher.stopped():
                    os.rename(came, self.path("in"))
                    changes()
                output = self.stop_after(watcher, "zz-end")
                listed = [(w.decode(), n.decode()) for w, n in output.entries()[made:-1]]
                self.assertEqual(sorted(replay.replay(before, listed)), sorted(replay.snapshot(self.root) - {"zz-end"}),
                                 "listed %r" % listed)

    def test_changes_made_in_a_directory_brought_in_while_it_is_walked(self):
        """Changes at full pace in a wide directory right after it came into
        view, by a move or an exchange: the program walks it while they
        happen, and the listing, applied in order, still rebuilds the tree.
        Each round is a race, so there are several."""
        if backends.current().each_directory:
            self.skipTest("inotify opens a directory by its path: held to a script's pace")
        outside = tempfile.mkdtemp(prefix="treewatch-outside-")
        self.addCleanup(runner.remove_tree, outside)
        # Made before the start, as the program has the kernel drop the
        # changes in a directory outside once it met one there.
        for round_ in range(FULL_PACE_ROUNDS):
            for n in range(WIDE):
                os.makedirs(os.path.join(outside, "o%d" % round_, "d%d" % n, "s"))
                open(os.path.join(outside, "o%d" % round_, "d%d" % n, "s", "k"), "wb").close()
            os.makedirs(os.path.join(outside, "spare%d" % round_, "q"))
        watcher = self.start()
        watcher.wait_watched()
        for round_ in range(FULL_PACE_ROUNDS):
            rng = random.Random(round_)
            came = os.path.join(outside, "o%d" % round_)
            spare = os.path.join(outside, "spare%d" % round_)
            top = self.path("in%d" % round_)
            exchanged = round_ % 2 == 1
            if exchanged:
                os.mkdir(top)
            before = replay.snapshot(self.root)
            made = len(runner.Output(watcher.text()).entries())
            if exchanged:
                runner.exchange(came, top)
            else:
                os.rename(came, top)
            at = lambda *parts: os.path.join(top, *parts)
            changes = [
                lambda a, b: runner.exchange(at(a), at(b)),
                lambda a, b: os.rename(at(a, "s"), at(b, "t")),
                lambda a, b: open(at(a, "x"), "ab").close(),
                lambda a, b: os.rename(at(a), at("e" + b)),
                lambda a, b: runner.exchange(at(a, "s"), at(b)),
                lambda a, b: runner.remove_tree(at(a)),
                lambda a, b: os.makedirs(at(a, "s", "n"), exist_ok=True),
                lambda a, b: runner.exchange(at(a, "s"), spare),
                lambda a, b: os.rename(at(a, "s"), at(b, "s", "u")),
            ]
            for _ in range(CHANGES_WHILE_WALKED):
                try:
                    rng.choice(changes)("d%d" % rng.randrange(WIDE), "d%d" % rng.randrange(WIDE))
                except OSError:
                    pass  # refused by the tree as it stands
            sync = "zz-sync-%d" % round_
            self.touch(sync)
            watcher.wait_line(b"added: " + sync.encode())
            listed = [(w.decode(), n.decode()) for w, n in runner.Output(watcher.text()).entries()[made:]]
            self.assertEqual(replay.replay(before, listed), replay.snapshot(self.root),
                             "round %d, brought in by %s" % (round_, "an exchange" if exchanged else "a move"))
        watcher.stop(self)

    def test_a_name_exchanged_twice_before_the_first_is_read(self):
        """Two exchanges of one directory's name, back to back, read at once:
        listed as they happened, each name with what it holds. inotify finds
        the directory the first one brought where the second one took it."""
        for name in ("a/x", "b/y", "c/z"):
            os.makedirs(self.path(name))
        watcher = self.start()
        watcher.wait_watched()
        before = replay.snapshot(self.root)
        made = len(runner.Output(watcher.text()).entries())
        with watcher.stopped():
            runner.exchange(self.path("a"), self.path("b"))
            runner.exchange(self.path("a"), self.path("c"))
        # Watched where they are: later changes in all three are listed.
        for name in ("a/z/p", "b/x/p", "c/y/p"):
            self.touch(name)
        output = self.stop_after(watcher, "zz-end")
        listed = [(w.decode(), n.decode()) for w, n in output.entries()[made:-1]]
        self.assertEqual(output.overflows(), 0)
        self.assertEqual(sorted(replay.replay(before, listed)), sorted(replay.snapshot(self.root) - {"zz-end"}),
                         "listed %r" % listed)

if __name__ == "__main__":
    runner.main()
