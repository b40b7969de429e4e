#include "load_image.h"

#include "boot_parameter_block.h"
#include "console.h"
#include "efi_memory_descriptor.h"
#include "freestanding.h"
#include "pe_image.h"

// The image, linked in by image_blob.S.
extern "C" const u8 carried_image[];
extern "C" const u8 carried_image_end[];

namespace {

// The lowest free pages at or above 4 GiB that hold bytes.
u64 allocate_above_4gib(u64 bytes) {
  constexpr u64 four_gib = u64{1} << 32;
  static u8 map[0x10000];
  uintn size = sizeof map, key = 0, stride = 0;
  u32 version = 0;
  if (member<status_t (*)(uintn*, u8*, uintn*, uintn*, u32*)>(firmware.services->GetMemoryMap)(
          &size, map, &key, &stride, &version) & error_bit)
    fail("GetMemoryMap");
  const u64 pages = (bytes + 4095) / 4096;
  const auto allocate_pages =
      member<status_t (*)(u32, u32, uintn, u64*)>(firmware.services->AllocatePages);
  for (uintn at = 0; stride && at + stride <= size; at += stride) {
    const auto d = read<EFI_MEMORY_DESCRIPTOR>(map + at);
    const u64 end = d.PhysicalStart + d.NumberOfPages * 4096;
    u64 start = d.PhysicalStart > four_gib ? d.PhysicalStart : four_gib;
    if (d.Type != EfiConventionalMemory || end < start || end - start < pages * 4096) continue;
    if (allocate_pages(2 /* AllocateAddress */, 2 /* EfiLoaderData */, uintn(pages), &start) &
        error_bit)
      continue;
    memset(reinterpret_cast<void*>(uintn(start)), 0, uintn(bytes));
    put("efiloader: image above 4 GiB at ");
    put_hex(start, 16);
    put("\n");
    return start;
  }
  fail("no free memory above 4 GiB");
}

// As a PE loader: SizeOfImage zero-filled, the headers and each section's
// stored bytes at their RVAs (above 4 GiB with high).
u64 load_as_pe(const u8* file, bool high) {
  const auto* pe = reinterpret_cast<const pe_image_header*>(file);
  const u32 size = read<u32>(file + offsetof(pe_image_header, SizeOfImage));
  const u64 base = high ? allocate_above_4gib(size) : allocate(size);
  u8* to = reinterpret_cast<u8*>(uintn(base));
  memcpy(to, file, read<u32>(file + offsetof(pe_image_header, SizeOfHeaders)));
  for (int i = 0; i < pe_section_count; ++i) {
    const u8* s = reinterpret_cast<const u8*>(&pe->sections[i]);
    memcpy(to + read<u32>(s + offsetof(pe_section_header, VirtualAddress)),
           file + read<u32>(s + offsetof(pe_section_header, PointerToRawData)),
           read<u32>(s + offsetof(pe_section_header, SizeOfRawData)));
  }
  return base;
}

// The .compat table's first i386 entry, image-relative.
u32 compat_entry_address(const u8* file) {
  const auto* pe = reinterpret_cast<const pe_image_header*>(file);
  for (int i = 0; i < pe_section_count; ++i) {
    const u8* s = reinterpret_cast<const u8*>(&pe->sections[i]);
    if (!same(reinterpret_cast<const char*>(s), ".compat")) continue;
    const u8* at = file + read<u32>(s + offsetof(pe_section_header, PointerToRawData));
    for (; at[offsetof(compat_entry, entry_kind)] != 0; at += at[offsetof(compat_entry, entry_length)])
      if (read<u16>(at + offsetof(compat_entry, machine_type)) == pe_machine_i386)
        return read<u32>(at + offsetof(compat_entry, entry_address));
  }
  fail("no .compat entry");
}

// As a handover loader: reserve_bytes at a load_alignment address holding
// the protected-mode image; a zeroed block with the header copied. The
// reserve past the file's bytes (the image's zero-initialised data and the
// areas behind it) holds a pattern, as memory a loader got need not be
// zero: the handover entries must clear what they rely on.
constexpr u8 handover_loader_kind = 0xff;  // a loader without an assigned kind
constexpr u16 handover_heap_end = 0xfe00;
constexpr u8 handover_reserve_pattern = 0xa5;

void load_as_handover(const u8* file, u64 file_bytes, const char* command_line, u64* image,
                      u64* block) {
  const u8* header = file + offsetof(boot_parameter_block, header_copy);
  const u32 reserve = read<u32>(header + offsetof(boot_header, reserve_bytes));
  const u32 alignment = read<u32>(header + offsetof(boot_header, load_alignment));
  const u64 pm_offset = (u64{header[offsetof(boot_header, setup_sector_count)]} + 1) * 512;
  const u64 area = allocate(u64{reserve} + alignment);
  *image = (area + alignment - 1) & ~u64{alignment - 1};
  memcpy(reinterpret_cast<void*>(uintn(*image)), file + pm_offset, uintn(file_bytes - pm_offset));
  const u64 loaded = file_bytes - pm_offset;
  if (loaded < reserve) {
    memset(reinterpret_cast<void*>(uintn(*image + loaded)), handover_reserve_pattern,
           uintn(reserve - loaded));
    put("efiloader: reserve filled with a5 from ");
    put_hex(*image + loaded, 16);
    put(" to ");
    put_hex(*image + reserve, 16);
    put("\n");
  }
  *block = allocate(sizeof(boot_parameter_block));
  memcpy(reinterpret_cast<u8*>(uintn(*block)) + offsetof(boot_parameter_block, header_copy), header,
         sizeof(boot_header));
  // What a boot loader fills in: the loader's own options as the command
  // line, its kind, a heap end and the randomized flag already set (the stub
  // decides it anew).
  auto* b = reinterpret_cast<boot_parameter_block*>(uintn(*block));
  const u64 cmdline = allocate(4096);
  memcpy(reinterpret_cast<void*>(uintn(cmdline)), command_line, 255);
  b->header_copy.cmdline_address = u32(cmdline);
  b->cmdline_address_high = u32(cmdline >> 32);
  b->header_copy.loader_kind = handover_loader_kind;
  b->header_copy.heap_end_offset = handover_heap_end;
  b->header_copy.load_flag_bits |= load_flag_heap_end_valid | load_flag_randomized;
}

}  // namespace

