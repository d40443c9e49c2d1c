"""File systems that leave the tree while it is watched, and names that
trade places: what each lists, line for line, and that the tree is watched
where it now is afterwards. Runs as root, who may mount.
"""
import ctypes
import os
import subprocess

import backends
import runner

BACKEND = backends.current()
RENAME_EXCHANGE = 2
AT_FDCWD = -100
LIBC = ctypes.CDLL(None, use_errno=True)


def exchange(first, second):
    """Swaps two names in one step, as renameat2 with RENAME_EXCHANGE does."""
    if LIBC.renameat2(AT_FDCWD, os.fsencode(first), AT_FDCWD, os.fsencode(second), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), first)


class Scratch(runner.ScratchTest):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")

    def skip_where_not_yet(self, case):
        reason = BACKEND.skips.get(case)
        if reason:
            self.skipTest(reason)

    def listed(self, watcher):
        """Ends the run after a last change; every listed change but that
        one, as "word: path" lines."""
        output = self.stop_after(watcher, "zz-end")
        self.assertEqual(output.overflows(), 0)
        return [b"%s: %s" % entry for entry in output.entries()][:-1]


class UnmountTest(Scratch):
    def mount_tmpfs(self, relative):
        path = self.path(relative)
        if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=1m", "treewatch-test", path]) != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.call, ["umount", "-l", path], stderr=subprocess.DEVNULL)

    def test_unmount_below_uncovers_a_watched_directory(self):
        self.skip_where_not_yet("unmount_below")
        for command in (["umount"], ["umount", "-l"]):
            with self.subTest(command=command):
                runner.remove_tree(self.root)
                os.makedirs(self.path("mnt", "under"))
                self.touch("mnt/under/u1")
                self.mount_tmpfs("mnt")
                os.makedirs(self.path("mnt", "d", "e"))
                self.touch("mnt/d/e/f")
                watcher = self.start()
                watcher.wait_watched()
                self.assertEqual(subprocess.call(command + [self.path("mnt")]), 0, "the tree keeps it busy")
                # The mounted directory gave way to the one it covered.
                watcher.wait_line(b"added: mnt/under/u1")
                self.touch("mnt/under/new")
                os.rename(self.path("mnt", "under", "u1"), self.path("mnt", "u2"))
                os.mkdir(self.path("mnt", "z"))
                self.touch("mnt/z/in_z")
                self.assertEqual(self.listed(watcher), [
                    b"removed: mnt", b"added: mnt", b"added: mnt/under", b"added: mnt/under/u1",
                    b"added: mnt/under/new", b"renamed old: mnt/under/u1", b"renamed new: mnt/u2",
                    b"added: mnt/z", b"added: mnt/z/in_z"])


if __name__ == "__main__":
    runner.main()
