"""Random bursts of changes, made with no pause, against one watcher: the
listed changes, applied in order to the tree as it was, rebuild the tree as
it is. Runs as root and as nobody, and with a name left out by --exclude:
then the listing rebuilds the tree but what the pattern leaves out.

Every burst is a few mkdir -p, touch, write, mv, exchanges of two names and
rm -r within the tree,
made as fast as this process goes or as a script runs them, one command
after the other (at full pace with inotify, nothing is made in, moved into,
moved or exchanged from the directories the burst itself makes); then a sync file is made and waited for, and the tree the
listing builds is compared with the real one. A burst whose listing noted an overflow is not checked: the
model is taken afresh from the disk.

Every tenth burst starts from a fresh tree: half of the time one the
watcher sees being made, the other half a deeper one made before a new
watcher starts, whose directories it meets first in the burst's events. At
full pace, every other burst (the first on a fresh tree among them) is made
while the watcher is stopped, so that it reads the burst's events only
after the last change.

With a bind of a directory and an overlay below the tree (root's run watches
each of them per directory and the rest by its marks), the bursts reach into
both; a move across a mount's edge is refused, or, at a script's pace, a
copy and a removal.

REPLAY_SEED picks the first seed (each burst has its own, printed when it
fails; a burst is the same on every run from the same first seed),
REPLAY_BURSTS the number of bursts per run; REPLAY_TRACE=1 prints each
burst and what was listed for it; REPLAY_ALL=1 checks every burst, a failed
one followed by a model taken afresh from the disk, and fails at the end
with how many held.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

import backends
import runner

BURSTS = int(os.environ.get("REPLAY_BURSTS", "300"))
FIRST_SEED = int(os.environ.get("REPLAY_SEED", "1"))
OPERATIONS = 16
FRESH_EVERY = 10
NAMES = ["n1", "n2", "m1", "m2", "f", "g"]
LONG_NAME = "l" * 250
KINDS = ["mkdir", "mkdir", "touch", "touch", "write", "move", "move", "remove", "exchange"]
SYNC = "zz-sync-"
MADE = "made"


def snapshot(root):
    """Every path below `root`, relative, with "/" between components."""
    paths = set()
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories + files:
            paths.add(os.path.relpath(os.path.join(directory, name), root))
    return paths


def in_view(paths, excluded):
    """The paths that no component named `excluded` leaves out."""
    return {p for p in paths if excluded not in p.split("/")}


class PathSet:
    """A set of paths with an index of what is below each, so that a long
    listing replays fast."""

    def __init__(self, paths):
        self.paths = set()
        self.below = {}
        for path in paths:
            self.add(path)

    def add(self, path):
        self.paths.add(path)
        parts = path.split("/")
        for depth in range(1, len(parts)):
            self.below.setdefault("/".join(parts[:depth]), set()).add(path)

    def remove(self, path):
        for gone in [path] + list(self.below.get(path, ())):
            if gone in self.paths:
                self.paths.discard(gone)
                parts = gone.split("/")
                for depth in range(1, len(parts)):
                    self.below["/".join(parts[:depth])].discard(gone)

    def rename(self, old, new):
        moved = [p for p in [old] + list(self.below.get(old, ())) if p in self.paths]
        self.remove(old)
        self.remove(new)
        for path in moved:
            self.add(new + path[len(old):])

    def apply(self, entries):
        at = 0
        while at < len(entries):
            word, name = entries[at]
            if word == "added":
                self.add(name)
            elif word == "removed":
                self.remove(name)
            elif word == "renamed old":
                assert at + 1 < len(entries) and entries[at + 1][0] == "renamed new", \
                    "renamed old: %s not followed by its new name" % name
                self.rename(name, entries[at + 1][1])
                at += 1
            elif word == "renamed new":
                raise AssertionError("renamed new: %s without its old name" % name)
            at += 1
        return self.paths


def replay(paths, entries):
    """Applies listed changes to a set of paths: added adds, removed drops
    the path and all below it, a rename moves them. Returns the new set."""
    return PathSet(paths).apply(entries)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)


class Python:
    """Changes as fast as this process makes them: tens of microseconds.
    As root, a directory an exchange brings is walked while the burst's
    later changes are made in it."""
    mkdir = staticmethod(lambda path: os.makedirs(path, exist_ok=True))
    touch = staticmethod(lambda path: open(path, "ab").close())
    move = staticmethod(os.rename)
    exchange = staticmethod(runner.exchange)
    remove = staticmethod(remove)

    @staticmethod
    def write(path):
        with open(path, "ab") as f:
            f.write(b"x")


def run(*command):
    if subprocess.call(command, stderr=subprocess.DEVNULL) != 0:
        raise OSError("%s failed" % command[0])


class Shell:
    """Changes as a script makes them, one command after the other."""
    mkdir = staticmethod(lambda path: run("mkdir", "-p", path))
    touch = staticmethod(lambda path: run("touch", path))
    write = staticmethod(lambda path: run("sh", "-c", 'echo x >> "$1"', "sh", path))
    move = staticmethod(lambda source, target: run("mv", "-T", source, target))
    exchange = staticmethod(lambda first, second: run(
        sys.executable, "-c", "import runner, sys; runner.exchange(*sys.argv[1:])", first, second))
    remove = staticmethod(lambda path: run("rm", "-r", path))


def burst(root, rng, pace, bring_directories=True, into_new=True):
    """Makes OPERATIONS random changes as fast as they go: the tree is read
    once, then followed in memory. Changes the tree refuses (a name taken
    by a file, a move into itself) are skipped, and exchanges that bring a
    directory to their first name unless `bring_directories`. Unless
    `into_new`, the directories the burst makes are only removed: nothing
    is made or moved into them, and they are not moved or exchanged.
    Returns what was done."""
    # Relative path: true for a directory, MADE for one the burst made,
    # which moves and exchanges carry along with its path.
    kinds = {"": True}
    for path in sorted(snapshot(root)):
        kinds[path] = os.path.isdir(os.path.join(root, path)) and not os.path.islink(os.path.join(root, path))

    def is_made(path):
        while path:
            if kinds.get(path) == MADE:
                return True
            path = os.path.dirname(path)
        return False
    done = []
    for _ in range(OPERATIONS):
        directories = [p for p, d in kinds.items() if d and not is_made(p)]
        entries = [p for p in kinds if p and not p.startswith("zz") and not is_made(p)]
        removable = [p for p in kinds if p and not p.startswith("zz")]
        kind = rng.choice(KINDS)
        full = lambda relative: os.path.join(root, relative)
        try:
            if kind == "mkdir":
                path = os.path.join(rng.choice(directories), *rng.sample(NAMES, rng.randint(1, 3)))
                pace.mkdir(full(path))
                done.append("mkdir -p " + path)
                while path and path not in kinds:
                    kinds[path] = True if into_new else MADE
                    path = os.path.dirname(path)
            elif kind == "touch":
                path = os.path.join(rng.choice(directories), rng.choice(NAMES))
                pace.touch(full(path))
                done.append("touch " + path)
                kinds.setdefault(path, False)
            elif not removable:
                continue
            elif kind != "remove" and not entries:
                continue
            elif kind == "write":
                pace.write(full(rng.choice(entries)))
            elif kind == "move":
                source = rng.choice(entries)
                target = os.path.join(rng.choice(directories), rng.choice(NAMES))
                if (target + "/").startswith(source + "/"):
                    continue
                pace.move(full(source), full(target))
                done.append("mv %s %s" % (source, target))
                moved = {p: d for p, d in kinds.items() if p == source or p.startswith(source + "/")}
                for p in [p for p in kinds if p == target or p.startswith(target + "/")] + list(moved):
                    kinds.pop(p, None)
                kinds.update({target + p[len(source):]: d for p, d in moved.items()})
            elif kind == "exchange":
                first, second = rng.choice(entries), rng.choice(entries)
                if (first + "/").startswith(second + "/") or (second + "/").startswith(first + "/"):
                    continue
                if kinds[second] and not bring_directories:
                    continue
                pace.exchange(full(first), full(second))
                done.append("exchange %s %s" % (first, second))
                below_first = {p[len(first):]: d for p, d in kinds.items() if p == first or p.startswith(first + "/")}
                below_second = {p[len(second):]: d for p, d in kinds.items()
                                if p == second or p.startswith(second + "/")}
                for p in [first + rest for rest in below_first] + [second + rest for rest in below_second]:
                    del kinds[p]
                kinds.update({second + rest: d for rest, d in below_first.items()})
                kinds.update({first + rest: d for rest, d in below_second.items()})
            else:
                victim = rng.choice(removable)
                pace.remove(full(victim))
                done.append("rm -r " + victim)
                for p in [p for p in kinds if p == victim or p.startswith(victim + "/")]:
                    del kinds[p]
        except OSError:
            pass
    return done


def grow(root, rng, long_first=True):
    """A few chains of directories up to six deep, with a file here and
    there; the first starts in a directory with a long name, so that the
    paths below it run past 259 units, unless `long_first` is false."""
    for chain in range(rng.randint(2, 4)):
        path = os.path.join(root, LONG_NAME) if chain == 0 and long_first else root
        for _ in range(rng.randint(1, 6)):
            path = os.path.join(path, rng.choice(NAMES))
            if os.path.lexists(path) and not os.path.isdir(path):
                break
            os.makedirs(path, exist_ok=True)
            if rng.random() < 0.5 and not os.path.isdir(os.path.join(path, "g")):
                open(os.path.join(path, "g"), "ab").close()


# Mount points below the watched directory: a bind of a directory outside
# it, and an overlay whose layers lie outside it.
MOUNTS = ["n2", "m2"]


class ReplayTest(runner.ScratchTest):
    def mount_below(self):
        outside = tempfile.mkdtemp(prefix="treewatch-test-outside-")
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        for name in ("bound", "lower", "upper", "work"):
            os.makedirs(os.path.join(outside, name))
        for name in MOUNTS:
            os.makedirs(self.path(name))
        layers = "lowerdir=%s/lower,upperdir=%s/upper,workdir=%s/work" % (outside, outside, outside)
        commands = (["--bind", os.path.join(outside, "bound")], ["-t", "overlay", "treewatch-test", "-o", layers])
        for name, command in zip(MOUNTS, commands):
            target = self.path(name)
            if subprocess.call(["mount"] + command + [target]) != 0:
                self.skipTest("cannot mount here")
            self.addCleanup(subprocess.call, ["umount", "-l", target], stderr=subprocess.DEVNULL)

    def clear(self, mounts):
        """Removes the tree, but the mount points, which are emptied."""
        for name in os.listdir(self.root):
            if name in mounts:
                for inner in os.listdir(self.path(name)):
                    remove(self.path(name, inner))
            elif not name.startswith("zz"):
                remove(self.path(name))

    def watch(self, as_nobody, excluded=None):
        watcher = self.start(unprivileged=as_nobody, arguments=["--exclude=" + excluded] if excluded else [])
        watcher.wait_watched()
        return watcher

    def check_bursts(self, as_nobody, pace, excluded=None, mounts=(), into_new=True):
        if mounts:
            self.mount_below()
        watcher = self.watch(as_nobody, excluded)
        seen = (lambda paths: in_view(paths, excluded)) if excluded else (lambda paths: paths)
        model = seen(snapshot(self.root))
        replayed = len(runner.Output(bytes(watcher.data)).entries())
        overflows = checked = 0
        failed = []
        for number in range(BURSTS):
            seed = FIRST_SEED + number
            if number % FRESH_EVERY == 0:
                # Bursts start from small trees, as a user's changes do,
                # rather than from one that only grows deeper.
                self.clear(mounts)
                if number // FRESH_EVERY % 2 == 1:
                    watcher.stop(self)
                    grow(self.root, random.Random(-seed))
                    for name in mounts:
                        grow(self.path(name), random.Random(seed), long_first=False)
                    watcher = self.watch(as_nobody, excluded)
                    replayed = len(runner.Output(bytes(watcher.data)).entries())
                    overflows = 0
                    model = seen(snapshot(self.root))
            if pace is Python and number % 2 == 0:
                with watcher.stopped():
                    done = burst(self.root, random.Random(seed), pace, into_new=into_new)
            else:
                # A mount below watched per directory keeps to exchanges that bring a file.
                done = burst(self.root, random.Random(seed), pace, bring_directories=pace is not Python or not mounts,
                             into_new=into_new)
            sync = "%s%d" % (SYNC, number)
            open(self.path(sync), "wb").close()
            line = b"\nadded: " + sync.encode() + b"\n"
            noted = b"\nbuffer overflow\n"
            watcher.wait_for(lambda text: line in text or text.count(noted) > overflows, "the sync file or an overflow")
            if line not in watcher.text():
                # What the read that noted the overflow brought after the note
                # is lost with it: another sync file tells when it is over.
                sync += "-again"
                open(self.path(sync), "wb").close()
                watcher.wait_line(b"added: " + sync.encode())

            # A move out of the tree is known only once its second half is
            # overdue: wait until the listing catches up with the disk.
            actual = seen(snapshot(self.root))
            outcome = {}

            def caught_up(data):
                output = runner.Output(data)
                entries = [(w.decode(), n.decode()) for w, n in output.entries()]
                outcome.update(output=output, new=entries[replayed:], count=len(entries))
                if output.overflows() > overflows:
                    return True
                try:
                    outcome["model"] = replay(model, outcome["new"])
                except AssertionError as error:
                    outcome["model"] = error
                    return True
                return outcome["model"] == actual
            try:
                watcher.wait_for(caught_up, "the listing to rebuild the tree", seconds=5)
            except AssertionError:
                pass
            new, replayed = outcome["new"], outcome["count"]
            # Changes were dropped: the model starts afresh from the disk.
            if outcome["output"].overflows() > overflows:
                overflows = outcome["output"].overflows()
                model = actual
                continue
            model = outcome["model"]
            what = "seed %d (nobody=%s), after %s" % (seed, as_nobody, "; ".join(done))
            if os.environ.get("REPLAY_TRACE"):
                sys.stderr.write("%s\n  listed %r\n" % (what, new))
            checked += 1
            if isinstance(model, AssertionError):
                fault = "%s: %s; listed %r" % (what, model, new)
            elif model != actual:
                fault = "%s: listed but not on disk %r, on disk but not listed %r; listed %r" % (
                    what, sorted(model - actual), sorted(actual - model), new)
            else:
                continue
            if not os.environ.get("REPLAY_ALL"):
                self.fail(fault)
            failed.append(fault)
            model = actual
        watcher.stop(self)
        sys.stderr.write("%d of %d bursts checked held\n" % (checked - len(failed), checked))
        if failed:
            self.fail("\n".join(failed))
        self.assertGreater(checked, BURSTS // 2, "too many bursts overflowed to check")

    # Root's run knows directories by their handles and keeps up with any
    # pace. A run with inotify opens each new directory by its path, where
    # the moves still queued took it, but learns nothing of a directory it
    # does not watch yet: a directory made, or moved, into one made within
    # microseconds, then exchanged or moved again before the watcher reads,
    # is known only by what the disk holds afterwards, and can be listed
    # wrongly (a few bursts in a few hundred at full pace), so it is held to
    # the pace of a script; its run at full pace leaves the directories a
    # burst makes alone but for their removal.
    def test_bursts_as_root(self):
        whole_file_system = not backends.current().each_directory
        self.check_bursts(as_nobody=False, pace=Python if whole_file_system else Shell)

    def test_bursts_as_nobody(self):
        self.check_bursts(as_nobody=True, pace=Shell)

    def test_bursts_as_nobody_at_full_pace(self):
        self.check_bursts(as_nobody=True, pace=Python, into_new=False)

    def test_bursts_leaving_a_name_out(self):
        self.check_bursts(as_nobody=False, pace=Shell, excluded="m1")

    def test_bursts_with_a_bind_and_an_overlay_below(self):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        whole_file_system = not backends.current().each_directory
        try:
            self.check_bursts(as_nobody=False, pace=Python if whole_file_system else Shell, mounts=MOUNTS)
        finally:
            # Unmounted before the scratch tree goes.
            self.doCleanups()


if __name__ == "__main__":
    runner.main()
