# Shared part of the ARM cross toolchains (armhf.cmake, arm64.cmake set
# TG_CROSS_TRIPLET, TG_CROSS_QEMU and optionally TG_CROSS_EXTRA_FLAGS, then
# include this file).
#
# Debian multiarch keeps the target's libraries beside the native ones
# (/usr/lib/<triplet>, headers in /usr/include and /usr/include/<triplet>),
# so the root to search is "/" and CMAKE_LIBRARY_ARCHITECTURE picks the
# target's directory. Programs (pkg-config, dbus-daemon, openssl) stay native.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TG_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TG_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TG_CROSS_TRIPLET})

# g++ 12 warns -Wrestrict inside std::string (memcpy in an inlined assign
# that it thinks overlaps): a known false positive of that compiler (GCC bug
# 105329). The armhf compiler shows it where x86-64 does not, and at -O3 (the
# Release build that scripts/cross tests and packages) every target shows it
# in tests/common/json_test.cpp. Only this one warning is switched off, and
# only for the cross builds.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict ${TG_CROSS_EXTRA_FLAGS}")

set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files only, never the native ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TG_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest, gtest_discover_tests and the tests that start our own programs run
# them through qemu-user: these machines have no binfmt registration. No -L:
# qemu must take the dynamic loader from the multiarch libc in /usr/lib, not
# the cross toolchain's own older copy (threads crash with that one).
# A build without tests (packaging/build-deb) needs no emulator.
find_program(TG_CROSS_QEMU_PATH ${TG_CROSS_QEMU})
if(TG_CROSS_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TG_CROSS_QEMU_PATH})
endif()
