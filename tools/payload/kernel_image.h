// The decompressed half of the payload tool: checks a kernel ELF against what
// the loader can place and builds the kernel_elf_image (the ELF without its
// sections, followed by the relocation list) with its link constants.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "payload_format.h"

// printf into a std::string (at most 511 characters), for the tools' messages.
std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The decompressed data and what the image build needs to know about it.
struct kernel_image_build {
  std::vector<u8> image;  // kernel_elf_image: ELF without sections, then the list
  link_constants constants{};  // payload_bytes_copy is filled by compression
  u64 relocation_list_offset = 0;
  u64 entry_offset = 0;
  u32 relocations_64 = 0;
  u32 relocations_32 = 0;
};

// Checks that the loader can place the kernel and builds the decompressed
// data. Returns "" on success, else a message naming the file (name), the
// segment or relocation, and the value at fault.
std::string build_kernel_image(const std::string& name, std::span<const u8> elf,
                               kernel_image_build* out);