image_entry load_image(const options& o) {
  constexpr bool wide = sizeof(uintn) == 8;
  const u8* file = carried_image;
  const u64 file_bytes = u64(carried_image_end - carried_image);
  const u8* header = file + offsetof(boot_parameter_block, header_copy);
  const u32 handover = read<u32>(header + offsetof(boot_header, firmware_handover_offset));
  uintn entry = 0, block = 0;
  bool system_v = false;
  if (same(o.entry, "pe") || same(o.entry, "compat")) {
    if (o.image_above_4gib && !(wide && same(o.entry, "pe"))) fail("high=1 needs x64 and entry=pe");
    const u64 base = load_as_pe(file, o.image_above_4gib);
    entry = uintn(base + (same(o.entry, "pe")
                              ? read<u32>(file + offsetof(pe_image_header, AddressOfEntryPoint))
                              : compat_entry_address(file)));
  } else if (same(o.entry, "handover64") || same(o.entry, "handover32")) {
    u64 image = 0, block_address = 0;
    load_as_handover(file, file_bytes, o.text, &image, &block_address);
    entry = uintn(image + handover + (same(o.entry, "handover64") ? handover64_entry_distance : 0));
    block = uintn(block_address);
    if (o.secure_boot_preset >= 0)
      reinterpret_cast<boot_parameter_block*>(block)->secure_boot_status = u8(o.secure_boot_preset);
    system_v = true;
  } else {
    fail("unknown entry");
  }
  return {entry, block, system_v};
}
