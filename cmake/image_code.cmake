# Compile options of code that runs in the boot environment: freestanding,
# no SSE (the boot road leaves it off), no red zone (exception handlers run
# on the interrupted stack), position-independent without run-time relocations.
set(gcc_include_dir "")
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE gcc_include_dir OUTPUT_STRIP_TRAILING_WHITESPACE)

# Every function and object in its own section, so that the image link
# (--gc-sections) drops what nothing reaches.
set(image_common_flags
  -ffreestanding -nostdlib -mno-red-zone -mgeneral-regs-only -fPIE
  -ffunction-sections -fdata-sections
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fvisibility=hidden -O2 -g)

add_library(image_code INTERFACE)
target_compile_options(image_code INTERFACE
  ${image_common_flags}
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
  ${boot_warning_flags})
target_include_directories(image_code INTERFACE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})

# Link options of the protected-mode image: a position-independent executable
# with no dynamic linker; the linker script asserts that nothing needs a
# run-time relocation or a GOT.
set(image_link_flags -nostdlib -pie -Wl,--no-dynamic-linker -Wl,-z,noexecstack
  -Wl,--build-id=none -Wl,-z,norelro -Wl,--no-warn-rwx-segments)
