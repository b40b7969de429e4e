# The same sources built for host tests, under ASan and UBSan. BOOT_HOST_BUILD
# selects the seams: the processor fake, the physical-memory window and the
# C library's own memcpy.
add_library(host_code INTERFACE)
target_compile_options(host_code INTERFACE
  -std=c++20 -g -O1 -fno-omit-frame-pointer
  -fsanitize=address,undefined -fno-sanitize-recover=all
  ${boot_warning_flags})
target_compile_definitions(host_code INTERFACE BOOT_HOST_BUILD=1)
target_link_options(host_code INTERFACE -fsanitize=address,undefined)
target_include_directories(host_code INTERFACE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
