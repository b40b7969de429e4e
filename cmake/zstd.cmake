# zstd, decompression side only, built from the fetched Debian source with our
# own replacement of its libc-dependency header (loader/zstd/zstd_deps.h): no
# allocation, and the memory primitives are the loader's own routines.
set(zstd_stage "${CMAKE_BINARY_DIR}/zstd-staged/lib")
file(GLOB zstd_fetched_files
  "${ZSTD_SOURCE_DIR}/lib/zstd.h" "${ZSTD_SOURCE_DIR}/lib/zstd_errors.h"
  "${ZSTD_SOURCE_DIR}/lib/common/*" "${ZSTD_SOURCE_DIR}/lib/decompress/*")
foreach(f IN LISTS zstd_fetched_files)
  file(RELATIVE_PATH rel "${ZSTD_SOURCE_DIR}/lib" "${f}")
  if(rel STREQUAL "common/zstd_deps.h")
    continue()
  endif()
  configure_file("${f}" "${zstd_stage}/${rel}" COPYONLY)
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/loader/zstd/zstd_deps.h"
  "${zstd_stage}/common/zstd_deps.h" COPYONLY)

set(zstd_sources
  ${zstd_stage}/common/debug.c
  ${zstd_stage}/common/entropy_common.c
  ${zstd_stage}/common/error_private.c
  ${zstd_stage}/common/fse_decompress.c
  ${zstd_stage}/common/xxhash.c
  ${zstd_stage}/common/zstd_common.c
  ${zstd_stage}/decompress/huf_decompress.c
  ${zstd_stage}/decompress/zstd_ddict.c
  ${zstd_stage}/decompress/zstd_decompress.c
  ${zstd_stage}/decompress/zstd_decompress_block.c)
set(zstd_asm_sources ${zstd_stage}/decompress/huf_decompress_amd64.S)
set(zstd_definitions ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DEBUGLEVEL=0)

if(NOT BOOT_HOST_ONLY)
  add_library(zstd_image_objects OBJECT ${zstd_sources} ${zstd_asm_sources})
  target_compile_definitions(zstd_image_objects PRIVATE ${zstd_definitions} _LIBC_LIMITS_H_)
  target_compile_options(zstd_image_objects PRIVATE
    ${image_common_flags} -nostdinc -isystem ${gcc_include_dir})
  target_include_directories(zstd_image_objects PRIVATE ${zstd_stage}/common)
endif()

# Host builds of the same library (for host tests of the unpacking code),
# under the sanitizers as our own host code is, a finding stopping the run.
# Only the pointer-overflow check is left out: over a corrupt frame zstd
# forms match addresses outside any object (from a null history, or with an
# offset that wraps) for prefetching alone and never reads through them.
add_library(zstd_host_objects OBJECT ${zstd_sources} ${zstd_asm_sources})
target_compile_definitions(zstd_host_objects PRIVATE ${zstd_definitions})
target_compile_options(zstd_host_objects PRIVATE -O1 -g -fsanitize=address,undefined
  -fno-sanitize-recover=all -fno-sanitize=pointer-overflow)
target_include_directories(zstd_host_objects PRIVATE ${zstd_stage}/common)

set(ZSTD_INCLUDE_DIR "${zstd_stage}" CACHE INTERNAL "")
