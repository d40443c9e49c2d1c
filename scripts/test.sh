#!/bin/sh
# Builds treewatch and runs every test: the sanitizer builds first, then the
# plain build, whose CTest summary ends the output. Debian 12, as root.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
out=${TREEWATCH_TEST_BUILD:-$src/build-test}
jobs=$(nproc)

"$src/scripts/install-deps.sh" g++ cmake make libgtest-dev libgmock-dev python3 file clang libclang-rt-14-dev

configure_and_test() {
    dir=$1
    shift
    cmake -S "$src" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

status=0
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_test "$out/asan" -DTREEWATCH_SANITIZE=address || status=1
echo "== ThreadSanitizer"
configure_and_test "$out/tsan" -DTREEWATCH_SANITIZE=thread || status=1
echo "== libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
configure_and_test "$out/fuzz" -DCMAKE_CXX_COMPILER=clang++ -DTREEWATCH_SANITIZE=fuzzer -DTREEWATCH_TESTS=OFF || status=1
echo "== plain build"
configure_and_test "$out/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
exit $status
