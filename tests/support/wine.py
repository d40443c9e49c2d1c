#!/usr/bin/env python3
"""Runs Windows programs under Wine in a private prefix.

Only the 64-bit loader of Debian's wine64 package is used, called directly:
the `wine` wrapper starts a 32-bit loader, and 32-bit programs do not run on
these machines.

Usage: wine.py start PREFIX   creates the prefix and keeps its server running
       wine.py stop PREFIX    stops the prefix's server
"""
import os
import shutil
import subprocess
import sys


# Root whom file permissions bind. The server opens files for the programs,
# so it runs this way and is refused what a user's own server would be; a
# prefix serves only its owner, so an unprivileged run is this too, not
# another user.
WITHOUT_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]


def _packaged(package, name):
    listing = subprocess.run(["dpkg", "-L", package], check=True, capture_output=True, text=True).stdout
    for path in listing.splitlines():
        if os.path.basename(path) == name and os.access(path, os.X_OK) and os.path.isfile(path):
            return path
    raise SystemExit("%s: no %s in the package" % (package, name))


def loader():
    return _packaged("wine64", "wine64")


def server():
    return _packaged("wine64", "wineserver64")


def environment(prefix):
    """The environment for the prefix: quiet, and file names decoded as UTF-8,
    as a Windows system holds them. Wine's ANSI code page stays 1252."""
    env = dict(os.environ)
    env.update(WINEPREFIX=os.path.abspath(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("DISPLAY", None)
    return env


def windows_path(path):
    """A Linux path as Wine's drive Z: shows the root of the file system."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start(prefix):
    env = environment(prefix)
    if os.path.isdir(prefix):
        subprocess.run([server(), "-k"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix)
    os.makedirs(prefix)
    # A server that stays up spares every run its start; stop() ends it.
    # Booting under that server leaves the prefix's services running on it.
    # Neither holds a pipe of ours, which CTest would wait on for ever.
    quiet = dict(env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run(WITHOUT_OVERRIDE + [server(), "-p"], **quiet)
    subprocess.run([loader(), "wineboot", "--init"], **quiet)


def stop(prefix):
    subprocess.run([server(), "-k"], env=environment(prefix), stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        raise SystemExit(__doc__)
    {"start": start, "stop": stop}[sys.argv[1]](sys.argv[2])
