# Cross-building the Windows program with Debian's mingw-w64 (posix threads,
# for std::thread). The dependency prefix made by scripts/build-windows.sh is
# passed as DE_WIN_PREFIX; only it and the mingw sysroot are searched, so no
# Linux library or header can slip into the Windows build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(DE_WIN_PREFIX "" CACHE PATH "where the Windows builds of the dependencies are installed")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${DE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and test discovery) run the test programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
