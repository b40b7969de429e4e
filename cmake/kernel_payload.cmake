# add_kernel_payload(<name> KERNEL <elf file> [DEPENDS <targets or files>...])
# Runs the payload tool on a kernel ELF. Makes, in the current binary
# directory, <name>.payload (the compressed payload), <name>.env (link
# constants, decompression margin and layout, key=value) and <name>.S
# (assembly placing the payload in the image's .payload section and defining
# the kernel_link_constants record), and a target <name>_payload that builds
# them. A kernel the loader could not place fails the build with the tool's
# message.
function(add_kernel_payload name)
  cmake_parse_arguments(arg "" "KERNEL" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${out}.payload ${out}.env ${out}.S
    COMMAND $<TARGET_FILE:mkpayload> --asm ${out}.S ${arg_KERNEL} ${out}.payload ${out}.env
    DEPENDS mkpayload ${arg_KERNEL} ${arg_DEPENDS}
    COMMENT "Packing ${name} into a kernel payload"
    VERBATIM)
  add_custom_target(${name}_payload DEPENDS ${out}.payload ${out}.env ${out}.S)
endfunction()
