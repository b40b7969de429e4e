// The payload tool: compresses the kernel_elf_image as one zstd frame with a
// content checksum, appends the decompressed length, and writes what the
// image build needs (link constants, decompression margin).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tools/payload/kernel_image.h"

struct kernel_payload_build {
  kernel_image_build kernel;
  std::vector<u8> payload;  // the frame, then the u32 decompressed length
  u64 frame_bytes = 0;
  u64 decompression_margin = 0;  // ZSTD_decompressionMargin() of the frame
  int compression_level = 0;
};

// The strongest compression level whose window stays within the decoder's
// default window limit for an input of this size.
int strongest_payload_level(u64 input_bytes);

// build_kernel_image, then compression at level (0 = strongest_payload_level).
std::string build_kernel_payload(const std::string& name, std::span<const u8> elf, int level,
                                 kernel_payload_build* out);

// key=value lines (values in hex, counts in decimal) for the image build.
std::string format_payload_constants(const std::string& name, const kernel_payload_build& b);

// Assembly source that places the payload file in the image's .payload
// section and defines the kernel_link_constants record in read-only data.
std::string format_payload_assembly(const std::string& name, const kernel_payload_build& b,
                                    const std::string& payload_path);
