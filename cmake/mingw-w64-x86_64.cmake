# Cross build of the Windows x64 programs with Debian's mingw-w64 (posix thread model, which
# std::thread needs). The runtime is linked statically, so each .exe stands alone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NATIVE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NATIVE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NATIVE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NATIVE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${NATIVE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${NATIVE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

# Libraries built from source for Windows (zlib, libcurl, GoogleTest) and the header-only Asio live
# here; see cmake/third-party.sh.
if(NOT NATIVE_WINDOWS_THIRD_PARTY AND DEFINED ENV{NATIVE_WINDOWS_THIRD_PARTY})
  set(NATIVE_WINDOWS_THIRD_PARTY $ENV{NATIVE_WINDOWS_THIRD_PARTY})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NATIVE_WINDOWS_THIRD_PARTY)
set(CMAKE_FIND_ROOT_PATH /usr/${NATIVE_MINGW_TRIPLE})
if(NATIVE_WINDOWS_THIRD_PARTY)
  list(APPEND CMAKE_FIND_ROOT_PATH ${NATIVE_WINDOWS_THIRD_PARTY})
  set(ENV{PKG_CONFIG_LIBDIR} ${NATIVE_WINDOWS_THIRD_PARTY}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  # Header-only standalone Asio is found there too, as it is in /usr/include on Linux.
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${NATIVE_WINDOWS_THIRD_PARTY}/include)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest target; Unicode API names throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows programs and tests run under Wine on the build machine (cmake/windows-wine.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/windows-wine.sh)
