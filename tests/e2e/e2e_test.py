"""End-to-end scenarios: the real program watching a scratch tree, every
scenario a list of changes and the exact lines they must print.

The same scenarios run on every system; backends.py holds what differs.
"""
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import backends
import runner
from runner import BANNER

BACKEND = backends.current()
OVERFLOW = "overflow"   # an expected "ret_size: 0" and "buffer overflow"
# Bytes a file of output may grow to: the banner and a few batches.
OUTPUT_LIMIT = 200

# Under "ddd/" a path of 259 UTF-16 units; under "dddd/" one more: both
# listed, as every path a batch can hold is.
NAME_255 = "F" * 255
# A directory named with 250 characters: a 20-character name in it makes a
# path of 273 units.
LONG_DIR = "p/" + "E" * 250
LONG_PATH = LONG_DIR + "/" + "L" * 20
# 15 levels of 250 characters and a file: the file's record is 7,742 bytes,
# more than the 7,680-byte buffer holds.
LEVEL = "L" * 250
DEEP = ["/".join([LEVEL] * depth) for depth in range(1, 16)]
NAMES = ["caf\u00e9\u20ac", "\u65e5\u672c", "x\U0001F600y", "line\nbreak", "esc\x1b]0;title\x07ape"]


def byte_names():
    """Where a name is bytes: one name per byte value a name may hold, and
    one with all of them."""
    if not BACKEND.names_are_bytes:
        return []
    names = [b"n" + bytes([b]) for b in range(1, 256) if b != ord("/")]
    names.append(bytes(b for b in range(1, 256) if b != ord("/")))
    return [os.fsdecode(name) for name in names]


def printed(relative, locale):
    """A path as the program prints it: the characters it reads in the name,
    control characters as "?" so no name can forge a line or drive the
    terminal, then the system's separator and code page."""
    text = BACKEND.listed_text(relative)
    masked = "".join("?" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in text)
    return BACKEND.narrow(masked.replace("/", BACKEND.separator), locale)


# What printed() must give for a few names made of bytes, by hand: in a
# UTF-8 locale, then in "C".
BYTE_NAMES_BY_HAND = [
    (b"n\x01", b"n?", b"n?"),
    (b"n\x7f", b"n?", b"n?"),
    (b"n\x80", b"n\xef\xbf\xbd", b"n?"),
    (b"n\xff", b"n\xef\xbf\xbd", b"n?"),
    (b"n~", b"n~", b"n~"),
]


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
        self.assertEqual(run.finish(), 1)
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
        # Deleted where it was watched from, or first moved to another
        # folder, outside the tree, and deleted there.
        self.skip_where_missing("watched_dir_deleted")
        for moved_to in [None, "elsewhere"]:
            with self.subTest(moved_to=moved_to):
                victim = self.path("victim")
                os.mkdir(victim)
                run = self.start(victim)
                run.wait_watched(victim)
                if moved_to:
                    os.mkdir(self.path(moved_to))
                    victim = os.path.join(self.path(moved_to), "victim")
                    os.rename(self.path("victim"), victim)
                runner.remove_tree(victim)
                self.assertEqual(run.finish(), 1)
                output = run.output(self)
                self.assertEqual(output.failures, [BACKEND.failures["watched_dir_deleted"] + "\n"])
                self.assertTrue(output.quit)


for _case in FAILURES:
    setattr(FailureTest, "test_" + _case[0], lambda self, case=_case: self.check_failure(*case))


# Lengths of the directory argument, in characters as the program takes it,
# and the failure where the system takes no path that long (None: watched).
ARGUMENT_LENGTHS = [(259, None), (260, None), (4000, None), (5000, "path_over_the_system_limit")]
# Characters of the longest path the narrow calls take.
NARROW_PATH_LIMIT = 259


