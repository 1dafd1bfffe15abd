# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model, so
# std::thread and std::mutex work as on every other platform).
#
# The libraries come from a sysroot prefix (scripts/windows/sysroot builds one):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#         -DVELMOR_WINDOWS_SYSROOT=<prefix> ...
# or the VELMOR_WINDOWS_SYSROOT environment variable. Programs built here run under
# Wine through CMAKE_CROSSCOMPILING_EMULATOR, so test discovery and ctest work as on
# Linux when Wine is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VELMOR_WINDOWS_SYSROOT AND DEFINED ENV{VELMOR_WINDOWS_SYSROOT})
    set(VELMOR_WINDOWS_SYSROOT "$ENV{VELMOR_WINDOWS_SYSROOT}")
endif()
# Try-compile projects get the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMOR_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(VELMOR_WINDOWS_SYSROOT)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${VELMOR_WINDOWS_SYSROOT}")
    list(APPEND CMAKE_PREFIX_PATH "${VELMOR_WINDOWS_SYSROOT}")
    # pkg-config must see the sysroot's .pc files only, never the build machine's.
    set(ENV{PKG_CONFIG_LIBDIR} "${VELMOR_WINDOWS_SYSROOT}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VELMOR_WINE_RUN NAMES wine-run PATHS "${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(VELMOR_WINE_RUN)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VELMOR_WINE_RUN}")
endif()
