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

# -fPIE for every object, libraries included: they are all static and end up
# only in executables. CMAKE_POSITION_INDEPENDENT_CODE would build the static
# libraries with -fPIC instead, whose calls between global functions may not
# be inlined or bound locally; that cost about 15% of the endpoint's request
# rate and of the event throughput (bench/run).
add_compile_options(-fPIE)
add_link_options(-pie)

add_compile_options(-fstack-protector-strong)
add_compile_definitions(_FORTIFY_SOURCE=2)
add_link_options(LINKER:-z,relro,-z,now)
