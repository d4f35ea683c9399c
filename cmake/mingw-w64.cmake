# CMake toolchain for building Windows x64 programs on Debian with MinGW-w64 (GCC, posix threads).
# Used twice: by scripts/windows-toolkit to build Qt for Windows (a copy is kept in the toolkit,
# because Qt's installed qt.toolchain.cmake refers to it), and by the hub's own Windows build:
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_PREFIX_PATH=<toolkit prefix>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KZM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KZM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KZM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KZM_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KZM_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KZM_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
