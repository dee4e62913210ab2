# 32-bit ARMv7 with hard float (Debian armhf): controllers with a 32-bit core.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake ...
# scripts/cross armhf installs what this needs and builds, tests, packages.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TG_CROSS_TRIPLET arm-linux-gnueabihf)
set(TG_CROSS_QEMU qemu-arm-static)
set(TG_DEB_ARCHITECTURE armhf)

# -Wno-psabi: g++ notes on every function taking a std::initializer_list or
# similar that its argument passing changed in GCC 7.1; it matters only when
# linking with code built by g++ older than 7.1, and the target's libraries
# are built by g++ 12.
set(TG_CROSS_EXTRA_FLAGS "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
