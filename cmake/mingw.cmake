# Shared part of the MinGW-w64 toolchain files: set QUILLMERE_MINGW_TRIPLE
# and CMAKE_SYSTEM_PROCESSOR, then include this.
#
# Debian's cross compilers with the POSIX thread model: the win32 model of
# GCC 12 has no std::thread, std::jthread or std::mutex, which the core uses.
# Programs are linked statically (libgcc, libstdc++, winpthread), so an .exe
# runs with nothing beside it.
#
# QUILLMERE_WINDOWS_DEPS: the install prefixes of the cross-built libraries
# (scripts/build-windows-deps), searched instead of the build machine's.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QUILLMERE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMERE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMERE_MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# try_compile projects see the same libraries.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMERE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMERE_MINGW_TRIPLE} ${QUILLMERE_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${QUILLMERE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the .pc files of the cross-built libraries, never the
# build machine's.
set(_quillmere_pc_dirs)
foreach(_prefix IN LISTS QUILLMERE_WINDOWS_DEPS)
  list(APPEND _quillmere_pc_dirs "${_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _quillmere_pc_dirs "${_quillmere_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_quillmere_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under Wine (see the script for the prefix it uses).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
