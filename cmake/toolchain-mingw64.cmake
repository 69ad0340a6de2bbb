# Cross-building the Windows programs on Linux with MinGW-w64 (posix threads: the win32-threads
# variant has no std::mutex or std::thread). Libraries built for Windows live in a prefix of
# their own, NORVALE_WIN_PREFIX (scripts/build_windows.sh makes it under build-win/).
# Tests run through wine: CTest and gtest_discover_tests use the emulator below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT NORVALE_WIN_PREFIX AND DEFINED ENV{NORVALE_WIN_PREFIX})
  set(NORVALE_WIN_PREFIX $ENV{NORVALE_WIN_PREFIX})
endif()
set(NORVALE_WIN_PREFIX "${NORVALE_WIN_PREFIX}" CACHE PATH "cross-built Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVALE_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${NORVALE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The prefix first, then the MinGW-w64 packages of Debian (zlib for GLib and GStreamer).
set(ENV{PKG_CONFIG_LIBDIR} "${NORVALE_WIN_PREFIX}/lib/pkgconfig:/usr/${triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
