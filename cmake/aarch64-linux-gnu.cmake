# Linux on aarch64 with Debian's cross compilers (gcc-aarch64-linux-gnu,
# g++-aarch64-linux-gnu); the tests run under qemu-user with the cross libc
# that those packages install as the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VORLAP_CROSS_TRIPLE aarch64-linux-gnu)
set(VORLAP_CROSS_SYSROOT /usr/${VORLAP_CROSS_TRIPLE} CACHE PATH "The target's libc, as Debian's cross packages install it")
set(CMAKE_C_COMPILER ${VORLAP_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORLAP_CROSS_TRIPLE}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${VORLAP_CROSS_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${VORLAP_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host JDK's jni.h and jvmti.h serve every target: only jni_md.h is
# per platform, and Linux's is the same on aarch64.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
