#!/bin/sh
# Builds treewatch and runs every test: the sanitizer builds first, then the
# Windows programs, then the plain build, which also tests both under Wine,
# makes and checks the Debian package and the Windows zip, and whose CTest
# summary ends the output. Debian 12, as root.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
out=${TREEWATCH_TEST_BUILD:-$src/build-test}
jobs=$(nproc)
# Most tests spend their time waiting for the watcher's output, not
# computing: twice as many tests as processors keep the processors busy.
# The few that need the machine to themselves say so (RUN_SERIAL).
tests=$((jobs * 2))

# What the sanitizer builds need comes first; the Windows and packaging tools
# (the slowest to fetch: Wine brings a second architecture) install meanwhile.
"$src/scripts/install-deps.sh" g++ cmake make libgtest-dev libgmock-dev python3 file clang libclang-rt-14-dev
mkdir -p "$out"
"$src/scripts/install-deps.sh" g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 wine32:i386 dpkg-dev lintian \
    bash-completion >"$out/install-windows-tools.log" 2>&1 &
windows_tools=$!

started=$(date +%s)
# Each stage's end says how long the command has run: the figures the README
# gives for each stage come from here.
elapsed() {
    echo "== $1 done at $(($(date +%s) - started)) s"
}

configure_and_test() {
    dir=$1
    labels=$2
    shift 2
    cmake -S "$src" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    ctest --test-dir "$dir" --output-on-failure -j "${stage_tests:-$tests}" $labels
    status_of_stage=$?
    elapsed "$(basename "$dir")"
    return $status_of_stage
}

status=0
# The stress scenarios check timing and thread hand-offs: they run under
# ThreadSanitizer and in the plain build, where timing is the user's; every
# other group runs under all three.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer (every group but the stress scenarios)"
configure_and_test "$out/asan" "-LE stress" -DTREEWATCH_SANITIZE=address || status=1
echo "== ThreadSanitizer"
# The replay properties look for thread hand-offs here, not for rare
# sequences of changes: a third of their bursts, all of them in the plain
# build.
# A watcher of the whole file system sees the changes of every other test
# too, and under ThreadSanitizer it reads them several times slower: one test
# per processor, so that none waits on the others' changes.
export REPLAY_BURSTS=100
stage_tests=$jobs
configure_and_test "$out/tsan" "" -DTREEWATCH_SANITIZE=thread || status=1
unset REPLAY_BURSTS stage_tests
echo "== libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
configure_and_test "$out/fuzz" "" -DCMAKE_CXX_COMPILER=clang++ -DTREEWATCH_SANITIZE=fuzzer -DTREEWATCH_TESTS=OFF || status=1
if ! wait $windows_tools; then
    cat "$out/install-windows-tools.log" >&2
    exit 1
fi
echo "== Windows programs (MinGW-w64 cross builds, 32 and 64 bits)"
build_windows() {
    cmake -S "$src" -B "$out/$1" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw$2.cmake" >/dev/null &&
        cmake --build "$out/$1" -j "$jobs" >/dev/null
}
win32= win64=
build_windows win32 32 && win32=$out/win32/treewatch.exe || status=1
build_windows win64 64 && win64=$out/win64/treewatch.exe || status=1
elapsed "Windows builds"
echo "== plain build, the Windows programs (their format, each end to end under Wine) and the packages"
configure_and_test "$out/plain" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DTREEWATCH_WIN32_EXE=$win32" "-DTREEWATCH_WIN64_EXE=$win64" || status=1
exit $status
