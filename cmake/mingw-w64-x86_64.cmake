# Cross build for 64-bit Windows with Debian's mingw-w64 (package g++-mingw-w64-x86-64-posix).
# The posix flavour of the compiler is the one with std::thread. Programs are linked statically,
# so that an .exe runs on Windows and under Wine without the compiler's DLLs beside it.
# Test programs run under Wine through tests/wine/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KIVO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVO_MINGW_TRIPLET}-windres)

# Libraries and packages only from the mingw tree and from prefixes given on the command line
# (CMAKE_FIND_ROOT_PATH, e.g. GoogleTest built for Windows); programs from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KIVO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/wine-run)