class ArgumentTest(runner.ScratchTest):
    def make_path_of(self, length, letter):
        """A directory whose path has `length` characters as the program
        takes it, made a level at a time (no whole path past the system's
        limit can make it), and the directory named by its first 259
        characters, which an argument cut short would watch (the path
        itself at 259)."""
        offset = len(BACKEND.native_path(self.root)) - len(self.root)
        left = length - offset - len(self.root)
        names = []
        while left > 0:
            size = min(200, left - 1)
            if left - 1 - size == 1:  # no room for a last name
                size -= 1
            names.append(letter * size)
            left -= 1 + size
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        for name in names:
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(fd)
        path = "/".join([self.root] + names)
        self.assertEqual(len(BACKEND.native_path(path)) if length < 4096 else len(path) + offset, length)
        prefix = path[:NARROW_PATH_LIMIT - offset]
        os.makedirs(prefix, exist_ok=True)
        return path, prefix

    def test_directory_argument_of_each_length(self):
        # The directory named is watched, or refused: never another one.
        for row, (length, refusal) in enumerate(ARGUMENT_LENGTHS):
            with self.subTest(length=length):
                path, prefix = self.make_path_of(length, chr(ord("a") + row))
                run = self.start(path)
                if refusal:
                    self.assertEqual(run.finish(), 1)
                    run.output(self)
                    self.assertEqual(run.text(), BANNER + BACKEND.failures[refusal].encode() + b"\nquit\n\n")
                    continue
                run.wait_watched(path)
                made = [(prefix, "in_prefix_dir")] if prefix != path else []
                for directory, name in made + [(path, "inside")]:
                    with open(os.path.join(directory, name), "wb"):
                        pass
                run.wait_line(b"added: inside")
                output = run.stop(self)
                probed = max(i for i, b in enumerate(output.batches)
                             if any(n.startswith(runner.PROBE) for _, n in b.entries))
                self.assertEqual([e for b in output.batches[probed + 1:] for e in b.entries], [(b"added", b"inside")])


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
    "change_inside_renamed_directory": dict(made=["a", "a/b"], steps=[
        ("rename", "a", "z"), ("create", "z/b/f"),
    ], expect=[("renamed old", "a"), ("renamed new", "z"), ("added", "z/b/f")]),
    "pre_existing_subdirectory": dict(before=["p", "p/q"], steps=[
        ("create", "p/q/f"), ("delete", "p/q/f"),
    ], expect=[("added", "p/q/f"), ("removed", "p/q/f")]),
    "paths_of_259_and_260_units_listed": dict(made=["ddd", "dddd"], steps=[
        ("create", "ddd/" + NAME_255), ("create", "dddd/" + NAME_255), ("create", "after"),
    ], expect=[("added", "ddd/" + NAME_255), ("added", "dddd/" + NAME_255), ("added", "after")]),
    # Renames to and from a path past 259 units keep their pairs, and what
    # happens below it is listed at its length.
    "renames_through_a_long_path": dict(made=["p", LONG_DIR, "short", "other"], steps=[
        ("rename", "short", LONG_PATH), ("rename", "other", "x"), ("rename", LONG_PATH, "back"),
    ], expect=[
        ("renamed old", "short"), ("renamed new", LONG_PATH), ("renamed old", "other"), ("renamed new", "x"),
        ("renamed old", LONG_PATH), ("renamed new", "back"),
    ]),
    "changes_below_a_long_path": dict(before=["p", LONG_DIR, "short", "short/inner", "other"], steps=[
        ("create", "short/inner/f"), ("rename", "short", LONG_PATH), ("rename", "other", "x"),
        ("create", LONG_PATH + "/inner/g"), ("rename", LONG_PATH, "back"), ("create", "back/inner/h"),
    ], expect=[
        ("added", "short/inner/f"), ("renamed old", "short"), ("renamed new", LONG_PATH), ("renamed old", "other"),
        ("renamed new", "x"), ("added", LONG_PATH + "/inner/g"), ("renamed old", LONG_PATH),
        ("renamed new", "back"), ("added", "back/inner/h"),
    ]),
    "names_in_c_locale": dict(locale="C", steps=[("create", n) for n in byte_names() + NAMES],
                              expect=[("added", n) for n in byte_names() + NAMES]),
    "names_in_utf8_locale": dict(locale="C.UTF-8", steps=[("create", n) for n in byte_names() + NAMES],
                                 expect=[("added", n) for n in byte_names() + NAMES]),
    # A rename to a path whose record no read can hold moves the directory
    # out of view, and the rename back into view; each notes the half it
    # passes over as an overflow.
    "rename_to_a_path_no_read_holds": dict(made=DEEP + ["short"], steps=[
        ("rename", "short", DEEP[-1] + "/" + "M" * 100), ("overflow",),
        ("rename", DEEP[-1] + "/" + "M" * 100, "back"), ("create", "after"),
    ], expect=[("removed", "short"), OVERFLOW, OVERFLOW, ("added", "back"), ("added", "after")]),
    "record_too_large_overflows": dict(made=DEEP, steps=[
        ("create", DEEP[-1] + "/" + "F" * 100), ("overflow",), ("create", "after"),
    ], expect=[OVERFLOW, ("added", "after")]),
}


