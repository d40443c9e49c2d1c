#!/bin/sh
# Installs what the benchmarks need on Debian 12 (as root), raises inotify's
# per-user watch limit so that three watchers of 100,000 directories fit, and
# builds treewatch (Release) and the bench's helpers into BUILD_DIR.
#
#   sh bench/setup.sh [BUILD_DIR]      (default: build-bench at the top)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build-bench}

"$src/scripts/install-deps.sh" g++ gcc cmake make python3 inotify-tools fswatch valgrind

limit=$(cat /proc/sys/fs/inotify/max_user_watches)
if [ "$limit" -lt 1048576 ]; then
    sysctl -q -w fs.inotify.max_user_watches=1048576
fi

cmake -S "$src" -B "$out" -DCMAKE_BUILD_TYPE=Release -DTREEWATCH_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null
mkdir -p "$out/bench"
cc -O2 -Wall -Wextra -Werror -o "$out/bench/floor" "$src/bench/floor.c"
cc -O2 -Wall -Wextra -Werror -o "$out/bench/floor_fanotify" "$src/bench/floor_fanotify.c"
cc -O2 -Wall -Wextra -Werror -o "$out/bench/make_files" "$src/bench/make_files.c"
cc -O2 -Wall -Wextra -Werror -o "$out/bench/min_loop" "$src/bench/min_loop.c"
echo "built into $out; now: python3 $src/bench/run.py --build $out"
