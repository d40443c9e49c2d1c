"""Mounts below the watched directory: each kind of mount, made before the
watcher, with changes in it, beside it and across its edge, listed line for
line; a file system unmounted while it is watched, what the unmount lists,
and that the directory it uncovers is watched afterwards. Runs as root, who
may mount.
"""
import errno
import os
import subprocess

import backends
import runner


class UnmountTest(runner.ScratchTest):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")

    def mount_tmpfs(self, relative):
        path = self.path(relative)
        if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=1m", "treewatch-test", path]) != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.call, ["umount", "-l", path], stderr=subprocess.DEVNULL)

    def bind(self, source, relative):
        path = self.path(relative)
        if subprocess.call(["mount", "--bind", self.path(source), path]) != 0:
            self.skipTest("cannot bind mount here")
        self.addCleanup(subprocess.call, ["umount", "-l", path], stderr=subprocess.DEVNULL)

    def unmount(self, *relatives):
        for relative in relatives:
            subprocess.call(["umount", "-l", self.path(relative)], stderr=subprocess.DEVNULL)

    def overlay(self, relative):
        """An overlay on `relative` whose layers lie outside the watched "w",
        on a tmpfs of their own; its lower layer holds x/y/z."""
        os.makedirs(self.path("layers"))
        self.mount_tmpfs("layers")
        for layer in ("lower/x/y", "upper", "work"):
            os.makedirs(self.path("layers", layer))
        self.touch("layers/lower/x/y/z")
        options = "lowerdir=%s,upperdir=%s,workdir=%s" % (
            self.path("layers", "lower"), self.path("layers", "upper"), self.path("layers", "work"))
        path = self.path(relative)
        if subprocess.call(["mount", "-t", "overlay", "treewatch-test", "-o", options, path]) != 0:
            self.skipTest("cannot mount an overlay here")
        self.addCleanup(subprocess.call, ["umount", "-l", path], stderr=subprocess.DEVNULL)

    # Each kind of mount on "w/mnt", below the watched "w", made before the
    # watcher: what it does, the places in the tree where its contents show
    # (the second place of a file system seen twice, "w/one", as well), and
    # whether root's run marks it, so that it learns of a mount made inside
    # it (None: a mount there may show at both places).
    MOUNT_KINDS = [
        ("tmpfs_twice_at_one_place", ["mnt"], True),
        ("overlay", ["mnt"], False),
        ("bind_of_a_directory_of_the_same_file_system", ["mnt"], False),
        ("bind_of_a_directory_of_another_file_system", ["mnt"], False),
        ("file_system_at_two_places", ["mnt", "one"], None),
    ]

    def make_mount(self, kind):
        os.makedirs(self.path("w", "mnt"))
        if kind == "tmpfs_twice_at_one_place":
            self.mount_tmpfs("w/mnt")
            os.makedirs(self.path("w", "mnt", "covered"))
            self.mount_tmpfs("w/mnt")
        elif kind == "overlay":
            self.overlay("w/mnt")
        elif kind == "bind_of_a_directory_of_the_same_file_system":
            os.makedirs(self.path("src", "dir"))
            self.bind("src/dir", "w/mnt")
        elif kind == "bind_of_a_directory_of_another_file_system":
            os.makedirs(self.path("tmp"))
            self.mount_tmpfs("tmp")
            os.makedirs(self.path("tmp", "dir"))
            self.bind("tmp/dir", "w/mnt")
        else:
            os.makedirs(self.path("w", "one"))
            self.mount_tmpfs("w/one")
            self.bind("w/one", "w/mnt")

    def test_changes_in_beside_and_across_each_kind_of_mount(self):
        for kind, places, marked in self.MOUNT_KINDS:
            with self.subTest(kind=kind):
                runner.remove_tree(self.root)
                os.makedirs(self.root)
                os.makedirs(self.path("w", "d"))
                self.make_mount(kind)
                try:
                    self.check_changes_around_a_mount(places, marked)
                finally:
                    self.doCleanups()

    def check_changes_around_a_mount(self, places, marked):
        watcher = self.start(self.path("w"))
        watcher.wait_watched()
        # Root's run marks a file system at its first place and watches the
        # second one's subtree on its own, listing a change at both; inotify
        # has one watch per directory, made for one of them.
        shown = len(places) if backends.current().each_place_of_a_directory_held_twice else 1
        os.makedirs(self.path("w", "mnt", "a"))
        self.touch("w/mnt/a/f")
        watcher.wait_for(lambda text: sum(b"\nadded: %s/a/f\n" % place.encode() in text for place in places) >= shown,
                         "a/f")
        os.rename(self.path("w", "mnt", "a"), self.path("w", "mnt", "b"))
        self.touch("w/d/g")
        os.rename(self.path("w", "d", "g"), self.path("w", "d", "h"))
        # No rename crosses a mount's edge: a move is a copy, then a removal.
        for source, target in (("mnt/b/f", "d/f"), ("d/h", "mnt/h"), ("d", "mnt/d"), ("mnt/b", "b")):
            with self.assertRaises(OSError) as refused:
                os.rename(self.path("w", source), self.path("w", target))
            self.assertEqual(refused.exception.errno, errno.EXDEV)
        self.touch("w/d/f")
        os.remove(self.path("w", "mnt", "b", "f"))
        self.touch("w/mnt/h")
        os.remove(self.path("w", "d", "h"))
        # Each part's last change, as the parts are read in turn.
        watcher.wait_for(lambda text: sum(b"\nadded: %s/h\n" % place.encode() in text for place in places) >= shown,
                         "h")
        # A mount made inside it: listed by the way that follows the mount
        # table where that way watches it; inotify learns of no mount, and
        # the mount table's follower lists none inside what inotify watches.
        listed_inside = []
        if marked is not None:
            self.mount_tmpfs("w/mnt/b")
            self.touch("w/mnt/b/in")
            if marked and backends.current().watches_mounts_made:
                listed_inside = [b"removed: mnt/b", b"added: mnt/b", b"added: mnt/b/in"]
                watcher.wait_line(b"added: mnt/b/in")
            self.touch("w/d/beside")
            watcher.wait_line(b"added: d/beside")
        self.touch("w/end")
        watcher.wait_line(b"added: end")
        output = watcher.stop(self)
        self.assertEqual((output.failures, output.overflows()), ([], 0))
        listed = [b"%s: %s" % entry for entry in output.entries() if entry != (b"added", b"end")]
        inside = {place: [line for line in listed if line.split(b" ")[-1].startswith(place.encode() + b"/")]
                  for place in places}
        self.assertEqual([line for line in listed if not any(line in lines for lines in inside.values())], [
            b"added: d/g", b"renamed old: d/g", b"renamed new: d/h", b"added: d/f", b"removed: d/h"] +
            ([b"added: d/beside"] if marked is not None else []))
        expected = {place: [line.replace("P", place).encode() for line in [
            "added: P/a", "added: P/a/f", "renamed old: P/a", "renamed new: P/b", "removed: P/b/f",
            "added: P/h"]] + listed_inside for place in places}
        # inotify lists them at either place.
        if shown < len(places):
            expected = {place: expected[place] if inside[place] else [] for place in places}
        self.assertEqual(inside, expected, listed)
        self.assertEqual(len([place for place in places if inside[place]]), shown, listed)

    def test_unmount_below_while_watched(self):
        # The watcher must not keep a mount below the tree busy, whichever
        # way watches it: a tmpfs, which root's run marks, and a bind of a
        # directory and an overlay, which it watches per directory. What it
        # uncovered is listed as for any unmount, where the way learns of it,
        # and the rest of the tree is still watched.
        for kind in ("tmpfs", "bind_of_a_directory", "overlay"):
            for command in (["umount"], ["umount", "-l"]):
                with self.subTest(kind=kind, command=command):
                    runner.remove_tree(self.root)
                    os.makedirs(self.path("w", "mnt", "under"))
                    self.touch("w/mnt/under/u1")
                    if kind == "tmpfs":
                        self.mount_tmpfs("w/mnt")
                    elif kind == "overlay":
                        self.overlay("w/mnt")
                    else:
                        os.makedirs(self.path("src"))
                        self.bind("src", "w/mnt")
                    try:
                        self.check_unmount_below(kind, command)
                    finally:
                        self.doCleanups()

    def check_unmount_below(self, kind, command):
        os.makedirs(self.path("w", "mnt", "d", "e"))
        watcher = self.start(self.path("w"))
        watcher.wait_watched()
        watcher.wait_watched(self.path("w", "mnt", "d", "e"), "mnt/d/e")
        self.assertEqual(subprocess.call(command + [self.path("w", "mnt")]), 0, "the tree keeps it busy")
        # inotify learns of an unmount only where its file system went.
        told = kind != "bind_of_a_directory" or backends.current().tells_every_unmount
        if told:
            watcher.wait_line(b"added: mnt/under/u1")
        self.touch("w/mnt/under/new")
        os.mkdir(self.path("w", "plain"))
        self.touch("w/end")
        watcher.wait_line(b"added: end")
        output = watcher.stop(self)
        self.assertEqual((output.failures, output.overflows()), ([], 0))
        listed = [b"%s: %s" % (word, name) for word, name in output.entries()
                  if not name.split(b"/")[-1].startswith(runner.PROBE)]
        self.assertEqual(listed, ([
            b"removed: mnt", b"added: mnt", b"added: mnt/under", b"added: mnt/under/u1",
            b"added: mnt/under/new"] if told else []) + [b"added: plain", b"added: end"])

    def test_bind_mounts_below(self):
        # What is bound on "w/m", below the watched directory "w": a
        # directory of the same file system, the root of another one, and a
        # directory of the tree itself, which the tree then holds twice.
        for source in ("src", "tmp", "w/twice"):
            with self.subTest(source=source):
                runner.remove_tree(self.root)
                os.makedirs(self.path("w", "m"))
                os.makedirs(self.path(source))
                mounts = ["w/m"]
                if source == "tmp":
                    self.mount_tmpfs("tmp")
                    mounts.append("tmp")
                self.bind(source, "w/m")
                try:
                    watcher = self.start(self.path("w"))
                    watcher.wait_watched()
                    shown = 2 if source == "w/twice" and backends.current().each_place_of_a_directory_held_twice else 1
                    os.makedirs(self.path("w", "m", "a", "b"))
                    self.touch("w/m/a/b/f")
                    watcher.wait_for(lambda text: text.count(b"/a/b/f\n") >= shown, "a/b/f")
                    os.rename(self.path("w", "m", "a"), self.path("w", "m", "z"))
                    os.mkdir(self.path("w", "plain"))
                    watcher.wait_line(b"added: plain")
                    watcher.wait_for(lambda text: text.count(b"/z\n") >= shown, "z")
                    output = watcher.stop(self)
                    self.assertEqual(output.failures, [])
                    lines = [b"%s: %s" % entry for entry in output.entries()]

                    def at(place):
                        return [b"added: %s/a" % place, b"added: %s/a/b" % place, b"added: %s/a/b/f" % place,
                                b"renamed old: %s/a" % place, b"renamed new: %s/z" % place]
                    self.assertIn(b"added: plain", lines)
                    if source != "w/twice":
                        # The bind may be watched apart from the rest.
                        self.assertEqual([line for line in lines if line != b"added: plain"], at(b"m"))
                    elif shown == 2:
                        # Each place in its own order, the two interleaved.
                        self.assertEqual([line for line in lines if b" m/" in line], at(b"m"))
                        self.assertEqual([line for line in lines if b" twice/" in line], at(b"twice"))
                        self.assertEqual(len(lines), 11)
                    else:
                        # One watch per directory: listed at one of its
                        # places, the one its watch was made for.
                        place = b"twice" if lines[0].startswith(b"added: twice/") else b"m"
                        self.assertEqual([line for line in lines if line != b"added: plain"], at(place))
                finally:
                    self.unmount(*mounts)

    def test_unmount_below_uncovers_a_watched_directory(self):
        # The mount point at "mnt", or at "a/mnt" with "a" renamed to "b"
        # while mounted: the unmount is listed where the mount point stands.
        for command in (["umount"], ["umount", "-l"]):
            for above, renamed in (("", ""), ("a/", "b/")):
                with self.subTest(command=command, renamed=bool(renamed)):
                    runner.remove_tree(self.root)
                    os.makedirs(self.path(above + "mnt", "under"))
                    self.touch(above + "mnt/under/u1")
                    self.mount_tmpfs(above + "mnt")
                    os.makedirs(self.path(above + "mnt", "d", "e"))
                    self.touch(above + "mnt/d/e/f")
                    watcher = self.start()
                    watcher.wait_watched()
                    if renamed:
                        os.rename(self.path(above), self.path(renamed))
                        self.addCleanup(self.unmount, renamed + "mnt")
                    mnt = renamed + "mnt"
                    self.assertEqual(subprocess.call(command + [self.path(mnt)]), 0, "the tree keeps it busy")
                    # The mounted directory gave way to the one it covered.
                    watcher.wait_line(b"added: %s/under/u1" % mnt.encode())
                    self.touch(mnt + "/under/new")
                    os.rename(self.path(mnt, "under", "u1"), self.path(mnt, "u2"))
                    os.mkdir(self.path(mnt, "z"))
                    self.touch(mnt + "/z/in_z")
                    moved = [b"renamed old: a", b"renamed new: b"] if renamed else []
                    self.assertEqual(self.lines_until_end(watcher), moved + [
                        line.replace("MNT", mnt).encode() for line in [
                            "removed: MNT", "added: MNT", "added: MNT/under", "added: MNT/under/u1",
                            "added: MNT/under/new", "renamed old: MNT/under/u1", "renamed new: MNT/u2",
                            "added: MNT/z", "added: MNT/z/in_z"]])
    def test_file_system_covered_by_one_stacked_at_its_place(self):
        # Two tmpfs mounted at "mnt" one after the other: the first is
        # covered, no part of the tree, and the whole file system's way
        # still serves the tree. Changes in the one on top, and beside it.
        os.makedirs(self.path("d", "x"))
        os.makedirs(self.path("mnt"))
        self.mount_tmpfs("mnt")
        os.makedirs(self.path("mnt", "covered"))
        self.mount_tmpfs("mnt")
        os.makedirs(self.path("mnt", "k"))
        try:
            watcher = self.start()
            watcher.wait_watched()
            # The watched directory, d, d/x, mnt and mnt/k.
            self.assertEqual(runner.watches_of(watcher.proc.pid), backends.current().inotify_watches(5))
            os.makedirs(self.path("mnt", "a", "b"))
            self.touch("mnt/a/b/f")
            self.touch("d/x/g")
            # inotify lists a directory moved before it is read where it went.
            watcher.wait_line(b"added: d/x/g")
            os.rename(self.path("mnt", "a"), self.path("mnt", "k", "z"))
            os.rename(self.path("d", "x", "g"), self.path("d", "h"))
            self.assertEqual(self.lines_until_end(watcher), [
                b"added: mnt/a", b"added: mnt/a/b", b"added: mnt/a/b/f", b"added: d/x/g",
                b"renamed old: mnt/a", b"renamed new: mnt/k/z", b"renamed old: d/x/g", b"renamed new: d/h"])
        finally:
            self.unmount("mnt", "mnt")

    def test_mount_made_below_while_watched(self):
        # Mounted on "mnt", which holds old/f, while watched: a fresh tmpfs,
        # one holding x/y/z bound there from outside the tree, an overlay
        # whose lower layer holds x/y/z, a directory of the watched
        # directory's file system holding x/y/z bound there. Changes in it
        # and beside it, a second tmpfs stacked on it and unmounted again,
        # then its own unmount.
        for made in ("fresh", "bound", "overlay", "bound_directory"):
            with self.subTest(made=made):
                runner.remove_tree(self.root)
                os.makedirs(self.path("w", "mnt", "old"))
                self.touch("w/mnt/old/f")
                mounts = ["w/mnt"]
                if made == "bound":
                    os.makedirs(self.path("tmp"))
                    self.mount_tmpfs("tmp")
                    mounts.append("tmp")
                    os.makedirs(self.path("tmp", "x", "y"))
                    self.touch("tmp/x/y/z")
                if made == "bound_directory":
                    os.makedirs(self.path("src", "dir", "x", "y"))
                    self.touch("src/dir/x/y/z")
                try:
                    watcher = self.start(self.path("w"))
                    watcher.wait_watched()
                    if made == "bound":
                        self.bind("tmp", "w/mnt")
                    elif made == "bound_directory":
                        self.bind("src/dir", "w/mnt")
                    elif made == "overlay":
                        self.overlay("w/mnt")
                    else:
                        self.mount_tmpfs("w/mnt")
                    self.check_mount_made(watcher, made)
                finally:
                    self.unmount(*mounts)
                    self.doCleanups()

    def check_mount_made(self, watcher, made):
        watches = backends.current().watches_mounts_made
        replaced = [0]

        def settled():
            # Root's run lists each mount and unmount as its mount point
            # replaced; inotify learns of neither, and a change beside
            # shows that it has read as far.
            replaced[0] += 1
            if watches:
                watcher.wait_for(lambda text: text.count(b"\nremoved: mnt\n") >= replaced[0], "mnt replaced")
            else:
                self.touch("w/beside%d" % replaced[0])
                watcher.wait_line(b"added: beside%d" % replaced[0])

        settled()
        os.makedirs(self.path("w", "mnt", "a"))
        self.touch("w/mnt/a/f")
        # inotify, which watches a mount no mark can place, lists a
        # directory moved before it read its creation where it went.
        if watches:
            watcher.wait_line(b"added: mnt/a/f")
        os.rename(self.path("w", "mnt", "a"), self.path("w", "mnt", "b"))
        self.mount_tmpfs("w/mnt")
        settled()
        self.touch("w/mnt/on_top")
        self.unmount("w/mnt")
        settled()
        self.unmount("w/mnt")
        settled()
        self.touch("w/mnt/old/g")
        watcher.wait_line(b"added: mnt/old/g")
        output = watcher.stop(self)
        self.assertEqual((output.failures, output.overflows()), ([], 0))
        listed = [b"%s: %s" % entry for entry in output.entries()]
        if not watches:
            self.assertEqual(listed, [b"added: beside1", b"added: beside2", b"added: beside3", b"added: beside4",
                                      b"added: mnt/old/g"])
            return
        # Each replacement, then what the directory mounted holds, in the
        # order a walk finds it.
        held = set() if made == "fresh" else {"x", "x/y", "x/y/z"}
        expected = [
            (held, ["added: mnt/a", "added: mnt/a/f", "renamed old: mnt/a", "renamed new: mnt/b"]),
            (set(), ["added: mnt/on_top"]),
            (held | {"b", "b/f"}, []),
            ({"old", "old/f"}, ["added: mnt/old/g"]),
        ]
        at = 0
        for walked, after in expected:
            self.assertEqual(listed[at:at + 2], [b"removed: mnt", b"added: mnt"], listed)
            found = listed[at + 2:at + 2 + len(walked)]
            self.assertEqual(sorted(found), sorted(b"added: mnt/" + name.encode() for name in walked), listed)
            # Every item after the directory that holds it.
            for index, line in enumerate(found):
                parent = line.rpartition(b"/")[0]
                self.assertIn(parent, [b"added: mnt"] + found[:index])
            at += 2 + len(walked)
            self.assertEqual(listed[at:at + len(after)], [line.encode() for line in after], listed)
            at += len(after)
        self.assertEqual(len(listed), at, listed)

    def test_unmount_of_a_file_system_that_stays_mounted_elsewhere(self):
        # A tmpfs mounted outside the watched "w" and bound on "w/mnt": the
        # file system lives on when the bind goes.
        os.makedirs(self.path("w", "mnt", "under"))
        self.touch("w/mnt/under/u1")
        os.makedirs(self.path("tmp"))
        self.mount_tmpfs("tmp")
        self.bind("tmp", "w/mnt")
        try:
            os.mkdir(self.path("tmp", "d"))
            watcher = self.start(self.path("w"))
            watcher.wait_watched()
            self.assertEqual(subprocess.call(["umount", self.path("w", "mnt")]), 0)
            told = backends.current().tells_every_unmount
            if told:
                watcher.wait_line(b"added: mnt/under/u1")
            self.touch("w/mnt/under/new")
            self.touch("w/end")
            watcher.wait_line(b"added: end")
            output = watcher.stop(self)
            self.assertEqual((output.failures, output.overflows()), ([], 0))
            self.assertEqual([b"%s: %s" % entry for entry in output.entries()], ([
                b"removed: mnt", b"added: mnt", b"added: mnt/under", b"added: mnt/under/u1",
                b"added: mnt/under/new"] if told else []) + [b"added: end"])
        finally:
            self.unmount("w/mnt", "tmp")

if __name__ == "__main__":
    runner.main()
