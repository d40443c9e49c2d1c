"""--source: the way asked for is the way used, as root or not, and one that
cannot watch the tree ends the run at once with status 2 and one line that
says why. Runs as root, who may drop capabilities and mount.
"""
import os
import subprocess

import backends
import runner

FANOTIFY_NEEDS_CAP = b"treewatch: cannot use --source=fanotify: it needs CAP_SYS_ADMIN\n"
CANNOT_COVER = (b"treewatch: cannot use --source=fanotify for '%s': it holds a file system that one mark cannot "
                b"cover (overlayfs, one without file handles, a bind of a directory, one file system at two places, "
                b"a btrfs subvolume)\n")

# case: who runs it, the option, whether a bind of a directory lies below
# the tree, and the way used (or the refusal's line): "per mount" is
# fanotify with inotify below the bind alone.
CASES = [
    ("auto_as_root", "root", "auto", False, "fanotify"),
    ("auto_without_cap", "without_cap", "auto", False, "inotify"),
    ("auto_with_a_bind", "root", "auto", True, "per mount"),
    ("fanotify_as_root", "root", "fanotify", False, "fanotify"),
    ("inotify_as_root", "root", "inotify", False, "inotify"),
    ("inotify_with_a_bind", "root", "inotify", True, "inotify"),
    ("inotify_as_nobody", "nobody", "inotify", False, "inotify"),
    ("fanotify_without_cap", "without_cap", "fanotify", False, FANOTIFY_NEEDS_CAP),
    ("fanotify_as_nobody", "nobody", "fanotify", False, FANOTIFY_NEEDS_CAP),
    ("fanotify_with_a_bind", "root", "fanotify", True, CANNOT_COVER),
]

PREFIX = {"root": [], "without_cap": backends.WITHOUT_CAP_SYS_ADMIN, "nobody": backends.NOBODY}


def kinds_held(pid):
    """The kinds of notification group the process holds."""
    return {line.split()[0] for line in runner.descriptor_info(pid)
            if line.startswith(("fanotify ", "inotify "))}


class SourceChoiceTest(runner.ScratchTest):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("dropping capabilities and mounting need root")

    def run_case(self, who, source, bind, expected):
        os.makedirs(self.path("w", "d", "e"))
        os.makedirs(self.path("w", "m"))
        if bind:
            os.makedirs(self.path("w", "d", "bound"))
            if subprocess.call(["mount", "--bind", self.path("w", "d", "bound"), self.path("w", "m")]) != 0:
                self.skipTest("cannot bind mount here")
        try:
            self.check_run(who, source, bind, expected)
        finally:
            if bind:
                subprocess.call(["umount", "-l", self.path("w", "m")])

    def check_run(self, who, source, bind, expected):
        command = PREFIX[who] + [os.environ["TREEWATCH"], "-q", "--source=" + source, self.path("w")]
        if isinstance(expected, bytes):
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            line = expected % self.path("w").encode() if b"%s" in expected else expected
            self.assertEqual((done.returncode, done.stdout, done.stderr), (2, b"", line))
            return
        with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as watcher:
            try:
                self.assertEqual(watcher.stderr.readline(), b"treewatch: ready\n")
                self.assertEqual(kinds_held(watcher.pid),
                                 {"fanotify", "inotify"} if expected == "per mount" else {expected})
                if expected == "inotify":
                    # w, d, d/e, m and w's parent: d/bound, bound on m, is
                    # one directory with one watch.
                    self.assertEqual(runner.watches_of(watcher.pid), 5)
                if expected == "per mount":
                    # m alone, and w, which holds it, for its end: the rest
                    # of the tree has its mark, and no walk.
                    self.assertEqual(runner.watches_of(watcher.pid), 2)
                open(self.path("w", "d", "e", "f"), "wb").close()
                self.assertEqual(watcher.stdout.readline(), b"added: d/e/f\n")
            finally:
                watcher.terminate()

    def test_each_way_by_name_or_by_the_program(self):
        for case, who, source, bind, expected in CASES:
            with self.subTest(case=case):
                runner.remove_tree(self.path("w"))
                self.run_case(who, source, bind, expected)


if __name__ == "__main__":
    runner.main()
