# The MinGW-w64 toolchain with the libraries that scripts/windows-libs cross-built from Debian's
# sources: pass their prefix as -DZELVO_WINDOWS_LIBS=PATH. Packages are looked up there and in
# MinGW's own root only, so nothing built for Linux can be found by mistake.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw64.cmake)

if(NOT ZELVO_WINDOWS_LIBS AND DEFINED ENV{ZELVO_WINDOWS_LIBS})
  set(ZELVO_WINDOWS_LIBS $ENV{ZELVO_WINDOWS_LIBS})
endif()
if(NOT ZELVO_WINDOWS_LIBS)
  message(FATAL_ERROR "Set ZELVO_WINDOWS_LIBS to the prefix that scripts/windows-libs printed")
endif()
# Compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELVO_WINDOWS_LIBS)

list(PREPEND CMAKE_FIND_ROOT_PATH ${ZELVO_WINDOWS_LIBS})
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every library is static, so the executables need no DLL beside them.
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_LIBS ON)
