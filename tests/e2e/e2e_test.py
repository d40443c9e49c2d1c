"""End-to-end scenarios: the real program watching a scratch tree, every
scenario a list of changes and the exact lines they must print.

The same scenarios run on every system; backends.py holds what differs.
"""
import os
import re
import subprocess
import tempfile
import unittest

import backends
import runner
from runner import BANNER

BACKEND = backends.current()
OVERFLOW = "overflow"   # an expected "ret_size: 0" and "buffer overflow"
UNLISTED = "unlisted"   # a record that is delivered, counted and passed over
# Bytes a file of output may grow to: the banner and a few batches.
OUTPUT_LIMIT = 200

# Under "ddd/" a path of 259 UTF-16 units, the longest listed; under "dddd/"
# one more, and it is passed over.
NAME_255 = "F" * 255
# 15 levels of 250 characters and a file: the file's record is 7,742 bytes,
# more than the 7,680-byte buffer holds.
LEVEL = "L" * 250
DEEP = ["/".join([LEVEL] * depth) for depth in range(1, 16)]
NAMES = ["caf\u00e9\u20ac", "\u65e5\u672c", "x\U0001F600y", "line\nbreak", "esc\x1b]0;title\x07ape"]


def printed(relative, locale):
    """A path as the program prints it: control characters as "?" so no name
    can forge a line or drive the terminal, then the system's separator and
    code page."""
    masked = "".join("?" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in relative)
    return BACKEND.narrow(masked.replace("/", BACKEND.separator), locale)


class TerminalTest(runner.ScratchTest):
    def test_ticks_and_a_change_live_then_ctrl_c(self):
        run = self.start(terminal=True)
        run.wait_for(lambda text: b"..." in text, "three ticks")
        # Nothing changed yet: the ticks stand on one line after the banner.
        self.assertRegex(run.text(), rb"\APress Ctrl\+C to quit\n\n\.{3,}\Z")

        self.touch("live")
        run.wait_for(lambda text: b"added: live\n." in text, "the change, then a tick")
        self.assertRegex(run.text(), rb"\APress Ctrl\+C to quit\n\n\.{3,}\nret_size: %d\nadded: live\n\.+\Z"
                         % BACKEND.record_bytes("live"))

        run.interrupt()
        self.assertEqual(run.finish(), 0)
        self.assertEqual(bytes(run.errors), b"")
        self.assertRegex(run.text(), rb"\nadded: live\n\.+quit\n\n\Z")


class PipeTest(runner.ScratchTest):
    def test_each_batch_flushed_then_ctrl_c(self):
        run = self.start()
        run.wait_watched()
        self.touch("piped")
        run.wait_line(b"added: piped")
        self.assertIsNone(run.proc.poll(), "the batch came only with the end")

        output = run.stop(self)
        self.assertEqual(output.failures, [])
        last = output.batches[-1]
        self.assertEqual((last.count, last.entries), (BACKEND.record_bytes("piped"), [(b"added", b"piped")]))

    def test_each_batch_and_tick_in_one_write(self):
        # A reader woken by the first bytes of a batch must find the whole
        # batch: lines of one batch never arrive apart.
        self.skip_where_missing("batch_in_one_write")
        run = self.start(packets=True)
        run.wait_for(lambda text: text.endswith(b".."), "two ticks")
        run.wait_watched()
        for name in ("one", "two", "three"):
            self.touch(name)
        run.wait_line(b"added: three")
        run.interrupt()
        self.assertEqual(run.finish(), 0)
        self.assertEqual(bytes(run.errors), b"")

        newline = BACKEND.newline
        batch = re.compile(rb"\A%sret_size: [1-9][0-9]*%s(?:[a-z ]+: [^\r\n]+%s)+\Z" % ((newline,) * 3))
        writes = run.writes
        self.assertEqual(writes[0], BANNER.replace(b"\n", newline))
        self.assertEqual(writes[-1], b"quit" + newline * 2)
        for write in writes[1:-1]:
            self.assertTrue(write == b"." or batch.match(write), "a write that is no tick nor whole batch: %r" % write)
        listed = b"".join(w for w in writes if w != b".")
        for name in (b"one", b"two", b"three"):
            self.assertIn(b"added: " + name + newline, listed)
        self.assertGreaterEqual(writes.count(b"."), 2)


