// The kernel payload the protected-mode image carries, shared by the loader
// (which unpacks it) and the payload tool (which makes it).
//
// compressed_payload: one zstd frame (standard frame format, with a content
// checksum), followed by a u32 little-endian copy of the decompressed length.
// The loader finds the frame's end through the decompressor and never reads
// the trailing word; it is there for tools and boot loaders.
//
// kernel_elf_image (the decompressed data): the kernel's ELF64 executable
// (header, program headers and the file bytes they describe; no sections)
// followed directly by the relocation_list, whose last word is the last word
// of the decompressed data.
//
// relocation_list, u32 words from low to high addresses: a 0 word, the 64-bit
// entries, a 0 word, the 32-bit entries. An entry is the low 32 bits of the
// virtual address of a field to patch; sign-extended it gives the address in
// the kernel's mapping area. The list lies above the end of every placed
// segment, so moving the segments never overwrites it.
#pragma once

#include "types.h"

// The kernel is linked at physical 16 MiB and at virtual 0xffffffff81000000,
// 16 MiB into its mapping area, the top 2 GiB of the address space.
inline constexpr u64 kernel_link_physical = 0x1000000;
inline constexpr u64 kernel_mapping_area = 0xffffffff80000000;
inline constexpr u64 kernel_link_virtual = kernel_mapping_area + kernel_link_physical;
inline constexpr u64 kernel_segment_alignment = 0x200000;
// The kernel's virtual placement stays inside the first 1 GiB of its
// mapping area, so its extent can never be larger.
inline constexpr u64 kernel_virtual_span = 0x40000000;
// output + this + a sign-extended list entry = the field's address in the
// region (mod 2^64): output + (entry's virtual address - kernel_link_virtual).
inline constexpr u64 relocation_entry_bias = 0 - kernel_link_virtual;
static_assert(relocation_entry_bias == 0x7f000000);

inline constexpr u32 payload_length_word_bytes = 4;

// Build-time values of the protected-mode image; the loader core and the EFI
// stub read these, not the boot header. The image build generates the record
// (the payload tool writes it as assembly, see tools/payload).
struct link_constants {
  u32 payload_bytes_copy;    // compressed payload length, length word included
  u32 decompressed_bytes;    // output capacity; the relocation list ends here
  u64 kernel_memory_extent;  // bytes the running kernel occupies, zero data included
  u64 main_code_length;      // first executable range: [region, + length)
  u64 entry_code_offset;     // second executable range, holding the entry
  u64 entry_code_length;
  u64 relocation_limit;      // kernel start to its zero data: the highest offset patched
};
static_assert(sizeof(link_constants) == 48);
CHECK_FIELD(link_constants, payload_bytes_copy, 0x00, 4);
CHECK_FIELD(link_constants, decompressed_bytes, 0x04, 4);
CHECK_FIELD(link_constants, kernel_memory_extent, 0x08, 8);
CHECK_FIELD(link_constants, main_code_length, 0x10, 8);
CHECK_FIELD(link_constants, entry_code_offset, 0x18, 8);
CHECK_FIELD(link_constants, entry_code_length, 0x20, 8);
CHECK_FIELD(link_constants, relocation_limit, 0x28, 8);

// The region a caller reserves for the kernel: room for the decompressed
// data and for the running kernel, in whole 2 MiB units.
constexpr u64 kernel_region_bytes(const link_constants& c) {
  u64 larger = c.decompressed_bytes > c.kernel_memory_extent ? c.decompressed_bytes
                                                             : c.kernel_memory_extent;
  return align_up(larger, kernel_segment_alignment);
}

// In-place decompression: the image copies itself to the top of the buffer it
// reserves, [output, output + reserve_bytes), and the kernel is decompressed
// from output upward over that copy's payload. The image tool derives
// reserve_bytes (tools/image_reserve.py) from the frame's decompression margin
// (ZSTD_decompressionMargin), this region and the image's link.
