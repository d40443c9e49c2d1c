#!/bin/sh
# Builds two commits of treewatch (Release) and measures both in one run of
# run.py, each with both change sources: as root (fanotify) and without
# CAP_SYS_ADMIN (inotify), beside inotifywait and the floors of both kernel
# interfaces. Everything runs on one core (--cpu 0), so that no wake-up
# crosses cores and the latency is the work on each build's path.
#
#   sh bench/before_after.sh BEFORE AFTER [run.py options]
#
# BEFORE and AFTER are commits of this repository. The bench's helpers are
# built from this checkout; the builds go under $TREEWATCH_COMPARE_DIR
# (default /tmp/treewatch-compare). Options given after the commits come
# after the defaults below, so they replace them.
set -e
if [ $# -lt 2 ]; then
    echo "usage: sh bench/before_after.sh BEFORE AFTER [run.py options]" >&2
    exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
work=${TREEWATCH_COMPARE_DIR:-/tmp/treewatch-compare}
before=$(git -C "$src" rev-parse --short "$1")
after=$(git -C "$src" rev-parse --short "$2")
shift 2

build() {
    if [ ! -x "$work/$1/build/treewatch" ]; then
        rm -rf "$work/$1"
        mkdir -p "$work/$1/src"
        git -C "$src" archive "$1" | tar -x -C "$work/$1/src"
        cmake -S "$work/$1/src" -B "$work/$1/build" -DCMAKE_BUILD_TYPE=Release -DTREEWATCH_TESTS=OFF >/dev/null
        cmake --build "$work/$1/build" -j "$(nproc)" >/dev/null
    fi
}
build "$before"
build "$after"
helpers=$work/helpers
mkdir -p "$helpers/bench"
for helper in floor floor_fanotify make_files; do
    cc -O2 -Wall -Wextra -Werror -o "$helpers/bench/$helper" "$src/bench/$helper.c"
done
echo "before: $before, after: $after" >&2

drop="setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin --"
exec python3 "$src/bench/run.py" --build "$helpers" --cpu 0 --rounds 3 --changes 300 \
    --only latency,startup,burst,race,cpu --sizes 10000,100000 --bursts 10000,100000 \
    --watcher "before-fanotify=$work/$before/build/treewatch {dir}" \
    --watcher "after-fanotify=$work/$after/build/treewatch {dir}" \
    --watcher "before-inotify=$drop $work/$before/build/treewatch {dir}" \
    --watcher "after-inotify=$drop $work/$after/build/treewatch {dir}" \
    --watcher "inotifywait=inotifywait -m -r {dir}" \
    "$@"