class ListingTest(runner.ScratchTest):
    def test_byte_names_printed_as_worked_out_by_hand(self):
        # In case the rule of printed() went wrong for the names above.
        if not BACKEND.names_are_bytes:
            self.skipTest("%s: no name is made of bytes" % BACKEND.name)
        for name, in_utf8, in_c in BYTE_NAMES_BY_HAND:
            self.assertEqual(printed(os.fsdecode(name), "C.UTF-8"), in_utf8)
            self.assertEqual(printed(os.fsdecode(name), "C"), in_c)

    def check_listing(self, name, before=(), made=(), steps=(), expect=(), locale="C.UTF-8"):
        self.skip_where_missing(name)
        for directory in before:
            os.mkdir(self.path(directory))
        run = self.start(locale=locale)
        run.wait_watched()
        for directory in made:
            os.mkdir(self.path(directory))
            if BACKEND.remade_after:
                try:
                    run.wait_watched(self.path(directory), directory, seconds=BACKEND.remade_after)
                    continue
                except AssertionError:
                    if run.eof:
                        raise
                    runner.remove_tree(self.path(directory))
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
        self.assertEqual(listed, [self.entry(e, locale) for e in expect])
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


READY_LINE = b"treewatch: ready"
TRY_HELP = b"Try 'treewatch --help' for more information.\n"


def records(data, form):
    """(word, path) of every change in a run's output, in the order printed,
    from the lines of -q, the records of -0 or the objects of JSON (each
    parsed by Python's json module; a rename gives its two halves). JSON
    paths come back as the bytes of the names (backends.name_bytes)."""
    found = []
    if form == "json":
        for line in data.split(b"\n")[:-1]:
            record = json.loads(line)
            event = record.pop("event")
            if event in ("ready", "overflow"):
                found.append(event)
                continue
            path = BACKEND.name_bytes(record.pop("path"))
            if event == "renamed":
                found += [(b"renamed old", BACKEND.name_bytes(record.pop("old_path"))), (b"renamed new", path)]
            else:
                found.append((event.encode(), path))
            assert not record, "unknown members %r" % record
        return found
    ending = b"\0" if form == "null" else b"\n"
    assert data.endswith(ending) or not data, "unended record: %r" % data[-100:]
    for record in data.split(ending)[:-1]:
        word, path = record.split(b": ", 1)
        found.append((word, path))
    return found


def expected_path(relative, form):
    if form == "text":
        return printed(relative, "C.UTF-8")
    return BACKEND.name_bytes(relative)


