"""Everything the end-to-end suite knows about the system it runs on.

The scenarios are common; what the output looks like where the platform
itself differs (line ends, the path separator, what a name on disk is, the
code page and its default character, error codes, the size of a change
record) and how the program is started are kept here, one table per system.

TREEWATCH names the binary under test, TREEWATCH_BACKEND picks the system
("wine32" or "wine64" for a Windows program of that bitness under Wine, or
Linux for any other name), TREEWATCH_WINE_PREFIX the Wine prefix to run in;
Root's runs on Linux ask for the whole file system (--source=fanotify);
TREEWATCH_SOURCE has them watch each directory with inotify instead:
"inotify" asks for it (--source=inotify), "without-cap-sys-admin" drops
CAP_SYS_ADMIN and leaves the choice to the program.
"""
import os

import wine

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
WITHOUT_CAP_SYS_ADMIN = ["setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin", "--"]

# Failure lines whose code is the same on every system.
COMMON_FAILURES = {
    "missing_dir": "CreateFileA failed: 0x00000002",
    "missing_middle": "CreateFileA failed: 0x00000003",
    "empty_argument": "CreateFileA failed: 0x00000003",
    "file_in_the_middle": "CreateFileA failed: 0x00000003",
    "regular_file": "ReadDirectoryChangesW failed: 0x00000057",
    "watched_dir_deleted": "GetOverlappedResult failed: 0x00000005",
    "parent_not_searchable": "CreateFileA failed: 0x00000005",
    "dir_not_readable": "CreateFileA failed: 0x00000005",
    # Linux opens no path of PATH_MAX bytes or more.
    "path_over_the_system_limit": "CreateFileA failed: 0x000000CE",
}

# The cause named when standard output cannot be written: on a full device,
# and past the file size limit.
COMMON_UNWRITTEN = {
    "full_device": "No space left on device",
    "file_size_limit": "File too large",
}


def utf16_units(text):
    return len(text.encode("utf-16-le")) // 2


class Linux:
    name = "linux"
    newline = b"\n"
    separator = "/"
    failures = COMMON_FAILURES
    unwritten = COMMON_UNWRITTEN
    skips = {}
    slash_help = False
    # A name on disk is bytes, any but "/" and NUL, not always UTF-8.
    names_are_bytes = True
    # How long a directory made while watched may take to be watched before
    # it is made again: never, the program watches it with its creation.
    remade_after = None
    # The program tells that the reader of its output is gone before it
    # writes there (poll on the pipe).
    tells_reader_gone = True
    # Linux has two ways of telling of changes, which --source names; the
    # Windows program has one and takes --source=auto alone.
    one_source = False

    def __init__(self, binary):
        self.binary = binary
        # Root's run watches the whole file system at once, the inotify
        # source each directory but those left out; both walk a directory
        # that comes into view.
        self.source = os.environ.get("TREEWATCH_SOURCE", "")
        self.each_directory = self.source in ("inotify", "without-cap-sys-admin")
        self.walks_into_view = True
        # The whole file system's kernel queue merges a rename into an
        # identical one still unread: the lost one is told as an overflow.
        self.merges_queued_renames = not self.each_directory
        # inotify tells of an unmount only when the file system leaves the
        # system; root's run follows the mount table and sees every one.
        self.tells_every_unmount = not self.each_directory
        # Nor of a mount made below the tree: root's run lists one as its
        # mount point replaced and watches it from then on.
        self.watches_mounts_made = not self.each_directory
        # A directory of the tree bound at a second place below it: root's
        # run marks the first and watches the bind's subtree on its own, so
        # a change there is listed at each place; inotify has one watch per
        # directory, made for one of them.
        self.each_place_of_a_directory_held_twice = not self.each_directory
        # The whole file system's kernel queues an exchange as two renames:
        # when the first moves an item out of view onto a name in view, the
        # program has listed that name added with what came in before the
        # second half shows the exchange.
        self.lists_exchange_into_view_twice = not self.each_directory

    def inotify_watches(self, directories):
        """The inotify watches the program holds while it watches that many
        directories, the watched one included: one each and one on the
        watched directory's parent, for its deletion; none for the whole
        file system."""
        return directories + 1 if self.each_directory else 0

    def command(self, path, unprivileged=False, arguments=()):
        # Tests run as root, whom no permission stops: an unprivileged run is
        # nobody's. Root's run watches the whole file system; asked for
        # inotify, or without CAP_SYS_ADMIN, it watches each directory.
        if unprivileged:
            prefix = NOBODY
        elif self.source == "without-cap-sys-admin":
            prefix = WITHOUT_CAP_SYS_ADMIN
        else:
            prefix = []
        # The program's own choice gives a small tree to inotify: root's
        # run asks for the whole file system, whatever the tree's size.
        if self.source == "inotify":
            asked = ["--source=inotify"]
        elif self.source == "" and not unprivileged:
            asked = ["--source=fanotify"]
        else:
            asked = []
        return prefix + [self.binary] + asked + list(arguments) + ([] if path is None else [path])

    def native_path(self, path):
        """A path as the program takes it on its command line."""
        return path

    def name_bytes(self, relative):
        """The bytes of a path that --null writes, and JSON's string encodes:
        on Linux the name's own bytes."""
        return os.fsencode(relative)

    def environment(self, locale):
        return dict(os.environ, LC_ALL=locale)

    def listed_text(self, name):
        """The characters the program reads in a name made here: its bytes as
        UTF-8, each byte that is not UTF-8 as U+FFFD."""
        return os.fsencode(name).decode("utf-8", errors="replace")

    def narrow(self, name, locale):
        """The printed bytes of a name: the locale's character set, "?" for
        each character it lacks (a surrogate pair is one character)."""
        if locale == "C":
            return name.encode("ascii", errors="replace")
        return name.encode("utf-8")

    def record_bytes(self, path):
        """Bytes of one change record: every record starts on a 4-byte boundary."""
        return (12 + 2 * utf16_units(self.listed_text(path)) + 3) // 4 * 4


