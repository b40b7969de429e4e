// The unpacking of fuzzed payloads into a bounded kernel region (4 MiB,
// allocated to exactly that size, so a write outside it is an ASan
// finding). Input: the recorded decompressed length and relocation limit, a
// virtual-offset step, then the payload bytes (frame and length word).
// Inside a frame that decodes whole with its checksum the unpacking trusts
// the ELF and the relocation list, which the payload tool checked: such a
// frame is run only when its contents are what the tool would write (the
// program headers and every segment inside the data and the region, the
// list intact behind the segments). Property: every other payload ends in
// the error routine (-1) or a halt, and nothing is written outside the region.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

#include "checked_arithmetic.h"
#include "fakes/fake_carried_payload.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_memory.h"
#include "elf64.h"
#include "loader/heap.h"
#include "loader/unpack_kernel.h"
#include "physical_memory.h"

namespace {

constexpr u64 region_bytes = 0x400000;
constexpr u64 MiB = 0x100000;

int errors_reported = 0;
void count_error(const char*) { ++errors_reported; }

template <typename T>
T read(const std::vector<u8>& d, u64 at) {
  T value;
  std::memcpy(&value, d.data() + at, sizeof(T));
  return value;
}

// Whether decoded data of a whole frame is what the payload tool writes, as
// far as the unpacking relies on it.
bool trusted_contents(const std::vector<u8>& d, u64 limit) {
  const u64 n = d.size();
  // The tool writes at least the header, and the unpacking reads a whole one
  // whatever the length: from a shorter frame it would read what the region
  // held before.
  if (n < sizeof(elf64_header)) return false;
  const auto header = read<elf64_header>(d, 0);
  if (read<u32>(d, 0) != elf_magic) return true;
  u64 end = 0;
  if (!checked_table_end(header.e_phoff, header.e_phnum, sizeof(elf64_program_header), &end) || end > n) return false;
  // The list, from the end down: the 32-bit fields, a 0, the 64-bit fields, a 0.
  u64 list_start = n / 4 * 4;
  for (int zeros = 0; zeros < 2;) {
    if (list_start < 4) return false;
    list_start -= 4;
    if (read<u32>(d, list_start) == 0) ++zeros;
  }
  if (n % 4 != 0 || limit + 8 > region_bytes) return false;
  for (u32 i = 0; i < header.e_phnum; ++i) {
    const auto ph = read<elf64_program_header>(d, header.e_phoff + u64{i} * sizeof(elf64_program_header));
    if (ph.p_type != pt_load) continue;
    if (ph.p_align & (kernel_segment_alignment - 1)) return true;  // halts here
    const u64 dest = ph.p_paddr - kernel_link_physical;
    if (!range_inside(ph.p_offset, ph.p_filesz, 0, n) || !range_inside(dest, ph.p_filesz, 0, list_start)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u32 capacity = in.take<u32>() % (region_bytes + 1);
  const u32 limit = in.take<u32>() % region_bytes;
  const u8 step = in.take<u8>();
  const std::vector<u8> payload = in.rest();

  // Decode as the unpacking does, to know whether the frame is whole.
  static std::vector<u8> decoded;
  decoded.resize(capacity);
  const size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
  bool whole = false;
  if (!ZSTD_isError(frame)) {
    // The library as the image builds it has no allocator: a static context.
    alignas(8) static u8 workspace[zstd_workspace_bytes];
    ZSTD_DCtx* context = ZSTD_initStaticDCtx(workspace, sizeof(workspace));
    const size_t produced = ZSTD_decompressDCtx(context, decoded.data(), decoded.size(), payload.data(), frame);
    whole = !ZSTD_isError(produced) && produced == capacity;
  }
  if (whole && !trusted_contents(decoded, limit)) return 0;

  fuzz_memory_reset();
  reset_fake_cpu();
  static std::unique_ptr<u8, decltype(&std::free)> region(static_cast<u8*>(std::aligned_alloc(2 * MiB, region_bytes)),
                                                          std::free);
  fuzz_memory_register(region.get(), region_bytes);
  // The heap the unpacking takes its workspace from is host memory too; left
  // unregistered it would be read through the 64 KiB stand-in page run, which
  // the workspace overruns whenever its address lies high in the period.
  fuzz_memory_register(loader_heap_region, loader_heap_bytes);
  const u64 payload_address = fuzz_memory_place(payload.data(), payload.size());
  link_constants constants{};
  constants.payload_bytes_copy = static_cast<u32>(payload.size());
  constants.decompressed_bytes = capacity;
  constants.relocation_limit = limit;
  fake_kernel_payload = {fuzz_memory_pointer(payload_address), constants};
  const u64 virt = step & 1 ? kernel_link_physical : kernel_link_physical + static_cast<u64>(step % 64) * 2 * MiB;

  errors_reported = 0;
  s64 result = 0;
  bool halted = false;
  try {
    result = decompress_place_relocate_kernel(pointer_to_phys(region.get()), virt, count_error);
  } catch (const cpu_halted&) {
    halted = true;
  }
  if (!whole) FUZZ_ASSERT(halted || (result == -1 && errors_reported == 1));
  if (result == -1) FUZZ_ASSERT(errors_reported == 1);
  fake_kernel_payload = {};
  return 0;
}
