#!/usr/bin/env python3
"""The packages cpack makes of this build, checked as a user gets them: the
Debian package's files and fields, its documents and its program, unpacked by
dpkg and run from there, and lintian's verdict; the Windows zip's contents,
its two programs unpacked and run from there under Wine.

CTest sets CPACK (the cpack program), CPACK_CONFIG (the build's CPack
configuration), TREEWATCH_VERSION, SOURCE_DIR (with the texts they carry),
LINTIAN (empty when lintian is missing) and, for the zip, OBJDUMP (MinGW-w64's
objdump) and WINE_PREFIX32 and WINE_PREFIX64 (a running Wine prefix of each
bitness). Each class makes its package in a folder of its own, removed at the
end, and installs nothing.
"""
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock
import zipfile

import runner
import wine

HERE = os.path.dirname(os.path.abspath(__file__))

VERSION = os.environ.get("TREEWATCH_VERSION", "")
SUMMARY = "print the changes in a directory tree as they happen"
DOCS = "usr/share/doc/treewatch/"
MAN_PAGE = "usr/share/man/man1/treewatch.1.gz"
COMPLETION = "usr/share/bash-completion/completions/treewatch"
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
DEB_ENTRIES = [
    ("drwxr-xr-x", "./usr/"),
    ("drwxr-xr-x", "./usr/bin/"),
    ("-rwxr-xr-x", "./usr/bin/treewatch"),
    ("drwxr-xr-x", "./usr/share/"),
    ("drwxr-xr-x", "./usr/share/bash-completion/"),
    ("drwxr-xr-x", "./usr/share/bash-completion/completions/"),
    ("-rw-r--r--", "./" + COMPLETION),
    ("drwxr-xr-x", "./usr/share/doc/"),
    ("drwxr-xr-x", "./" + DOCS),
    ("-rw-r--r--", "./" + DOCS + "README.md.gz"),
    ("-rw-r--r--", "./" + DOCS + "changelog.gz"),
    ("-rw-r--r--", "./" + DOCS + "copyright"),
    ("drwxr-xr-x", "./usr/share/man/"),
    ("drwxr-xr-x", "./usr/share/man/man1/"),
    ("-rw-r--r--", "./" + MAN_PAGE),
]
WINDOWS_PROGRAMS = [
    ("treewatch32.exe", "PE32 executable (console) Intel 80386", 32),
    ("treewatch64.exe", "PE32+ executable (console) x86-64", 64),
]


def output_of(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def make_package(test_class, generator):
    """Runs cpack for one generator into a new folder; returns the folder and
    the files cpack left there."""
    folder = tempfile.mkdtemp(prefix="treewatch-package-")
    test_class.addClassCleanup(shutil.rmtree, folder)
    subprocess.run([os.environ["CPACK"], "--config", os.environ["CPACK_CONFIG"], "-G", generator, "-B", folder],
                   check=True, stdout=subprocess.DEVNULL)
    return folder, sorted(name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name)))


def lists_a_new_file(test):
    """Runs the program that the environment names on a scratch directory,
    makes a file there, and ends the run with Ctrl+C: only that file is listed."""
    with tempfile.TemporaryDirectory(prefix="treewatch-package-") as scratch:
        watcher = runner.Run(scratch)
        try:
            watcher.wait_watched()
            open(os.path.join(scratch, "notes.txt"), "wb").close()
            watcher.wait_line(b"added: notes.txt")
            output = watcher.stop(test)
        finally:
            watcher.kill()
    test.assertEqual(output.entries(), [(b"added", b"notes.txt")])


def source(name):
    with open(os.path.join(os.environ["SOURCE_DIR"], name), "rb") as f:
        return f.read()


class DebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder, cls.files = make_package(cls, "DEB")
        cls.name = "treewatch_%s_%s.deb" % (VERSION, output_of("dpkg", "--print-architecture").strip())
        cls.deb = os.path.join(cls.folder, cls.name)
        cls.root = os.path.join(cls.folder, "unpacked")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    def unpacked(self, relative):
        return os.path.join(self.root, relative)

    def test_file_list(self):
        self.assertEqual(self.files, [self.name])
        # dpkg -c: mode, owner, size, date, time, path.
        listed = [(line.split()[0], line.split()[1], line.split()[5]) for line in
                  output_of("dpkg", "-c", self.deb).splitlines()]
        self.assertEqual(listed, [(mode, "root/root", path) for mode, path in DEB_ENTRIES])

    def test_fields(self):
        fields = dict(line.split(": ", 1) for line in
                      output_of("dpkg-deb", "-f", self.deb, "Package", "Version", "Section", "Priority",
                                "Depends", "Maintainer").splitlines())
        # Computed from the program's libraries by dpkg-shlibdeps.
        depends = [relation.split()[0] for relation in fields.pop("Depends").split(", ")]
        self.assertEqual(depends, ["libc6", "libgcc-s1", "libstdc++6"])
        self.assertRegex(fields.pop("Maintainer"), r"^[^<>]+ <[^@<> ]+@[^@<> ]+>$")
        self.assertEqual(fields, {"Package": "treewatch", "Version": VERSION, "Section": "utils",
                                  "Priority": "optional"})
        description = output_of("dpkg-deb", "-f", self.deb, "Description").splitlines()
        self.assertEqual(description[0], SUMMARY)
        self.assertGreater(len(description), 1, "no long description")

    def test_documents(self):
        for relative in (MAN_PAGE, DOCS + "changelog.gz", DOCS + "README.md.gz"):
            with self.subTest(relative), open(self.unpacked(relative), "rb") as f:
                header = f.read(10)
                # gzip -9n: no name, no time, the best compression.
                self.assertEqual((header[:3], header[3], header[4:8], header[8]),
                                 (b"\x1f\x8b\x08", 0, b"\0\0\0\0", 2))
        with gzip.open(self.unpacked(MAN_PAGE), "rt") as f:
            self.assertEqual(shlex.split(f.readline())[4], "treewatch " + VERSION, "the man page's footer")
        with gzip.open(self.unpacked(DOCS + "changelog.gz"), "rt") as f:
            self.assertEqual(f.readline(), "treewatch (%s) stable; urgency=medium\n" % VERSION)
        with gzip.open(self.unpacked(DOCS + "README.md.gz"), "rb") as f:
            self.assertEqual(f.read(), source("README.md"))
        with open(self.unpacked(DOCS + "copyright")) as f:
            copyright = f.read().splitlines()
        self.assertEqual(copyright[0], "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual([line for line in copyright if line.startswith("License:")], ["License: Expat"] * 2)

    def test_unpacked_program_lists_a_change(self):
        binary = self.unpacked("usr/bin/treewatch")
        self.assertIn(", stripped", output_of("file", "-b", binary))
        with mock.patch.dict(os.environ, TREEWATCH=binary, TREEWATCH_BACKEND="linux"):
            lists_a_new_file(self)

    def test_help_man_page_readme_and_completion_name_the_same_options(self):
        usage = output_of(self.unpacked("usr/bin/treewatch"), "--help")
        options = set(re.findall(r"(?<![\w-])(--?[\w][\w-]*)", usage.split("\n\n")[1]))
        self.assertGreaterEqual(options, {"-q", "--quiet", "-0", "--null", "--format", "--events", "--exclude",
                                          "--exclude-from", "--once", "--timeout", "--source", "-h", "--help",
                                          "--version"})
        with gzip.open(self.unpacked(MAN_PAGE), "rt") as f:
            # The man page escapes its hyphens.
            man_page = f.read().replace("\\-", "-")
        with open(self.unpacked(COMPLETION)) as f:
            completion = f.read()
        readme = source("README.md").decode()
        for option in sorted(options):
            with self.subTest(option=option):
                for name, text in (("man page", man_page), ("README", readme), ("completion", completion)):
                    self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(option), name)

    def test_man_page_example_prints_what_the_program_prints(self):
        # EXAMPLES: the wait for the next change below src, and its line.
        with gzip.open(self.unpacked(MAN_PAGE), "rt") as f:
            man_page = f.read().replace("\\-", "-")
        example = re.search(r"\$ treewatch (-q --once [^\n]*)\n\s*([^\n]*)\n", man_page)
        self.assertIsNotNone(example, "no example of --once")
        with tempfile.TemporaryDirectory(prefix="treewatch-package-") as scratch:
            os.mkdir(os.path.join(scratch, "src"))
            main = os.path.join(scratch, "src", "main.c")
            open(main, "wb").close()
            run = subprocess.Popen([self.unpacked("usr/bin/treewatch")] + example.group(1).split(), cwd=scratch,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(run.stderr.readline(), b"treewatch: ready\n")
            with open(main, "ab") as f:
                f.write(b"int main(void) { return 0; }\n")
            output, _ = run.communicate(timeout=runner.WAIT_SECONDS)
        self.assertEqual(output.decode(), example.group(2) + "\n")

    @unittest.skipUnless(os.path.exists(BASH_COMPLETION), "bash-completion is not installed")
    def test_completion_offers_the_options_and_their_values(self):
        cases = [
            ("treewatch --fo", "--format="),
            ("treewatch --format=j", "json"),
            ("treewatch --format j", "json"),
            ("treewatch --events=added,re", "added,removed added,renamed"),
            # A kind already given is not offered again.
            ("treewatch --events=added,", "added,removed added,modified added,renamed"),
            ("treewatch -q --ti", "--timeout="),
            ("treewatch --ba", "--batch-end"),
            ("treewatch --so", "--source="),
            ("treewatch --source=", "auto fanotify inotify"),
            ("treewatch --source i", "inotify"),
            # After "--" a word is the directory: no option is offered.
            ("treewatch -- -", ""),
        ]
        for line, offered in cases:
            with self.subTest(line=line):
                script = ('source %s; source %s; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}; '
                          'COMP_WORDS=(%s); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _treewatch; '
                          'echo "${COMPREPLY[*]}"' % (BASH_COMPLETION, shlex.quote(self.unpacked(COMPLETION)),
                                                      shlex.quote(line), line.replace("=", " = ")))
                self.assertEqual(output_of("bash", "-c", script).strip(), offered)

    @unittest.skipUnless(os.environ.get("LINTIAN"), "lintian is not installed")
    def test_lintian_finds_no_error_or_warning(self):
        checked = subprocess.run([os.environ["LINTIAN"], self.deb], capture_output=True, text=True)
        self.assertEqual([line for line in checked.stdout.splitlines() if line.startswith(("E:", "W:"))], [],
                         checked.stdout + checked.stderr)


class ZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder, cls.files = make_package(cls, "ZIP")
        cls.name = "treewatch-%s-windows.zip" % VERSION
        cls.zip = zipfile.ZipFile(os.path.join(cls.folder, cls.name))
        cls.addClassCleanup(cls.zip.close)

    def unpacked(self, name):
        return self.zip.extract(name, os.path.join(self.folder, "unpacked"))

    def test_file_list(self):
        self.assertEqual(self.files, [self.name])
        self.assertEqual(sorted(self.zip.namelist()),
                         ["LICENSE.txt", "README.txt"] + [name for name, _, _ in WINDOWS_PROGRAMS])

    def test_programs(self):
        for name, described, _ in WINDOWS_PROGRAMS:
            with self.subTest(name):
                exe = self.unpacked(name)
                checked = subprocess.run([sys.executable, os.path.join(HERE, "..", "windows", "check_exe.py"),
                                          os.environ["OBJDUMP"], exe, described], capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_unpacked_programs_list_a_change_under_wine(self):
        for name, _, bits in WINDOWS_PROGRAMS:
            with self.subTest(name):
                reason = wine.unrunnable(bits)
                if reason:
                    self.skipTest(reason)
                with mock.patch.dict(os.environ, TREEWATCH=self.unpacked(name), TREEWATCH_BACKEND="wine%d" % bits,
                                     TREEWATCH_WINE_PREFIX=os.environ["WINE_PREFIX%d" % bits]):
                    lists_a_new_file(self)

    def test_texts_have_cr_lf_line_ends(self):
        for name, text in (("README.txt", "README.md"), ("LICENSE.txt", "LICENSE")):
            with self.subTest(name):
                self.assertEqual(self.zip.read(name), source(text).replace(b"\n", b"\r\n"))


if __name__ == "__main__":
    unittest.main()
