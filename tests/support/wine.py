#!/usr/bin/env python3
"""Runs Windows programs under Wine in a private prefix.

Debian's loaders are called directly: the 32-bit one of the wine32 package
(`wine`) in a 32-bit prefix for 32-bit programs, the 64-bit one of wine64 in
a 64-bit prefix for 64-bit programs. Each prefix has its own server.

A kernel built or booted without 32-bit emulation starts no 32-bit Linux
program, and so no 32-bit loader: then what needs it exits with SKIPPED,
which CTest is told to count as a skip, after saying why.

Usage: wine.py start BITS PREFIX      creates the prefix and keeps its server running
       wine.py stop BITS PREFIX       stops the prefix's server
       wine.py run BITS COMMAND...    runs COMMAND when this system runs the loader
BITS is 32 or 64.
"""
import errno
import os
import shutil
import subprocess
import sys


# Root whom file permissions bind. The server opens files for the programs,
# so it runs this way and is refused what a user's own server would be; a
# prefix serves only its owner, so an unprivileged run is this too, not
# another user.
WITHOUT_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]

SKIPPED = 77

# Per bitness: the package, its loader and its server.
PROGRAMS = {
    32: ("wine32", "wine", "wineserver32"),
    64: ("wine64", "wine64", "wineserver64"),
}


def _packaged(package, name):
    listing = subprocess.run(["dpkg", "-L", package], check=True, capture_output=True, text=True).stdout
    for path in listing.splitlines():
        if os.path.basename(path) == name and os.access(path, os.X_OK) and os.path.isfile(path):
            return path
    raise SystemExit("%s: no %s in the package" % (package, name))


def loader(bits):
    package, name, _ = PROGRAMS[bits]
    return _packaged(package, name)


def server(bits):
    package, _, name = PROGRAMS[bits]
    return _packaged(package, name)


def unrunnable(bits):
    """Why the loader for BITS cannot start on this system, or None."""
    try:
        subprocess.run([loader(bits), "--version"], check=True, capture_output=True, timeout=60)
    except OSError as error:
        if error.errno != errno.ENOEXEC:
            raise
        return "this kernel runs no %d-bit programs, Wine's %d-bit loader among them (%s)" % (
            bits, bits, error.strerror)
    return None


def skip_unless_runnable(bits):
    reason = unrunnable(bits)
    if reason:
        print("skipped: " + reason)
        sys.exit(SKIPPED)


def environment(prefix, bits):
    """The environment for the prefix: quiet, no display, and file names
    decoded as UTF-8, as a Windows system holds them. Wine's ANSI code page
    stays 1252. WINEARCH matters only when the prefix is made."""
    env = dict(os.environ)
    env.update(WINEPREFIX=os.path.abspath(prefix), WINEARCH="win%d" % bits, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def windows_path(path):
    """A Linux path as Wine's drive Z: shows the root of the file system."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start(prefix, bits):
    skip_unless_runnable(bits)
    env = environment(prefix, bits)
    if os.path.isdir(prefix):
        subprocess.run([server(bits), "-k"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix)
    os.makedirs(prefix)
    # A server that stays up spares every run its start; stop() ends it.
    # Booting under that server leaves the prefix's services running on it.
    # Neither holds a pipe of ours, which CTest would wait on for ever.
    quiet = dict(env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run(WITHOUT_OVERRIDE + [server(bits), "-p"], **quiet)
    subprocess.run([loader(bits), "wineboot", "--init"], **quiet)


def stop(prefix, bits):
    if unrunnable(bits):
        return
    subprocess.run([server(bits), "-k"], env=environment(prefix, bits), stderr=subprocess.DEVNULL)


def run(bits, command):
    skip_unless_runnable(bits)
    sys.stdout.flush()
    os.execvp(command[0], command)


def main(arguments):
    action, bits, rest = arguments[0], int(arguments[1]), arguments[2:]
    if action == "run":
        run(bits, rest)
    else:
        {"start": start, "stop": stop}[action](rest[0], bits)


if __name__ == "__main__":
    usage_ok = len(sys.argv) >= 4 and sys.argv[2] in ("32", "64") and (
        sys.argv[1] == "run" or (sys.argv[1] in ("start", "stop") and len(sys.argv) == 4))
    if not usage_ok:
        raise SystemExit(__doc__)
    main(sys.argv[1:])
