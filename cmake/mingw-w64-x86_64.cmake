# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, for
# std::thread) and Wine to run what it builds. KOV_RAIZES_WINDOWS: the prefixes of the
# cross-built OpenSSL and utf8proc (scripts/dependencias-windows.sh prints them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_alvo x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_alvo}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_alvo}-g++-posix)
set(CMAKE_RC_COMPILER ${_alvo}-windres)
set(CMAKE_AR ${_alvo}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_alvo}-ranlib CACHE FILEPATH "")

set(KOV_RAIZES_WINDOWS "" CACHE STRING "Prefixes of the cross-built OpenSSL and utf8proc")
# try_compile reads this file again in a project of its own: it must see the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KOV_RAIZES_WINDOWS)
set(CMAKE_FIND_ROOT_PATH /usr/${_alvo} ${KOV_RAIZES_WINDOWS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the cross-built libraries, never the host's.
set(_pc "")
foreach(_r ${KOV_RAIZES_WINDOWS})
  list(APPEND _pc "${_r}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _pc "${_pc}")
if(_pc)
  set(ENV{PKG_CONFIG_LIBDIR} "${_pc}")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Test programs run under Wine.
find_program(KOV_WINE wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KOV_WINE})
