# add_qemu_test(<name> [GUESTS <n>] TIMEOUT <seconds> LABELS <labels...>
#               COMMAND <command...>)
# Registers a test that boots QEMU guests, at most <n> at a time (default 1;
# a harness that runs several boots at once must be given the same count).
# ctest -j N counts the test as <n> processors (PROCESSORS), so the guests
# running together never outnumber N; a test with more guests than N runs
# alone. Every boot test is registered through this function. The harnesses
# fail, never skip, when QEMU or its firmware is missing.
function(add_qemu_test name)
  cmake_parse_arguments(arg "" "GUESTS;TIMEOUT" "LABELS;COMMAND" ${ARGN})
  if(NOT arg_GUESTS)
    set(arg_GUESTS 1)
  endif()
  if(NOT arg_TIMEOUT OR NOT arg_COMMAND)
    message(FATAL_ERROR "add_qemu_test(${name}): TIMEOUT and COMMAND are required")
  endif()
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES PROCESSORS ${arg_GUESTS} TIMEOUT ${arg_TIMEOUT}
    LABELS "${arg_LABELS}")
endfunction()

# Boots that one harness runs side by side (the randomization's and the
# direct boot's): their PROCESSORS and their --workers.
set(qemu_parallel_guests 4)
