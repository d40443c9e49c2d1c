#!/usr/bin/env python3
"""The program's own parts depend one way: the watcher (watch/) uses nothing
that the process entry (app/) defines, as nm shows on their objects.

Usage: one_way.py OBJECT...   (the objects of app/ and watch/, told apart by
their paths)
"""
import subprocess
import sys


def symbols(objects, *flags):
    listed = subprocess.run(["nm", *flags, *objects], check=True, capture_output=True, text=True).stdout
    found = set()
    for line in listed.splitlines():
        fields = line.split()
        if len(fields) >= 2 and (flags == ("-u",) or fields[-2] in "TBDRVW"):
            found.add(fields[-1])
    return found


def main():
    objects = sys.argv[1:]
    app = [o for o in objects if "/app/" in o]
    watch = [o for o in objects if "/watch/" in o]
    if not app or not watch:
        raise SystemExit("expected objects of app/ and watch/, got %r" % objects)
    backwards = symbols(watch, "-u") & symbols(app, "--defined-only")
    if backwards:
        demangled = subprocess.run(["c++filt"], input="\n".join(sorted(backwards)), capture_output=True,
                                   text=True).stdout
        raise SystemExit("watch/ uses what app/ defines:\n" + demangled)
    forwards = symbols(app, "-u") & symbols(watch, "--defined-only")
    if not forwards:
        raise SystemExit("app/ uses nothing of watch/: the check looks at the wrong objects")
    print("watch/ needs nothing of app/; app/ uses %d symbols of watch/" % len(forwards))


if __name__ == "__main__":
    main()
