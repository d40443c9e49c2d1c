#!/bin/sh
# Builds the two packages into build-package/ (or $1): the Debian package
# and the Windows zip, both made by cpack in the Linux build, which takes the
# two Windows programs from their cross builds beside it. Debian 12, as root.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build-package}
jobs=$(nproc)

"$src/scripts/install-deps.sh" g++ cmake make file dpkg-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64

for bits in 32 64; do
    cmake -S "$src" -B "$out/win$bits" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw$bits.cmake" >/dev/null
    cmake --build "$out/win$bits" -j "$jobs" >/dev/null
done
(
    # The Linux program with the hardening flags that Debian builds its own
    # packages with.
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    CXXFLAGS="$CXXFLAGS $CPPFLAGS" cmake -S "$src" -B "$out/linux" -DCMAKE_BUILD_TYPE=Release \
        -DTREEWATCH_TESTS=OFF "-DTREEWATCH_WIN32_EXE=$out/win32/treewatch.exe" \
        "-DTREEWATCH_WIN64_EXE=$out/win64/treewatch.exe" >/dev/null
)
cmake --build "$out/linux" -j "$jobs" >/dev/null
cpack --config "$out/linux/CPackConfig.cmake" -B "$out"
