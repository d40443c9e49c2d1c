#!/usr/bin/env python3
"""The Linux layer's objects depend one way, as nm shows: a folder uses only
the folders below it (win32/ <- reader/ <- tree/ <- fanotify/ and inotify/ <-
per_mount/ <- the layer's top), the two sources use nothing of each other,
and within a folder no objects use each other in a circle.

Usage: layer_deps.py OBJECT...   (the layer's objects, placed by their paths)
"""
import subprocess
import sys

# Each folder, and the folders it may use.
MAY_USE = {
    "win32": set(),
    "reader": {"win32"},
    "tree": {"win32", "reader"},
    "fanotify": {"win32", "reader", "tree"},
    "inotify": {"win32", "reader", "tree"},
    "per_mount": {"win32", "reader", "tree", "fanotify", "inotify"},
    "top": {"win32", "reader", "tree", "fanotify", "inotify", "per_mount"},
}


def folder_of(path):
    parts = path.replace("\\", "/").split("/")
    for folder in MAY_USE:
        if folder != "top" and any(part.startswith("layer_" + folder + ".dir") for part in parts):
            return folder
    if any(part.startswith("win32_layer.dir") for part in parts):
        return "top"
    raise SystemExit("%s: not an object of the layer's libraries" % path)


def symbols(obj, defined):
    flags = ["--defined-only"] if defined else ["-u"]
    listed = subprocess.run(["nm", *flags, obj], check=True, capture_output=True, text=True).stdout
    found = set()
    for line in listed.splitlines():
        fields = line.split()
        if not fields:
            continue
        # Weak and inline definitions (W, V, u) may be emitted by any user.
        if defined and (len(fields) < 3 or fields[1] not in "TBDRS"):
            continue
        found.add(fields[-1])
    return found


def short(path):
    return path.rsplit("/", 1)[-1].replace(".cpp.o", "")


def circles(edges):
    """The objects on a circle of `edges` (object -> objects it uses)."""
    on_circle = set()
    for start in edges:
        seen, stack = set(), list(edges[start])
        while stack:
            node = stack.pop()
            if node == start:
                on_circle.add(start)
                break
            if node not in seen:
                seen.add(node)
                stack.extend(edges.get(node, ()))
    return on_circle


def demangle(names):
    return subprocess.run(["c++filt"], input="\n".join(sorted(names)), capture_output=True, text=True).stdout


def main():
    objects = sys.argv[1:]
    folder = {obj: folder_of(obj) for obj in objects}
    if set(folder.values()) != set(MAY_USE):
        raise SystemExit("expected objects of every folder, got %s" % sorted(set(folder.values())))
    definer = {}
    for obj in objects:
        for name in symbols(obj, True):
            definer[name] = obj
    faults = []
    edges = {obj: set() for obj in objects}
    for obj in objects:
        for name in symbols(obj, False):
            other = definer.get(name)
            if other is None or other == obj:
                continue
            if folder[other] == folder[obj]:
                edges[obj].add(other)
            elif folder[other] not in MAY_USE[folder[obj]]:
                faults.append("%s/%s uses %s/%s: %s" % (folder[obj], short(obj), folder[other], short(other),
                                                         demangle([name]).strip()))
    for obj in sorted(circles(edges)):
        faults.append("%s/%s is on a circle: it uses %s" % (folder[obj], short(obj),
                                                            ", ".join(sorted(short(o) for o in edges[obj]))))
    if faults:
        raise SystemExit("the layer's objects depend the wrong way:\n" + "\n".join(faults))
    print("%d objects in %d folders depend one way" % (len(objects), len(MAY_USE)))


if __name__ == "__main__":
    main()