# Each scenario: the arguments, the form of the output ("text" is that of
# -q), the directories before the start, the steps (as in LISTING, made once
# the run said it is ready; ("listed", word, path) waits for that change),
# and every change listed, in order: nothing else may show. A change marked
# "walked" is listed only where the source walks a directory that comes into
# view (backends.py). The last step's change must be listed, so that the run
# ends. `watched`: how many directories the run then watches, the watched
# one included, counted in its inotify watches where the system shows them.
OPTION_LISTING = {
    "quiet": dict(arguments=["-q"], form="text", steps=[
        ("create", "f"), ("write", "f"), ("rename", "f", "g"), ("delete", "g"),
    ], expect=[("added", "f"), ("modified", "f"), ("renamed old", "f"), ("renamed new", "g"), ("removed", "g")]),
    "json": dict(arguments=["--format=json"], form="json", steps=[
        ("create", "f\"\\\n\u00e9\U0001F600"), ("rename", "f\"\\\n\u00e9\U0001F600", "g"), ("delete", "g"),
    ], expect=[("added", "f\"\\\n\u00e9\U0001F600"), ("renamed old", "f\"\\\n\u00e9\U0001F600"),
               ("renamed new", "g"), ("removed", "g")]),
    "null": dict(arguments=["-0"], form="null", steps=[
        ("create", "line\nbreak"), ("rename", "line\nbreak", "b"), ("delete", "b"),
    ], expect=[("added", "line\nbreak"), ("renamed old", "line\nbreak"), ("renamed new", "b"), ("removed", "b")]),
    "events": dict(arguments=["-q", "--events", "added,renamed"], form="text", steps=[
        ("create", "f"), ("write", "f"), ("rename", "f", "g"), ("delete", "g"), ("create", "h"),
    ], expect=[("added", "f"), ("renamed old", "f"), ("renamed new", "g"), ("added", "h")]),
    # Moved into view is added, moved out of view removed.
    "exclude_renames_across_the_edge": dict(arguments=["--format=json", "--exclude=*.tmp"], form="json", steps=[
        ("create", "a.tmp"), ("create", "b"), ("rename", "a.tmp", "a"), ("rename", "b", "b.tmp"),
        ("delete", "b.tmp"), ("create", "after"),
    ], expect=[("added", "b"), ("added", "a"), ("removed", "b"), ("added", "after")]),
    "exclude_deep": dict(arguments=["-q", "--exclude=node_modules", "--exclude=build/out"], form="text",
                         before=["node_modules", "node_modules/pkg", "node_modules/pkg/lib", "node_modules/other",
                                 "build", "build/out", "build/out/deep", "web"], steps=[
        ("create", "node_modules/pkg/a"), ("create", "build/out/b"), ("create", "build/kept"),
        ("mkdir", "web/node_modules"), ("mkdir", "web/node_modules/d"), ("create", "web/node_modules/d/c"),
        ("create", "after"),
    ], expect=[("added", "build/kept"), ("added", "after")], watched=3, skip="pre_existing_subdirectory"),
    "exclude_directory_moved_into_view": dict(
        arguments=["-q", "--exclude=node_modules"], form="text",
        before=["node_modules", "node_modules/pkg", "node_modules/pkg/lib"], steps=[
            ("create", "node_modules/pkg/lib/f"), ("create", "seen"), ("listed", "added", "seen"),
            ("rename", "node_modules/pkg", "pkg"), ("listed", "added", "pkg"), ("create", "pkg/lib/g"),
            ("create", "after"),
        ], expect=[("added", "seen"), ("added", "pkg"), ("added", "pkg/lib", "walked"),
                   ("added", "pkg/lib/f", "walked"), ("added", "pkg/lib/g"), ("added", "after")], watched=3, skip="pre_existing_subdirectory"),
    "exclude_directory_moved_out_of_view": dict(
        arguments=["-q", "--exclude=node_modules"], form="text", before=["src", "src/lib"], steps=[
            ("create", "src/lib/f"), ("listed", "added", "src/lib/f"), ("rename", "src", "node_modules"),
            ("create", "node_modules/lib/g"),
            ("create", "after"),
        ], expect=[("added", "src/lib/f"), ("removed", "src"), ("added", "after")], watched=1,
        skip="pre_existing_subdirectory"),
    # A pattern with '/' leaves out what lies below a directory only under
    # that directory's name.
    "exclude_path_across_renames": dict(
        arguments=["-q", "--exclude=build/out"], form="text", before=["build", "build/out", "build/out/deep"], steps=[
            ("create", "build/out/deep/f"), ("create", "seen"), ("listed", "added", "seen"),
            ("rename", "build", "kept"), ("listed", "renamed new", "kept"),
            ("create", "kept/out/deep/g"), ("rename", "kept", "build"), ("create", "build/out/deep/h"),
            ("create", "after"),
        ], expect=[("added", "seen"), ("renamed old", "build"), ("renamed new", "kept"), ("added", "kept/out/deep/g"),
                   ("renamed old", "kept"), ("renamed new", "build"), ("added", "after")], watched=2,
        skip="pre_existing_subdirectory"),
}


