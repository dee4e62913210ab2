# Hardening of the optimised builds (Release, RelWithDebInfo: the packages
# and the plain test suite): stack canaries, fortified libc calls, a
# position-independent executable, and the relocation tables made read-only
# before main runs (full RELRO: -z relro with -z now).
# scripts/check-hardening BINARY shows that a built binary has all four.
#
# Not under the sanitizers: they bring their own checks of the same faults,
# and _FORTIFY_SOURCE hides the calls that ASan intercepts. Not in Debug:
# _FORTIFY_SOURCE needs optimisation to do anything.
if(TG_SANITIZE OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  return()
endif()

include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE tg_pie_message LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "the linker cannot build position-independent executables: ${tg_pie_message}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON) # -fPIE for objects, -pie for executables

add_compile_options(-fstack-protector-strong)
add_compile_definitions(_FORTIFY_SOURCE=2)
add_link_options(LINKER:-z,relro,-z,now)