# Case, the path given (relative to the scratch tree; None: an empty
# argument), what is made beforehand, whether the run is unprivileged.
FAILURES = [
    ("missing_dir", "nope", [], False),
    ("missing_middle", "nope/inner", [], False),
    ("empty_argument", None, [], False),
    ("file_in_the_middle", "file/inner", [("file", "file")], False),
    ("regular_file", "file", [("file", "file")], False),
    ("parent_not_searchable", "locked/inner", [("dir", "locked/inner"), ("lock", "locked")], True),
    ("dir_not_readable", "locked", [("dir", "locked"), ("lock", "locked")], True),
]


class FailureTest(runner.ScratchTest):
    def check_failure(self, case, relative, made, unprivileged):
        self.skip_where_missing(case)
        for kind, name in made:
            if kind == "dir":
                os.makedirs(self.path(name))
            elif kind == "file":
                self.touch(name)
            else:
                os.chmod(self.path(name), 0)
        run = self.start("" if relative is None else self.path(relative), unprivileged=unprivileged)
        self.assertEqual(run.finish(), 0)
        run.output(self)  # line ends and standard error
        self.assertEqual(run.text(), BANNER + BACKEND.failures[case].encode() + b"\nquit\n\n")

    def check_unwritten(self, run, case):
        """The run ends by itself, with status 1 and one line naming the cause."""
        self.assertEqual(run.finish(), 1)
        errors = runner.unix_lines(bytes(run.errors), BACKEND.newline)
        self.assertEqual(errors, b"treewatch: standard output: %s\n" % BACKEND.unwritten[case].encode())

    def test_output_on_a_full_device(self):
        self.check_unwritten(self.start(self.root, output="/dev/full"), "full_device")

    def test_output_past_the_file_size_limit(self):
        # The banner and a few batches fit; a later write fails in the watcher.
        written = self.root + "-output"
        run = self.start(self.root, output=written, file_size=OUTPUT_LIMIT)
        self.addCleanup(os.unlink, written)
        for i in range(int(runner.WAIT_SECONDS / 0.2)):
            self.touch("f%d" % i)
            try:
                run.proc.wait(0.2)
                break
            except subprocess.TimeoutExpired:
                pass
        self.check_unwritten(run, "file_size_limit")
        with open(written, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(BANNER.replace(b"\n", BACKEND.newline)), data)
        self.assertEqual(len(data), OUTPUT_LIMIT, "every byte up to the limit written: %r" % data)

    def test_watched_dir_deleted(self):
        self.skip_where_missing("watched_dir_deleted")
        victim = self.path("victim")
        os.mkdir(victim)
        run = self.start(victim)
        run.wait_watched(victim)
        runner.remove_tree(victim)
        self.assertEqual(run.finish(), 0)
        output = run.output(self)
        self.assertEqual(output.failures, [BACKEND.failures["watched_dir_deleted"] + "\n"])
        self.assertTrue(output.quit)


for _case in FAILURES:
    setattr(FailureTest, "test_" + _case[0], lambda self, case=_case: self.check_failure(*case))