class OptionsTest(runner.ScratchTest):
    def ready(self, run, form):
        """Waits for the ready signal of the form."""
        if form == "json":
            run.wait_for(lambda text: text.startswith(b'{"event":"ready"}\n'), "the ready record")
            return
        deadline = time.monotonic() + runner.WAIT_SECONDS
        with run.changed:
            while READY_LINE not in run.errors:
                self.assertFalse(run.eof or time.monotonic() > deadline, "no ready line: %r" % bytes(run.errors))
                run.changed.wait(0.5)

    def check_option_listing(self, name, arguments, form, steps, expect, before=(), watched=None, skip=None):
        self.skip_where_missing(skip or name)
        for directory in before:
            os.mkdir(self.path(directory))
        run = self.start(arguments=arguments)
        self.ready(run, form)
        for step in steps:
            if step[0] == "listed":
                change = (step[1].encode(), expected_path(step[2], form))
                run.wait_for(lambda text: change in records(text, form), repr(change))
            else:
                ListingTest.take(self, run, step, 0)
        wanted = [(e[0].encode(), expected_path(e[1], form)) for e in expect
                  if e[2:] != ("walked",) or BACKEND.walks_into_view]
        run.wait_for(lambda text: records(text, form)[-1:] == wanted[-1:], repr(wanted[-1]))
        watches = None if watched is None else BACKEND.inotify_watches(watched)
        if watches is not None:
            self.assertEqual(runner.watches_of(run.proc.pid), watches)
        run.interrupt()
        self.assertEqual(run.finish(), 0)
        output = runner.unix_lines(bytes(run.data), BACKEND.newline) if form != "null" else bytes(run.data)
        listed = records(output, form)
        self.assertEqual([r for r in listed if r != "ready"], wanted)
        self.assertEqual(listed[:1], ["ready"] if form == "json" else wanted[:1])
        ready = b"" if form == "json" else READY_LINE + b"\n"
        self.assertEqual(runner.unix_lines(bytes(run.errors), BACKEND.newline), ready)

    def check_run(self, arguments, status, output=None, errors=b"", path=None, change=None):
        """A whole run that ends by itself: its status and exact streams."""
        run = runner.Run(path, arguments=arguments)
        self.runs.append(run)
        if change:
            change(run)
        self.assertEqual(run.finish(), status)
        if output is not None:
            self.assertEqual(runner.unix_lines(bytes(run.data), BACKEND.newline), output)
        self.assertEqual(runner.unix_lines(bytes(run.errors), BACKEND.newline), errors)
        return run

    def test_exit_status_of_each_end(self):
        missing = self.path("nope")
        ready = READY_LINE + b"\n"
        made = lambda run: (self.ready(run, "text"), self.touch("made"))
        rows = [
            # Ctrl+C: status 0 and "quit"; the default output stays as it was.
            ("ctrl_c", [], 0, None),
            # Ctrl+C while waiting for a change: no change came, which a
            # script must not take for one.
            ("ctrl_c_once", ["-q", "--once"], 130, b""),
            ("ctrl_c_timeout", ["--format=json", "--timeout=60"], 130, b'{"event":"ready"}\n'),
            ("missing_directory", [], 1, BANNER + BACKEND.failures["missing_dir"].encode() + b"\nquit\n\n"),
            ("missing_directory_quiet", ["-q"], 1, b""),
            ("bad_option", ["--bogus"], 2, b""),
            ("bad_value", ["--timeout=soon"], 2, b""),
            ("timeout_too_long", ["--timeout=2147483.648"], 2, b""),
            ("once", ["-q", "--once"], 0, b"added: made\n"),
            ("timeout", ["-q", "--timeout=0.5"], 3, b""),
            ("timeout_with_once", ["--once", "--timeout", "0.5"], 3, None),
            # The system's own way, by name: the same run as without it.
            ("source_auto", ["-q", "--source=auto", "--timeout=0.5"], 3, b""),
        ]
        if BACKEND.one_source:
            rows.append(("source_named_where_there_is_one", ["--source=inotify"], 2, b""))
        errors = {
            "missing_directory_quiet": b"treewatch: " + BACKEND.failures["missing_dir"].encode() + b"\n",
            "bad_option": b"treewatch: unrecognized option '--bogus'\n" + TRY_HELP,
            "bad_value": b"treewatch: invalid argument 'soon' for '--timeout'\n" + TRY_HELP,
            "timeout_too_long": b"treewatch: invalid argument '2147483.648' for '--timeout': at most 2147483.647 seconds\n"
                                + TRY_HELP,
            "once": ready, "timeout": ready, "source_auto": ready,
            "source_named_where_there_is_one":
                b"treewatch: cannot use --source=inotify: Windows has one way of watching, 'auto'\n",
        }
        for case, arguments, status, output in rows:
            with self.subTest(case=case):
                path = missing if case.startswith("missing") else self.root
                if case == "ctrl_c":
                    run = self.start()
                    run.wait_watched()
                    self.assertEqual(run.stop(self).failures, [])
                    continue
                if case.startswith("ctrl_c"):
                    run = self.start(arguments=arguments)
                    self.ready(run, "json" if "--format=json" in arguments else "text")
                    run.interrupt()
                    self.assertEqual(run.finish(), status)
                    self.assertEqual(runner.unix_lines(bytes(run.data), BACKEND.newline), output)
                    continue
                run = self.check_run(arguments, status, output, errors.get(case, b""), path,
                                     made if case == "once" else None)
                if case == "timeout_with_once":
                    self.assertRegex(run.text(), rb"\A" + re.escape(BANNER) + rb"\.*quit\n\n\Z")
                if case == "once":
                    os.unlink(self.path("made"))
        with self.subTest(case="unwritable_output"):
            # The ready record is the first write.
            FailureTest.check_unwritten(self, self.start(arguments=["--format=json"], output="/dev/full"),
                                        "full_device")

    def test_help_and_version(self):
        version = self.check_run(["--version"], 0, b"treewatch 1.0.0\n")
        self.assertEqual(bytes(version.errors), b"")
        for arguments in (["--help"], ["-h", "ignored"]) + ((["/?"],) if BACKEND.slash_help else ()):
            with self.subTest(arguments=arguments):
                run = self.check_run(arguments, 0)
                text = runner.unix_lines(bytes(run.data), BACKEND.newline)
                self.assertTrue(text.startswith(b"Usage: treewatch [OPTION]... [DIRECTORY]\n"), text[:200])
                for option in (b"--quiet", b"--format", b"--null", b"--events", b"--exclude=", b"--exclude-from",
                               b"--once", b"--timeout", b"--version"):
                    self.assertIn(option, text)

    def test_exclude_from_a_file(self):
        patterns = self.path("patterns")
        with open(patterns, "wb") as f:
            f.write(b"# written by an editor\r\n*.log\r\n\r\npatterns\r\n")
        run = self.start(arguments=["-q", "--exclude-from", BACKEND.native_path(patterns)])
        self.ready(run, "text")
        for name in ("a.log", "kept", "b.log", "after"):
            self.touch(name)
        run.wait_for(lambda text: text.endswith(b"added: after\n"), "after")
        run.interrupt()
        self.assertEqual(run.finish(), 0)
        self.assertEqual(run.text(), b"added: kept\nadded: after\n")

    def test_every_byte_round_trips(self):
        # Through JSON and -0 alike, every name comes back as its bytes.
        self.skip_where_missing("byte_names")
        names = [b"n" + bytes([b]) for b in range(1, 256) if b != ord("/")]
        names.append(bytes(b for b in range(1, 256) if b != ord("/")))
        for form, arguments in (("json", ["--format=json"]), ("null", ["--null"])):
            with self.subTest(form=form):
                directory = os.path.join(self.root.encode(), form.encode())
                os.mkdir(directory)
                run = self.start(arguments=arguments)
                self.ready(run, form)
                for name in names:
                    os.close(os.open(os.path.join(directory, name), os.O_CREAT | os.O_WRONLY, 0o644))
                last = (b"added", form.encode() + b"/" + names[-1])
                run.wait_for(lambda text: last in records(bytes(run.data), form), "the last name")
                run.interrupt()
                self.assertEqual(run.finish(), 0)
                listed = [r for r in records(bytes(run.data), form) if r != "ready"]
                self.assertEqual(listed, [(b"added", form.encode() + b"/" + n) for n in names])


