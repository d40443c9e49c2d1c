#!/usr/bin/env python3
"""The Linux layer's map is true: platform/linux/README.md names every
source file of the layer, under the heading of the folder that holds it,
and names no file that is not there.

Usage: layer_map.py LAYER_DIRECTORY
"""
import os
import re
import sys

SOURCE = re.compile(r"\.(cpp|h)$")


def files_by_folder(layer):
    found = {}
    for folder, _, names in os.walk(layer):
        relative = os.path.relpath(folder, layer)
        for name in names:
            if SOURCE.search(name):
                found.setdefault("" if relative == "." else relative, set()).add(name)
    return found


def mapped_by_folder(readme):
    """Each `folder/` heading's files: every backticked file name in the
    table rows below the heading, up to the next heading."""
    mapped, folder = {}, None
    for line in readme.splitlines():
        heading = re.match(r"^###\s+`([a-z0-9_/]+?)/?`", line)
        if heading:
            folder = heading.group(1)
            folder = "" if folder == "platform/linux" else folder
            mapped.setdefault(folder, set())
            continue
        if line.startswith("#"):
            folder = None
        # Only a table row maps a file; prose may name any.
        if folder is not None and line.startswith("|"):
            for name in re.findall(r"`([A-Za-z0-9_]+\.(?:cpp|h))`", line):
                mapped[folder].add(name)
            # `name.h/.cpp` names both.
            for stem in re.findall(r"`([A-Za-z0-9_]+)\.h/\.cpp`", line):
                mapped[folder].update({stem + ".h", stem + ".cpp"})
    return mapped


def main():
    layer = sys.argv[1]
    with open(os.path.join(layer, "README.md"), encoding="utf-8") as readme:
        mapped = mapped_by_folder(readme.read())
    present = files_by_folder(layer)
    faults = []
    for folder in sorted(present):
        shown = "platform/linux/" + (folder + "/" if folder else "")
        if folder not in mapped:
            faults.append("no heading ### `%s` for the folder" % shown if not folder else
                          "no heading ### `%s/` for the folder %s" % (folder, shown))
            continue
        for name in sorted(present[folder] - mapped[folder]):
            faults.append("%s%s is missing from the map" % (shown, name))
    for folder in sorted(mapped):
        for name in sorted(mapped[folder] - present.get(folder, set())):
            faults.append("the map names %s under `%s/`, which holds no such file" % (name, folder))
    if faults:
        raise SystemExit("platform/linux/README.md is not true:\n" + "\n".join(faults))
    print("the map names all %d files of %d folders" % (sum(map(len, present.values())), len(present)))


if __name__ == "__main__":
    main()
