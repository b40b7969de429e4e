// Disk records (INT 13h extensions, drive parameters, CHS geometry) and MBR
// signatures of the BIOS drives 0x80-0x8F, as "edd" asks.
#include "realmode-setup/setup.h"

namespace {

constexpr u8 bios_disk_interrupt = 0x13;
constexpr u32 extensions_check = 0x4100;
constexpr u16 extensions_check_magic = 0x55aa;
constexpr u16 extensions_present_magic = 0xaa55;
constexpr u32 get_drive_parameters_extended = 0x4800;
constexpr u32 get_drive_parameters = 0x0800;
constexpr u32 read_one_sector = 0x0201;
constexpr u32 cylinder0_sector1 = 0x0001;  // CH = cylinder 0, CL = sector 1
// AH=08h geometry: CL bits 0-5 sectors per track, bits 6-7 cylinder bits 8-9.
constexpr u8 chs_sector_mask = 0x3f;
constexpr u8 chs_cylinder_high_mask = 0xc0;
constexpr u16 drive_parameters_size = 0x4a;
constexpr int drive_parameters_sector_bytes = 0x18;
constexpr u16 mbr_signature_offset = 0x1b8;
constexpr u16 boot_signature_offset = 0x1fe;
constexpr u8 first_drive = 0x80;
constexpr int drive_count = 16;
constexpr u32 default_sector_bytes = 512;
constexpr u32 largest_sector_bytes = 4096;

bool carry(const bios_register_block& r) { return r.eflags & eflags_carry; }

u16 read_u16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

enum class edd_choice { off, records_only, everything };

edd_choice edd_option(u32 line) {
  if (cmdline_beyond_reach(line)) return edd_choice::everything;
  char value[8];
  if (find_option_value_at_16(line, "edd", value, sizeof(value)) <= 0) return edd_choice::everything;
  if (string_compare_16(value, "off") == 0) return edd_choice::off;
  if (string_compare_16(value, "skipmbr") == 0 || string_compare_16(value, "skip") == 0)
    return edd_choice::records_only;
  return edd_choice::everything;
}

// Reads sector 1 of drive into a buffer at the heap start aligned to its
// sector size; false when there is no room below the heap's end or the read
// fails.
bool read_boot_sector(u8 drive, u32 sector_bytes, u16* buffer_offset) {
  const u32 base = u32{machine::read_ds()} << 4;
  const u32 start = setup_image_end_offset();
  const u32 buffer = ((base + start + sector_bytes - 1) & ~(sector_bytes - 1)) - base;
  // The buffer must stay inside the setup's own heap: above it the loader's
  // stack may lie.
  if (buffer + sector_bytes > setup_data.setup_heap_end) return false;
  u8* b = segment_pointer(static_cast<u16>(buffer));
  for (u32 i = 0; i < sector_bytes; ++i) b[i] = 0;

  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = read_one_sector;
  in.ecx = cylinder0_sector1;
  in.edx = drive;
  in.ebx = buffer;
  bios_interrupt_call(bios_disk_interrupt, &in, &out);
  if (carry(out)) return false;
  *buffer_offset = static_cast<u16>(buffer);
  return true;
}

bool sector_size_usable(u32 s) {
  return s >= default_sector_bytes && s <= largest_sector_bytes && (s & (s - 1)) == 0;
}

}  // namespace

void disk_info_collect() {
  boot_parameter_block& block = setup_data.block;
  const u32 line = block.header_copy.cmdline_address;
  const edd_choice choice = edd_option(line);
  if (choice == edd_choice::off) return;
  const bool signatures = choice == edd_choice::everything;
  const bool quiet = cmdline_beyond_reach(line) || find_option_flag_at_16(line, "quiet") != 0;

  if (!quiet) print_formatted("Probing EDD (edd=off to disable)... ");
  disk_info_record& r = setup_data.disk_scratch;
  for (int i = 0; i < drive_count; ++i) {
    const u8 drive = static_cast<u8>(first_drive + i);
    r = disk_info_record{};

    bios_register_block in, out;
    bios_regs_reset(&in);
    in.eax = extensions_check;
    in.ebx = extensions_check_magic;
    in.edx = drive;
    bios_interrupt_call(bios_disk_interrupt, &in, &out);
    if (!carry(out) && low_word(out.ebx) == extensions_present_magic) {
      r.drive_number = drive;
      r.edd_version = high_byte(out.eax);
      r.interface_bits = low_word(out.ecx);

      r.drive_parameters[0] = static_cast<u8>(drive_parameters_size);
      r.drive_parameters[1] = 0;
      bios_regs_reset(&in);
      in.eax = get_drive_parameters_extended;
      in.edx = drive;
      in.esi = segment_offset(r.drive_parameters);
      bios_interrupt_call(bios_disk_interrupt, &in, &out);

      // The other inputs stay as the previous call left them.
      in.eax = get_drive_parameters;
      in.edx = drive;
      in.es = 0;
      in.edi = 0;
      bios_interrupt_call(bios_disk_interrupt, &in, &out);
      if (!carry(out)) {
        const u8 cl = low_byte(out.ecx), ch = high_byte(out.ecx);
        r.chs_max_cylinder = static_cast<u16>(((cl & chs_cylinder_high_mask) << 2) + ch);
        r.chs_max_head = high_byte(out.edx);
        r.chs_sectors_per_track = cl & chs_sector_mask;
      }
      if (block.disk_record_count < disk_record_capacity)
        copy_bytes_forward(&block.disk_records[block.disk_record_count++], &r, sizeof(r));
    }

    if (!signatures) continue;
    u32 sector_bytes = read_u16(r.drive_parameters + drive_parameters_sector_bytes);
    if (sector_bytes == 0) sector_bytes = default_sector_bytes;
    // A size the aligned buffer cannot be made for: no signature.
    if (!sector_size_usable(sector_bytes)) continue;
    if (!(block.header_copy.load_flag_bits & load_flag_heap_end_valid)) continue;
    u16 b;
    if (!read_boot_sector(drive, sector_bytes, &b)) continue;
    const u8* sector = segment_pointer(b);
    u32 signature;
    copy_bytes_forward(&signature, sector + mbr_signature_offset, 4);
    block.mbr_signatures[i] = signature;
    if (read_u16(sector + boot_signature_offset) == boot_sector_signature)
      block.mbr_signature_count = static_cast<u8>(i + 1);
  }
  if (!quiet) print_formatted("ok\n");
}
