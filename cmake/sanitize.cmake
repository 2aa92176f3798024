# Sanitizer builds for the CI lane (scripts/sanitize.sh). The normal build leaves KOVA_SANITIZE empty.
# The flags reach every target, the platform libraries included, so reports cover the whole process.
set(KOVA_SANITIZE "" CACHE STRING "Sanitizer build: address (with undefined), thread, or empty for none")
set_property(CACHE KOVA_SANITIZE PROPERTY STRINGS "" address thread)

# The core's own optimisation: -O3 with loop heads on 32-byte boundaries, so the speed of the hot
# scans does not depend on where the batched build places them (one decode loop ran 25% slower by
# placement alone). Sanitizer builds optimise lightly so they build fast and report clearly: -Og
# under ASan+UBSan, whose checks make -O1 twice as slow to compile.
set(KOVA_CORE_OPTIMIZE -O3 -falign-loops=32)
if(KOVA_SANITIZE STREQUAL "address")
  set(kova_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(kova_sanitize_optimize -Og)
elseif(KOVA_SANITIZE STREQUAL "thread")
  set(kova_sanitize_flags -fsanitize=thread)
  set(kova_sanitize_optimize -O1)
elseif(NOT KOVA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KOVA_SANITIZE must be address, thread or empty, not '${KOVA_SANITIZE}'")
endif()
if(kova_sanitize_flags)
  set(KOVA_CORE_OPTIMIZE)
  add_compile_options(${kova_sanitize_flags} ${kova_sanitize_optimize} -g1 -fno-omit-frame-pointer)
  add_link_options(${kova_sanitize_flags})
endif()
