"""What only the whole-file-system source does: it sees every change on the
file system and must list those inside the watched tree alone, at the path
each had when it happened. Runs as root, where that source is used."""
import os
import shutil
import subprocess
import tempfile
import threading
import time

import runner


def uses_fanotify(pid):
    """True when the process holds a fanotify group."""
    return any(line.startswith("fanotify ") for line in runner.descriptor_info(pid))


class WholeFileSystemTest(runner.ScratchTest):
    """The watched tree is w/ in a scratch folder that also holds a sibling
    s/ and an outside folder o/; another tree lies elsewhere in /tmp."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("the whole-file-system source needs root")
        for folder in ("w", "s", "o"):
            os.mkdir(self.path(folder))
        self.other = tempfile.mkdtemp(prefix="treewatch-other-")
        self.addCleanup(runner.remove_tree, self.other)

    def watch(self, arguments=()):
        watcher = self.start(self.path("w"), arguments=list(arguments))
        watcher.wait_watched()
        self.assertTrue(uses_fanotify(watcher.proc.pid), "root's run fell back to inotify")
        return watcher

    def listed(self, watcher, last):
        """Waits for `last` (relative to w/), ends the run, returns every
        listed change as "word: path" lines."""
        watcher.wait_line(b"added: " + last.encode())
        output = watcher.stop(self)
        self.assertEqual(output.failures, [])
        self.assertEqual(output.overflows(), 0)
        return [b"%s: %s" % entry for entry in output.entries()]

    def test_changes_outside_the_tree_are_never_listed(self):
        os.mkdir(self.path("s", "deep"))
        watcher = self.watch()
        for place in (self.path("s"), self.path("s", "deep"), self.root, self.other):
            for name in ("f", "g"):
                with open(os.path.join(place, name), "ab") as f:
                    f.write(b"x")
            os.rename(os.path.join(place, "f"), os.path.join(place, "h"))
            os.mkdir(os.path.join(place, "n"))
            os.unlink(os.path.join(place, "g"))
        open(self.path("w", "end"), "wb").close()
        self.assertEqual(self.listed(watcher, "end"), [b"added: end"])

    def test_directories_moved_in_out_and_deep_renames(self):
        os.makedirs(self.path("o", "in", "sub"))
        open(self.path("o", "in", "sub", "old"), "wb").close()
        os.makedirs(self.path("w", "a", "b", "c", "d"))
        os.mkdir(self.path("w", "out"))
        watcher = self.watch()
        # A change outside has the kernel drop later ones of that directory's
        # entries; the directory moved in, they are listed again.
        with open(self.path("o", "in", "sub", "old"), "ab") as f:
            f.write(b"x")
        time.sleep(0.2)
        # Moved in from outside: it and what it holds join the tree.
        os.rename(self.path("o", "in"), self.path("w", "in"))
        watcher.wait_line(b"added: in/sub/old")
        open(self.path("w", "in", "sub", "new"), "wb").close()
        # Moved out: nothing in it is listed any more.
        os.rename(self.path("w", "out"), self.path("o", "out"))
        open(self.path("o", "out", "gone"), "wb").close()
        # A deep subtree renamed, then a change deep inside it.
        os.rename(self.path("w", "a"), self.path("w", "z"))
        open(self.path("w", "z", "b", "c", "d", "deep"), "wb").close()
        open(self.path("w", "end"), "wb").close()
        self.assertEqual(self.listed(watcher, "end"), [
            b"added: in", b"added: in/sub", b"added: in/sub/old", b"added: in/sub/new", b"removed: out",
            b"renamed old: a", b"renamed new: z", b"added: z/b/c/d/deep", b"added: end"])

    def test_names_exchanged_with_one_outside_the_tree(self):
        # Either name first: the lines, applied in order, give the name in
        # the tree what it holds now.
        os.mkdir(self.path("w", "x"))
        open(self.path("w", "x", "x1"), "wb").close()
        os.mkdir(self.path("o", "y"))
        open(self.path("o", "y", "y1"), "wb").close()
        watcher = self.watch()
        runner.exchange(self.path("w", "x"), self.path("o", "y"))
        watcher.wait_line(b"added: x/y1")
        runner.exchange(self.path("o", "y"), self.path("w", "x"))
        open(self.path("w", "end"), "wb").close()
        self.assertEqual(self.listed(watcher, "end"), [
            b"removed: x", b"added: x", b"added: x/y1",
            b"added: x", b"added: x/x1", b"removed: x", b"added: x", b"added: x/x1", b"added: end"])

    def test_directories_made_and_removed_by_one_process_before_a_read(self):
        # The kernel folds the removal of a directory into its creation, if
        # that is still queued and one process did both: what happened in
        # it meanwhile is listed all the same, before its removal, and its
        # name taken again afterwards is a new entry.
        cases = {
            "moved_out_of_and_name_taken_by_a_directory": (
                [], [("makedirs", "d/e/g"), ("file", "d/e/f"), ("rename", "d/e/g", "g"), ("rename", "d/e/f", "f"),
                     ("rmdir", "d/e"), ("rmdir", "d"), ("mkdir", "d"), ("file", "d/h")],
                ["added: d", "added: d/e", "added: d/e/g", "added: d/e/f", "renamed old: d/e/g", "renamed new: g",
                 "renamed old: d/e/f", "renamed new: f", "removed: d/e", "removed: d", "added: d", "added: d/h"]),
            "name_taken_by_a_file_then_parent_removed": (
                ["p"], [("mkdir", "p/s"), ("mkdir", "p/s/t"), ("rmdir", "p/s/t"), ("rmdir", "p/s"),
                        ("file", "p/s"), ("unlink", "p/s"), ("rmdir", "p")],
                ["added: p/s", "added: p/s/t", "removed: p/s/t", "removed: p/s", "added: p/s", "removed: p/s",
                 "removed: p"]),
            "moved_away_and_back_before_its_removal": (
                [], [("mkdir", "q"), ("mkdir", "q/r"), ("rename", "q/r", "r"), ("rename", "r", "q/r"),
                     ("mkdir", "q/r/z"), ("rmdir", "q/r/z"), ("rmdir", "q/r")],
                ["added: q", "added: q/r", "renamed old: q/r", "renamed new: r", "renamed old: r",
                 "renamed new: q/r", "added: q/r/z", "removed: q/r/z", "removed: q/r"]),
            "parent_renamed_after_its_removal": (
                [], [("makedirs", "a/s/t"), ("rmdir", "a/s/t"), ("rmdir", "a/s"), ("rename", "a", "b")],
                ["added: a", "added: a/s", "added: a/s/t", "removed: a/s/t", "removed: a/s", "renamed old: a",
                 "renamed new: b"]),
        }
        calls = {"makedirs": os.makedirs, "mkdir": os.mkdir, "rmdir": os.rmdir, "unlink": os.unlink,
                 "rename": os.rename, "file": lambda path: open(path, "wb").close()}
        for name, (before, steps, expected) in cases.items():
            with self.subTest(name):
                runner.remove_tree(self.path("w"))
                os.mkdir(self.path("w"))
                for directory in before:
                    os.makedirs(self.path("w", directory))
                watcher = self.watch()
                # The last change comes in the same read: removals are
                # listed where they happened, not once the read is done.
                with watcher.stopped():
                    for call, *paths in steps:
                        calls[call](*(self.path("w", path) for path in paths))
                    open(self.path("w", "end"), "wb").close()
                self.assertEqual(self.listed(watcher, "end"), [line.encode() for line in expected + ["added: end"]])

    def test_file_system_mounted_below_before_the_start(self):
        os.mkdir(self.path("w", "mnt"))
        if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=1m", "treewatch-test", self.path("w", "mnt")]) != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            watcher = self.watch()
            os.mkdir(self.path("w", "mnt", "d"))
            open(self.path("w", "mnt", "d", "f"), "wb").close()
            os.rename(self.path("w", "mnt", "d"), self.path("w", "mnt", "e"))
            open(self.path("w", "end"), "wb").close()
            listed = self.listed(watcher, "end")
        finally:
            subprocess.call(["umount", "-l", self.path("w", "mnt")])
        self.assertEqual(listed, [
            b"added: mnt/d", b"added: mnt/d/f", b"renamed old: mnt/d", b"renamed new: mnt/e", b"added: end"])

    @staticmethod
    def ignored_inodes(watcher):
        """The inodes on which the run's fanotify group holds an ignore mark."""
        inodes = set()
        for line in runner.descriptor_info(watcher.proc.pid):
            fields = dict(field.split(":", 1) for field in line.split() if ":" in field)
            if line.startswith("fanotify ino:") and int(fields.get("ignored_mask", "0"), 16):
                inodes.add(int(fields["ino"], 16))
        return inodes

    def test_directories_left_out_are_dropped_by_the_kernel_until_renamed_into_view(self):
        os.makedirs(self.path("w", "pre", "node_modules", "d"))
        watcher = self.watch(["--exclude=node_modules"])
        os.mkdir(self.path("w", "node_modules"))
        for path in ("node_modules/a", "pre/node_modules/b", "pre/node_modules/d/c", "pre/seen"):
            open(self.path("w", path), "wb").close()
        watcher.wait_line(b"added: pre/seen")
        inode = lambda *parts: os.stat(self.path("w", *parts)).st_ino
        ignored = self.ignored_inodes(watcher)
        left_out = {inode("node_modules"), inode("pre", "node_modules"), inode("pre", "node_modules", "d")}
        self.assertEqual(left_out - ignored, set(), "a directory left out without an ignore mark")
        self.assertEqual({inode(), inode("pre")} & ignored, set(), "a kept directory with an ignore mark")
        # Renamed into view, from a name left out and from below one: listed
        # with what they hold, and their entries' changes come again.
        os.rename(self.path("w", "node_modules"), self.path("w", "mods"))
        os.rename(self.path("w", "pre", "node_modules", "d"), self.path("w", "d"))
        watcher.wait_line(b"added: d/c")
        open(self.path("w", "mods", "x"), "wb").close()
        open(self.path("w", "d", "y"), "wb").close()
        open(self.path("w", "end"), "wb").close()
        self.assertEqual(self.listed(watcher, "end"), [
            b"added: pre/seen", b"added: mods", b"added: mods/a", b"added: d", b"added: d/c", b"added: mods/x",
            b"added: d/y", b"added: end"])

    def test_busy_writer_elsewhere_leaves_a_quiet_tree_quiet(self):
        watcher = self.watch()
        start = len(watcher.data)
        done = threading.Event()

        def write_elsewhere():
            i = 0
            while not done.is_set():
                path = os.path.join(self.other, "b%d" % (i % 1000))
                with open(path, "ab") as f:
                    f.write(b"x")
                if i % 3 == 0:
                    os.unlink(path)
                i += 1

        writer = threading.Thread(target=write_elsewhere)
        writer.start()
        try:
            watcher.wait_for(lambda data: data[start:].count(b".") >= 6, "three seconds of ticks")
        finally:
            done.set()
            writer.join()
        output = watcher.stop(self)
        quiet = bytes(watcher.data[start:])
        self.assertRegex(quiet, rb"\A\.+quit\n\n\Z", "a line or an overflow note for a change elsewhere")
        self.assertEqual(output.overflows(), 0)

    def test_moved_to_another_folder_its_deletion_still_ends_the_run(self):
        # A change beside it in each folder that holds it has the kernel
        # drop some changes of that folder's entries: never its deletion.
        watcher = self.watch()
        open(self.path("beside"), "wb").close()
        watcher.wait_watched()
        os.rename(self.path("w"), self.path("o", "w"))
        open(self.path("o", "beside"), "wb").close()
        watcher.wait_watched(self.path("o", "w"))
        runner.remove_tree(self.path("o", "w"))
        self.assertEqual(watcher.finish(), 1)
        output = watcher.output(self)
        self.assertEqual(output.failures, ["GetOverlappedResult failed: 0x00000005\n"])
        self.assertTrue(output.quit)


if __name__ == "__main__":
    runner.main()
