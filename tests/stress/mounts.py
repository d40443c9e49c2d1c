"""File systems that leave the tree while it is watched: what an unmount
lists, line for line, and that the directory it uncovers is watched
afterwards. Runs as root, who may mount.
"""
import os
import subprocess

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

    def test_unmount_below_uncovers_a_watched_directory(self):
        self.skip_where_missing("unmount_below")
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
                self.assertEqual(self.lines_until_end(watcher), [
                    b"removed: mnt", b"added: mnt", b"added: mnt/under", b"added: mnt/under/u1",
                    b"added: mnt/under/new", b"renamed old: mnt/under/u1", b"renamed new: mnt/u2",
                    b"added: mnt/z", b"added: mnt/z/in_z"])


if __name__ == "__main__":
    runner.main()
