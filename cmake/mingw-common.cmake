# Shared by both MinGW-w64 toolchain files; TREEWATCH_MINGW_TRIPLE names the target.
set(CMAKE_C_COMPILER ${TREEWATCH_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TREEWATCH_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${TREEWATCH_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TREEWATCH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The C++ runtime is linked in, so the exe needs only the DLLs every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A Release exe leaves out the debug sections that the MinGW-w64 runtime
# brings along, which make up five sixths of its size.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
