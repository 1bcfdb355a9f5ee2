# The same Windows build for 64-bit Windows. The product is the 32-bit program;
# this one runs the Windows tests under a 64-bit-only Wine on hosts whose kernel
# can't run 32-bit programs (scripts/test-windows.sh picks it there).
set(KTX740_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw32.cmake)
