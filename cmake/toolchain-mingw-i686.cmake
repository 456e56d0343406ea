# Cross-compiling for 32-bit Windows with Debian's MinGW-w64:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake ...
# (scripts/build-windows --arch i686 does this with the cross-built libraries.)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUILLMERE_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
