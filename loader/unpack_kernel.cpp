#include "loader/unpack_kernel.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "loader/loader_state.h"
#include "zstd.h"
#include "zstd_errors.h"

#include "loader/console.h"
#include "elf64.h"
#include "loader/lib/memory.h"
#include "physical_memory.h"

namespace {

// Kernel fields and list entries may lie at any byte address. A copy of a
// fixed size compiles to one move with GCC and clang alike (clang keeps the
// natural alignment of a `using` alias carrying aligned(1)).
template <class T>
T load_unaligned(const void* p) {
  T value;
  __builtin_memcpy(&value, p, sizeof value);
  return value;
}
template <class T>
void store_unaligned(void* p, T value) {
  __builtin_memcpy(p, &value, sizeof value);
}

// A library result is an error when it is one of the 119 largest values of
// its type; the error code is the negated result.
constexpr bool zstd_failed(size_t result) { return result > static_cast<size_t>(-1) - 119; }

void release_block() { loader_heap_release(nullptr); }

// Patches the fields named by one half of the relocation list (u64 fields
// when wide, else u32 fields), walking down from *entry to the next 0 word;
// leaves *entry on that 0 word. A field outside the kernel is reported to
// error_callback and ends the walk: false.
bool apply_relocations(const u8*& entry, bool wide, u64 output, u64 limit, u64 delta,
                       const char* message, zstd_error_callback error_callback) {
  const u64 map = output + relocation_entry_bias;
  for (u32 value; (value = load_unaligned<u32>(entry)) != 0; entry -= sizeof(u32)) {
    u64 target = map + static_cast<u64>(static_cast<s64>(static_cast<s32>(value)));
    if (target < output || target > output + limit) {
      error_callback(message);
      return false;
    }
    void* field = phys_to_pointer<void>(target);
    if (wide)
      store_unaligned<u64>(field, load_unaligned<u64>(field) + delta);
    else
      store_unaligned<u32>(field, load_unaligned<u32>(field) + static_cast<u32>(delta));
  }
  return true;
}

}  // namespace

int report_zstd_error(u64 result, zstd_error_callback error_callback) {
  const char* message;
  switch (static_cast<u32>(0 - result)) {
    case ZSTD_error_memory_allocation:
      message = "ZSTD decompressor ran out of memory";
      break;
    case ZSTD_error_prefix_unknown:
      message = "Input is not in the ZSTD format (wrong magic bytes)";
      break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
      message = "ZSTD-compressed data is corrupt";
      break;
    default:
      message = "ZSTD-compressed data is probably corrupt";
      break;
  }
  error_callback(message);
  return -1;
}

s64 decompress_place_relocate_kernel(u64 output, u64 virt, zstd_error_callback error_callback) {
  const link_constants& constants = carried_link_constants();

  if (loader_data.boot_heap.heap_base == 0) loader_heap_init();

  const u64 capacity = constants.decompressed_bytes;
  u8* out = phys_to_pointer(output);

  void* zstd_workspace = loader_heap_alloc(zstd_workspace_bytes);
  if (!zstd_workspace) {
    error_callback("Out of memory while allocating zstd_dctx");
    return -1;
  }
  ZSTD_DCtx* zstd_dctx = ZSTD_initStaticDCtx(zstd_workspace, zstd_workspace_bytes);
  if (!zstd_dctx) {
    error_callback("Out of memory while allocating zstd_dctx");
    release_block();
    return -1;
  }
  const u8* payload = carried_payload();
  size_t frame_bytes = ZSTD_findFrameCompressedSize(payload, constants.payload_bytes_copy);
  if (zstd_failed(frame_bytes)) {
    report_zstd_error(frame_bytes, error_callback);
    release_block();
    return -1;
  }
  size_t produced = ZSTD_decompressDCtx(zstd_dctx, out, capacity, payload, frame_bytes);
  if (zstd_failed(produced)) {
    report_zstd_error(produced, error_callback);
    release_block();
    return -1;
  }
  release_block();
  // A frame shorter than the recorded length would leave the relocation list
  // to be read from bytes the decoder never wrote.
  if (produced != capacity) {
    error_callback("ZSTD-compressed data is corrupt");
    return -1;
  }

  // Header and program headers are copied aside before any segment moves:
  // the first segment is moved over them.
  elf64_header header;
  copy_bytes(&header, out, sizeof(header));
  u32 magic;
  copy_bytes(&magic, header.e_ident, sizeof(magic));
  if (magic != elf_magic) {
    error_callback("Kernel is not a valid ELF file");
    return -1;
  }

  auto* phdrs = static_cast<elf64_program_header*>(
      loader_heap_alloc(static_cast<s32>(header.e_phnum * sizeof(elf64_program_header))));
  if (!phdrs) {
    error_callback("Failed to allocate space for phdrs");
    return -1;
  }
  copy_bytes(phdrs, out + header.e_phoff, header.e_phnum * sizeof(elf64_program_header));

  for (u32 i = 0; i < header.e_phnum; ++i) {
    const elf64_program_header& ph = phdrs[i];
    if (ph.p_type != pt_load) continue;
    if (ph.p_align & (kernel_segment_alignment - 1)) {
      release_block();
      error_callback("Alignment of LOAD segment isn't multiple of 2MB");
      return -1;
    }
    move_bytes(out + (ph.p_paddr - kernel_link_physical), out + ph.p_offset, ph.p_filesz);
  }
  release_block();

  const s64 entry_offset = static_cast<s64>(header.e_entry - kernel_link_physical);
  if (virt == kernel_link_physical) return entry_offset;

  const u64 delta = virt - kernel_link_physical;
  const u64 limit = constants.relocation_limit;
  const u8* entry = out + capacity - sizeof(u32);
  if (!apply_relocations(entry, false, output, limit, delta,
                         "32-bit relocation outside of kernel!\n", error_callback))
    return -1;
  entry -= sizeof(u32);
  if (!apply_relocations(entry, true, output, limit, delta,
                         "64-bit relocation outside of kernel!\n", error_callback))
    return -1;
  return entry_offset;
}
