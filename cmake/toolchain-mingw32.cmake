# Cross-builds the 32-bit Windows console program (i686) with Debian's MinGW-w64.
# The win32 thread model needs no threads DLL; the program uses no C++ threads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TREEWATCH_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
