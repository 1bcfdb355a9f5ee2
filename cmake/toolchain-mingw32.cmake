# Cross build for 32-bit Windows with mingw-w64 (the posix-threads compiler),
# linked statically so that the programs need no mingw DLLs. CTest runs the
# Windows programs through Wine.
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
if(NOT KTX740_MINGW_TRIPLET)
  set(KTX740_MINGW_TRIPLET i686-w64-mingw32)
endif()

set(CMAKE_SYSTEM_NAME Windows)
if(KTX740_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()

set(CMAKE_C_COMPILER ${KTX740_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KTX740_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KTX740_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KTX740_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The Wine loader of the build's word size: /usr/bin/wine runs the 32-bit one.
if(NOT KTX740_WINE)
  if(KTX740_MINGW_TRIPLET MATCHES "^x86_64")
    find_program(KTX740_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  else()
    find_program(KTX740_WINE NAMES wine)
  endif()
endif()
if(KTX740_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KTX740_WINE})
endif()
