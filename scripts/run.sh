#!/bin/sh
# Builds treewatch if needed and watches the current directory (or $1).
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
"$src/scripts/install-deps.sh" g++ cmake make
if [ ! -x "$src/build/treewatch" ]; then
    # Standard output stays the watcher's alone.
    echo "treewatch: building in build/ (first run only)..." >&2
    cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DTREEWATCH_TESTS=OFF >/dev/null
    cmake --build "$src/build" -j "$(nproc)" >/dev/null
fi
exec "$src/build/treewatch" "$@"
