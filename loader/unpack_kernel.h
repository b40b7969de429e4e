// Decompression of the kernel payload into its region, placement of the
// kernel's loadable segments and relocation to its virtual load address.
#pragma once

#include "loader/heap.h"
#include "payload_format.h"
#include "types.h"

// Receives the message of a decompression failure. The loader core passes
// halt_with_error (never returns); the EFI stub reports and returns.
using zstd_error_callback = void (*)(const char* message);

// Decompresses the carried payload into [output, output + decompressed_bytes),
// moves every loadable segment to output + p_paddr - 16 MiB and, when virt
// (the kernel's offset in its mapping area) is not 16 MiB, applies the
// relocation list. output is 2 MiB-aligned, identity-mapped and at least the
// region size long. Returns the entry's offset from output, or -1 when
// decompression, the ELF image, an allocation or a relocation failed and
// error_callback (given the message) returned.
s64 decompress_place_relocate_kernel(u64 output, u64 virt, zstd_error_callback error_callback);

// Maps a zstd error result to its message, passes it to error_callback and
// returns -1.
int report_zstd_error(u64 result, zstd_error_callback error_callback);

// Size of the decompression context (zstd_dctx) for the zstd configuration
// the image builds: ZSTD_estimateDCtxSize() of that library (a host test
// checks it). The context must fit in the loader heap.
inline constexpr u32 zstd_workspace_bytes = 95968;
static_assert(zstd_workspace_bytes < loader_heap_bytes,
              "the decompression context must fit in the loader heap");

// The payload the image carries and its link constants: the payload section
// and the link_constants record the image build generates
// (loader/carried_payload.image.cpp); host tests link a fake that returns
// what the test chose (tests/fakes/fake_carried_payload.h).
const link_constants& carried_link_constants();
const u8* carried_payload();