# The loop that rebuilds once per batch, as README.md and the man page show
# it; `make` is the test's own.
REBUILD_LOOP = r"""
treewatch -0 --batch-end src | while IFS= read -r -d '' change; do
    [ -n "$change" ] && continue
    while read -r -t 0 && IFS= read -r -d '' change; do :; done
    make
done
"""

# The first change through `head`, for each form: -q's line, -0's record,
# JSON's record once the ready record has gone to standard error. The
# change is a file named after the form.
HEAD_FIRST = [
    ("quiet", ["-q"], "head -n 1", b"added: quiet\n"),
    ("null", ["-0"], "head -z -n 1", b"added: null\0"),
    ("json", ["--format=json"], '{ IFS= read -r ready; echo "$ready" >&2; head -n 1; }',
     b'{"event":"added","path":"json"}\n'),
]


class ScriptTest(runner.ScratchTest):
    """The program in bash scripts, as a script writer uses it: `treewatch`
    there is the program under test, started as the backend starts it. The
    scripts run in the scratch tree and watch its directory src; their
    output and errors go to files beside it."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("src"))

    def script(self, text):
        prelude = 'program=("$@"); treewatch() { "${program[@]}" "$@"; }\n'
        with open(self.path("out"), "wb") as out, open(self.path("err"), "wb") as err:
            proc = subprocess.Popen(["bash", "-c", prelude + text, "bash"] + BACKEND.command(None),
                                    cwd=self.root, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    env=BACKEND.environment("C.UTF-8"), preexec_fn=runner.child_setup(),
                                    start_new_session=True)
        self.addCleanup(self.end_script, proc)
        return proc

    def end_script(self, proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()

    def read(self, name):
        """A file of the script's as lines ending in line feeds: the
        program's lines end in the system's line ends, the script's own in
        line feeds."""
        with open(self.path(name), "rb") as f:
            return f.read().replace(BACKEND.newline, b"\n")

    def wait_until(self, predicate, what, seconds=runner.WAIT_SECONDS):
        deadline = time.monotonic() + seconds
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("gave up waiting for %s; out %r; err %r" %
                                     (what, self.read("out")[-300:], self.read("err")[-300:]))
            time.sleep(0.05)

    def readies(self):
        return self.read("err").count(READY_LINE + b"\n")

    def create(self, name):
        with open(self.path("src", name), "wb"):
            pass

    def test_ctrl_c_ends_a_loop_of_once(self):
        # Ctrl+C reaches the script and the program alike, as on a terminal:
        # the wait it ends is no change, so the loop builds no more.
        proc = self.script('while treewatch -q --once src; do echo built >> build.log; done\n')
        self.wait_until(lambda: self.readies() == 1, "the first wait")
        self.create("f")
        self.wait_until(lambda: self.readies() == 2, "the wait after the build")
        os.killpg(proc.pid, signal.SIGINT)
        self.assertEqual(proc.wait(runner.WAIT_SECONDS), 0)
        self.assertEqual(self.read("build.log"), b"built\n")

    def test_reader_gone_ends_the_run(self):
        # `head` takes the first change and leaves: the program ends then,
        # without a word, with the status a shell gives a write to a reader
        # gone (SIGPIPE: 141). Where the system cannot tell it before a
        # write, one more change makes that write.
        for form, arguments, head, first in HEAD_FIRST:
            with self.subTest(form=form):
                proc = self.script('treewatch %s src | %s; echo "status ${PIPESTATUS[0]}" >&2\n'
                                   % (" ".join(arguments), head))
                ready = b'{"event":"ready"}\n' if form == "json" else READY_LINE + b"\n"
                self.wait_until(lambda: self.read("err") == ready, "ready")
                self.create(form)
                self.wait_until(lambda: self.read("out"), "the first change")
                if not BACKEND.tells_reader_gone:
                    self.create(form + "-again")
                self.assertEqual(proc.wait(10), 0, "no end once the reader left")
                self.assertEqual(self.read("out"), first)
                self.assertEqual(self.read("err"), ready + b"status 141\n")

    def test_rebuild_loop_builds_once_more_for_changes_during_a_build(self):
        # The build records what src holds as it starts, and takes long
        # enough for two batches to come while it runs: they make one more
        # build, which sees both, and nothing more.
        build = 'make() { echo "start $(ls src | tr "\\n" " ")" >> build.log; sleep 3; echo end >> build.log; }\n'
        self.script(build + REBUILD_LOOP)
        self.wait_until(lambda: self.readies() == 1, "the ready line")
        self.create("a")
        self.wait_until(lambda: self.read_log().startswith(b"start a \n"), "the first build")
        self.create("b")
        time.sleep(0.5)
        self.create("c")
        self.wait_until(lambda: self.read_log().count(b"end\n") == 2, "the second build")
        time.sleep(2)
        self.assertEqual(self.read_log(), b"start a \nend\nstart a b c \nend\n")

    def read_log(self):
        try:
            return self.read("build.log")
        except FileNotFoundError:
            return b""


for _name, _scenario in OPTION_LISTING.items():
    setattr(OptionsTest, "test_" + _name, lambda self, name=_name, scenario=_scenario:
            self.check_option_listing(name, **scenario))

if __name__ == "__main__":
    unittest.main(verbosity=2)
