# 32-bit ARMv7 with hard float (Debian armhf): controllers with a 32-bit core.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake ...
# scripts/cross armhf installs what this needs and builds, tests, packages.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TG_CROSS_TRIPLET arm-linux-gnueabihf)
set(TG_CROSS_QEMU qemu-arm-static)
set(TG_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)

# g++ 12 for armhf warns -Wrestrict inside std::string (inlined copies that
# it thinks overlap) where the x86-64 and arm64 compilers see nothing: a
# known false positive of that compiler on 32-bit targets. Only this one
# warning is switched off, and only here.
# -Wno-psabi: g++ notes on every function taking a std::initializer_list or
# similar that its argument passing changed in GCC 7.1; it matters only when
# linking with code built by g++ older than 7.1, and the target's libraries
# are built by g++ 12.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict -Wno-psabi")
