# 64-bit ARMv8 (Debian arm64): controllers with a 64-bit core.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake ...
# scripts/cross arm64 installs what this needs and builds, tests, packages.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TG_CROSS_TRIPLET aarch64-linux-gnu)
set(TG_CROSS_QEMU qemu-aarch64-static)
set(TG_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