# Each scenario: the directories that exist before the watch, those made
# while it runs (each waited for until watched, and left out of the check),
# the steps, and every record the steps must deliver, in order. Steps:
# ("mkdir"|"create"|"write"|"delete"|"move_out", path), ("rename", old, new),
# ("overflow",) waits for the overflow note.
LISTING = {
    "file_lifecycle": dict(steps=[
        ("create", "f"), ("write", "f"), ("rename", "f", "g"), ("move_out", "g"), ("create", "h"), ("delete", "h"),
    ], expect=[
        ("added", "f"), ("modified", "f"), ("renamed old", "f"), ("renamed new", "g"), ("removed", "g"),
        ("added", "h"), ("removed", "h"),
    ]),
    "new_dir_filled_at_once": dict(steps=[
        ("mkdir", "d"), ("create", "d/e"),
    ], expect=[("added", "d"), ("added", "d/e")]),
    "subdirectory": dict(made=["s", "s/t"], steps=[
        ("create", "s/t/f"), ("write", "s/t/f"),
    ], expect=[("added", "s/t/f"), ("modified", "s/t/f")]),
    "rename_across_directories": dict(made=["a", "b"], steps=[
        ("create", "a/f"), ("rename", "a/f", "b/f"),
    ], expect=[("added", "a/f"), ("renamed old", "a/f"), ("renamed new", "b/f")]),
    "pre_existing_subdirectory": dict(before=["p", "p/q"], steps=[
        ("create", "p/q/f"), ("delete", "p/q/f"),
    ], expect=[("added", "p/q/f"), ("removed", "p/q/f")]),
    "path_of_259_units_listed_260_passed_over": dict(made=["ddd", "dddd"], steps=[
        ("create", "ddd/" + NAME_255), ("create", "dddd/" + NAME_255), ("create", "after"),
    ], expect=[("added", "ddd/" + NAME_255), (UNLISTED, "dddd/" + NAME_255), ("added", "after")]),
    "names_in_c_locale": dict(locale="C", steps=[("create", n) for n in NAMES],
                              expect=[("added", n) for n in NAMES]),
    "names_in_utf8_locale": dict(locale="C.UTF-8", steps=[("create", n) for n in NAMES],
                                 expect=[("added", n) for n in NAMES]),
    "record_too_large_overflows": dict(made=DEEP, steps=[
        ("create", DEEP[-1] + "/" + "F" * 100), ("overflow",), ("create", "after"),
    ], expect=[OVERFLOW, ("added", "after")]),
}


class ListingTest(runner.ScratchTest):
    def check_listing(self, name, before=(), made=(), steps=(), expect=(), locale="C.UTF-8"):
        self.skip_where_missing(name)
        for directory in before:
            os.mkdir(self.path(directory))
        run = self.start(locale=locale)
        run.wait_watched()
        for directory in made:
            os.mkdir(self.path(directory))
            run.wait_watched(self.path(directory), directory)
        # What the steps deliver comes after the batch of this probe.
        run.wait_watched()
        start = len(run.text())
        for step in steps:
            self.take(run, step, start)
        run.wait_line(self.line(expect[-1], locale))
        output = run.stop(self)
        self.assertEqual(output.failures, [])

        # Batching may vary: the listing lines in order, and every byte delivered.
        probed = max(i for i, b in enumerate(output.batches) if any(n.startswith(runner.PROBE) for _, n in b.entries))
        batches = output.batches[probed + 1:]
        listed = [entry for b in batches for entry in (b.entries if b.count else [OVERFLOW])]
        self.assertEqual(listed, [self.entry(e, locale) for e in expect if e[0] != UNLISTED])
        self.assertEqual(sum(b.count for b in batches),
                         sum(BACKEND.record_bytes(e[1]) for e in expect if e != OVERFLOW))

    def entry(self, expected, locale):
        return expected if expected == OVERFLOW else (expected[0].encode(), printed(expected[1], locale))

    def line(self, expected, locale):
        if expected == OVERFLOW:
            return b"buffer overflow"
        return b": ".join(self.entry(expected, locale))

    def take(self, run, step, start):
        kind = step[0]
        path = self.path(step[1]) if len(step) > 1 else None
        if kind == "mkdir":
            os.mkdir(path)
        elif kind == "create":
            self.touch(step[1])
        elif kind == "write":
            with open(path, "ab") as f:
                f.write(b"x")
        elif kind == "delete":
            os.unlink(path)
        elif kind == "rename":
            os.rename(path, self.path(step[2]))
        elif kind == "move_out":
            os.rename(path, self.root + "-moved-out")
            self.addCleanup(os.unlink, self.root + "-moved-out")
        elif kind == "overflow":
            # Making the directories may have overflowed too: only the steps' own counts.
            line = b"\n" + self.line(OVERFLOW, "C") + b"\n"
            run.wait_for(lambda text: line in text[start:], repr(line))


for _name, _scenario in LISTING.items():
    setattr(ListingTest, "test_" + _name, lambda self, name=_name, scenario=_scenario:
            self.check_listing(name, **scenario))


if __name__ == "__main__":
    unittest.main(verbosity=2)
