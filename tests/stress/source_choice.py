"""--source: the way asked for is the way used, as root or not, and one that
cannot watch the tree ends the run at once with status 2 and one line that
says why. Runs as root, who may drop capabilities and mount.
"""
import os
import subprocess

import backends
import runner

FANOTIFY_NEEDS_CAP = b"treewatch: cannot use --source=fanotify: it needs CAP_SYS_ADMIN\n"
NO_MARK = (b"treewatch: cannot use --source=fanotify for '%s': it lies on a file system that no mark can place "
           b"(overlayfs, one without file handles, a btrfs subvolume)\n")

# Directories the program counts at most before it gives a tree to inotify
# as root: one more makes the tree large.
SMALL_TREE = 1000

# case: who runs it, the option, what lies below the tree (a bind of a
# directory, a tmpfs, or directories enough to make it large), and the way
# used (or the refusal's line): "per mount" is fanotify with inotify below
# the bind alone.
CASES = [
    ("auto_as_root_small_tree", "root", "auto", None, "inotify"),
    ("auto_as_root_large_tree", "root", "auto", "large", "fanotify"),
    ("auto_as_root_small_tree_with_a_mount", "root", "auto", "tmpfs", "fanotify"),
    ("auto_without_cap", "without_cap", "auto", None, "inotify"),
    ("auto_without_cap_large_tree", "without_cap", "auto", "large", "inotify"),
    ("auto_with_a_bind", "root", "auto", "bind", "per mount"),
    ("fanotify_as_root", "root", "fanotify", None, "fanotify"),
    ("inotify_as_root", "root", "inotify", None, "inotify"),
    ("inotify_as_root_large_tree", "root", "inotify", "large", "inotify"),
    ("inotify_with_a_bind", "root", "inotify", "bind", "inotify"),
    ("inotify_as_nobody", "nobody", "inotify", None, "inotify"),
    ("fanotify_without_cap", "without_cap", "fanotify", None, FANOTIFY_NEEDS_CAP),
    ("fanotify_as_nobody", "nobody", "fanotify", None, FANOTIFY_NEEDS_CAP),
    ("fanotify_with_a_bind", "root", "fanotify", "bind", "per mount"),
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

    def run_case(self, who, source, below, expected):
        os.makedirs(self.path("w", "d", "e"))
        os.makedirs(self.path("w", "m"))
        mount = {"bind": ["--bind", self.path("w", "d", "bound")],
                 "tmpfs": ["-t", "tmpfs", "-o", "size=1m", "treewatch-test"]}.get(below)
        if below == "bind":
            os.makedirs(self.path("w", "d", "bound"))
        if below == "large":
            # With w, d, d/e and m, one directory more than a small tree.
            for number in range(SMALL_TREE - 3):
                os.mkdir(self.path("w", "m", "l%d" % number))
        if mount and subprocess.call(["mount"] + mount + [self.path("w", "m")]) != 0:
            self.skipTest("cannot mount here")
        try:
            self.check_run(who, source, below, expected)
        finally:
            if mount:
                subprocess.call(["umount", "-l", self.path("w", "m")])

    def check_run(self, who, source, below, expected):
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
                    self.assertEqual(runner.watches_of(watcher.pid), 5 + (SMALL_TREE - 3 if below == "large" else 0))
                if expected == "per mount":
                    # m alone, and w, which holds it, for its end: the rest
                    # of the tree has its mark, and no walk.
                    self.assertEqual(runner.watches_of(watcher.pid), 2)
                open(self.path("w", "d", "e", "f"), "wb").close()
                self.assertEqual(watcher.stdout.readline(), b"added: d/e/f\n")
            finally:
                watcher.terminate()

    def test_fanotify_refused_on_a_directory_no_mark_can_place(self):
        # An overlay's own directory: no mark is placed from it, and there
        # is no part of the tree to mark instead.
        layers = [self.path(name) for name in ("lower", "upper", "work", "w")]
        for layer in layers:
            os.makedirs(layer)
        options = "lowerdir=%s,upperdir=%s,workdir=%s" % tuple(layers[:3])
        if subprocess.call(["mount", "-t", "overlay", "overlay", "-o", options, layers[3]]) != 0:
            self.skipTest("cannot mount an overlay here")
        try:
            self.check_run("root", "fanotify", None, NO_MARK)
        finally:
            subprocess.call(["umount", "-l", layers[3]])

    def test_each_way_by_name_or_by_the_program(self):
        for case, who, source, below, expected in CASES:
            with self.subTest(case=case):
                runner.remove_tree(self.path("w"))
                self.run_case(who, source, below, expected)


if __name__ == "__main__":
    runner.main()
