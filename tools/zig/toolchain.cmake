# The wheel's toolchain: zig's clang, linking against glibc 2.28 (manylinux_2_28) and
# libc++; the C and C++ units compile the same sources.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/c++)
set(CMAKE_ASM_COMPILER ${CMAKE_CURRENT_LIST_DIR}/cc)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/ar)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/ranlib)
set(KESTRUM_GLIBC_FLOOR 2.28)
# The static libraries and headers the module links in are this machine's (Debian's
# development packages, multiarch paths).
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