class Wine(Linux):
    """Either Windows program, under Wine's loader of its bitness: one table
    for both."""
    newline = b"\r\n"
    separator = "\\"
    # Windows keeps names in UTF-16: no name is made of bytes that are not
    # text.
    names_are_bytes = False
    # Windows refuses the read on a file handle with 0x57; Wine with 6. A
    # path of 260 characters or more goes to the wide call in its long form,
    # which Wine hands to Linux: past Linux's limit that is a general failure
    # (Windows itself takes 32,767 units).
    failures = dict(COMMON_FAILURES, regular_file="ReadDirectoryChangesW failed: 0x00000006",
                    path_over_the_system_limit="CreateFileW failed: 0x0000001F")
    # Wine knows no status for EFBIG and turns it into a general failure,
    # which its C runtime reports as EINVAL.
    unwritten = dict(COMMON_UNWRITTEN, file_size_limit="Invalid argument")
    # Each limit was seen on Wine 8.0 before it was listed here.
    skips = {
        "new_dir_filled_at_once":
            "Wine watches a new directory only some time after its creation and never reports what was made in "
            "it before: only 'added: d' is listed",
        "pre_existing_subdirectory":
            "Wine does not watch subdirectories that existed before the watch started: a change there lists nothing",
        "change_inside_renamed_directory":
            "after a directory rename Wine reports the changes inside it under its old path: 'added: a\\b\\f' "
            "for z/b/f",
        "changes_below_a_long_path":
            "Wine does not watch subdirectories that existed before the watch started: the rename into one is "
            "listed as 'removed: short'",
        "rename_to_a_path_no_read_holds":
            "Wine drops the whole batch that holds a record larger than the buffer, the rename's other half with "
            "it: two overflows and no 'removed: short', and then nothing more is listed",
        "watched_dir_deleted":
            "Wine misses the deletion of the watched directory: the read stays outstanding and ticks go on",
        "batch_in_one_write":
            "Wine's C runtime writes text-mode output one line at a time, whatever the buffering",
        "byte_names": "a Windows name is UTF-16, not bytes: the unit tests give JSON unpaired surrogates",
    }
    # "/?" asks for the help on Windows only.
    slash_help = True
    one_source = True
    # The Windows program learns that the reader of its output is gone only
    # from a write that fails (platform/windows/system.cpp).
    tells_reader_gone = False
    # Under load, Wine at times never watches a directory made in one it
    # watched a moment before (seen once in a few full runs of the suite, a
    # minute without a change reported there): such a directory is made
    # again once.
    remade_after = 20

    def __init__(self, binary, bits, prefix):
        super().__init__(binary)
        self.walks_into_view = False
        self.name = "wine%d" % bits
        self.bits = bits
        self.prefix = prefix

    def command(self, path, unprivileged=False, arguments=()):
        prefix = wine.WITHOUT_OVERRIDE if unprivileged else []
        where = [] if path is None else [wine.windows_path(path) if path else ""]
        return prefix + [wine.loader(self.bits), self.binary] + list(arguments) + where

    def native_path(self, path):
        return wine.windows_path(path)

    def name_bytes(self, relative):
        """UTF-8 of the UTF-16 name, an unpaired surrogate in its three-byte
        form, with Windows' separator."""
        return relative.replace("/", "\\").encode("utf-8", "surrogatepass")

    def environment(self, locale):
        # Wine reads the file names through a UTF-8 locale, as Windows keeps
        # them in UTF-16; the program's code page is the system's, 1252,
        # whatever the user's locale.
        return wine.environment(self.prefix, self.bits)

    def narrow(self, name, locale):
        """Code page 1252 with "?" for every UTF-16 unit it lacks."""
        out = b""
        for char in name:
            try:
                out += char.encode("cp1252")
            except UnicodeEncodeError:
                out += b"?" * utf16_units(char)
        return out

    def listed_text(self, name):
        return name

    def inotify_watches(self, directories):
        """Wine's server holds the watches, not the program: not counted."""
        return None

    def record_bytes(self, path):
        """Wine packs the records: each starts right after the previous name."""
        return 12 + 2 * utf16_units(path)


def current():
    binary = os.environ.get("TREEWATCH", "")
    assert binary, "set TREEWATCH to the binary under test"
    backend = os.environ.get("TREEWATCH_BACKEND", "linux")
    if backend in ("wine32", "wine64"):
        return Wine(binary, int(backend[4:]), os.environ["TREEWATCH_WINE_PREFIX"])
    return Linux(binary)
