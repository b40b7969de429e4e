// The probe kernel's report, run at the kernel's virtual address on its own
// page tables. Built as a kernel is (-mcmodel=kernel, no PIE): its string
// literals, jump tables and function pointers are absolute references that
// only work when the loader relocated them right.
#include "boot_parameter_block.h"
#include "efi_initrd.h"
#include "efi_memory_descriptor.h"
#include "efi_records.h"
#include "efi_tcg2.h"
#include "page_tables.h"
#include "pci_report.h"
#include "probe_kernel.h"
#include "report_checks.h"
#include "runtime.h"
#include "support/loader_tsc_table.h"
#include "tpm_checks.h"
#include "tpm_crb.h"
#include "unaccepted_memory_table.h"

// Prints what the loader handed over as key and value lines, then a verdict, and ends the machine
// with a matching exit code. probe_main first checks the relocations, then follows the saved entry
// state to the boot parameter block and on to what that points at: command line, memory maps,
// firmware tables, extra-data records, RAM disk. The reporters reach that memory through
// phys_object, which maps it on demand and gives null when it can't, so a bad pointer becomes a
// word such as "unreadable" instead of a page fault. Last come questions put to the page tables
// inherited from the loader, which are walked but never loaded again.
extern "C" [[noreturn]] void probe_main();

namespace probe {
namespace {

constexpr u64 rflags_interrupts = 1ull << 9;
constexpr u64 cr0_paging = 1ull << 31;
constexpr u64 cr4_pae = 1ull << 5;
constexpr u64 cr4_la57 = 1ull << 12;
// The "active" bit, not the "enable" bit (bit 8): the processor sets it itself once paging is
// turned on with long mode enabled.
constexpr u64 efer_long_mode_active = 1ull << 10;
// The L bit, counted in the whole 8-byte descriptor: bit 21 of its upper half is bit 53 here.
constexpr u64 descriptor_long_mode = 1ull << 53;
// Passed to the chain walker as its limit, because a chain linked into a circle has no end of its
// own.
constexpr u32 extra_data_record_bound = 64;
constexpr u32 extension_entry_bound = 1024;
// Configuration tables: how many entries are searched, how much of an
// unaccepted-memory bitmap is read and how many runs of set bits are listed.
constexpr u32 config_table_bound = 256;
// In bytes, so 524288 bits. A larger bitmap is not cut to this size but reported as "too_large"
// and left unread.
constexpr u64 unaccepted_bitmap_bound = 0x10000;
constexpr u32 unaccepted_run_bound = 16;
constexpr u32 cmdline_read_bound = 4096;
// How many descriptors of a UEFI memory map are listed and compared.
constexpr u64 uefi_descriptor_bound = 1024;
// How far the identity map inherited from the loader is followed from the
// kernel's placement: well beyond any kernel region.
constexpr u64 identity_reach_bound = 0x80000000;

// Physical memory through the kernel's identity map; null when it cannot be
// reached (or for address 0, which nothing handed over may use).
template <typename T>
const T* phys_object(u64 address, u64 bytes = sizeof(T)) {
  // Below 4 GiB early setup has already mapped everything; above it ensure_identity_mapped adds 2
  // MiB leaves, so 0x78 bytes at 0x140000000 map 0x140000000 to 0x140200000. It refuses a range
  // that wraps or passes the physical address width, and fails when the table pool is used up. A
  // length of 0 counts as 1, so an empty object still gives a non-null pointer. Success means that
  // the address is mapped, not that RAM lies behind it.
  if (address == 0 || !ensure_identity_mapped(address, bytes)) return nullptr;
  return reinterpret_cast<const T*>(address);
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// Reader callback for the table walkers. It asks for the full 4 KiB because a walk may index any
// of the 512 entries; null makes the walk answer "unreadable".
const u64* read_table(u64 phys, void*) { return phys_object<u64>(phys, page_bytes_4k); }

// "yes", "no", or "unknown" when the inherited GDT cannot be read.
const char* code_segment_long_mode(const entry_state& s) {
  // The low three bits of a selector are not part of the index: bit 2 picks the LDT, which is not
  // looked up here, and index 0 is the null descriptor. The limit is the offset of the table's
  // last byte, so selector 0x10 (index 2, bytes 16 to 23) needs a limit of at least 23.
  const u64 index = s.cs >> 3;
  if ((s.cs & 4) != 0 || index == 0 || index * 8 + 7 > s.gdtr.limit) return "unknown";
  // The GDTR base is a linear address under the loader's tables and is used as a physical one, so
  // the answer holds only where those tables map it one to one.
  const u64* descriptor = phys_object<u64>(s.gdtr.base + index * 8);
  if (!descriptor) return "unknown";
  return yes_no((*descriptor & descriptor_long_mode) != 0);
}

void report_entry_state(const entry_state& s) {
  put_line_hex("entry_cs", s.cs, 4);
  put_line_hex("entry_ds", s.ds, 4);
  put_line_hex("entry_es", s.es, 4);
  put_line_hex("entry_fs", s.fs, 4);
  put_line_hex("entry_gs", s.gs, 4);
  put_line_hex("entry_ss", s.ss, 4);
  put_line_hex("entry_tr", s.tr, 4);
  put_line_hex("entry_rsp", s.rsp);
  put_line_hex("entry_rflags", s.rflags);
  put_line_hex("entry_cr0", s.cr0);
  put_line_hex("entry_cr3", s.cr3);
  put_line_hex("entry_cr4", s.cr4);
  put_line_hex("entry_efer", s.efer);
  put_line_hex("entry_gdtr_base", s.gdtr.base);
  put_line_hex("entry_gdtr_limit", s.gdtr.limit, 4);
  put_line_hex("entry_idtr_base", s.idtr.base);
  put_line_hex("entry_idtr_limit", s.idtr.limit, 4);
  put_line_hex("entry_rax", s.rax);
  put_line_hex("entry_rsi", s.rsi);
  put_line_text("entry_interrupts", (s.rflags & rflags_interrupts) ? "enabled" : "disabled");
  put_line_text("entry_cs_long_mode", code_segment_long_mode(s));
  // The saved counter has a meaning only when the entry code set tsc_valid; otherwise the key is
  // still printed, with "none".
  if (s.tsc_valid)
    put_line_decimal("tsc_at_entry", s.tsc);
  else
    put_line_text("tsc_at_entry", "none");
}

// Of the three answers about the code segment only "no" starts with 'n'. "unknown" therefore does
// not count against the loader: a GDT that can't be read leaves the decision to EFER, CR0 and CR4.
bool handoff_in_64bit_mode(const entry_state& s) {
  const char* cs_long = code_segment_long_mode(s);
  return (s.efer & efer_long_mode_active) && (s.cr0 & cr0_paging) && (s.cr4 & cr4_pae) &&
         !(cs_long[0] == 'n');
}

// The physical address is the one early setup took while still running at the physical placement;
// the virtual one is asked for now. At the link address 0xffffffff81000000 the offset comes out as
// 0x1000000.
void report_load_addresses(u64 extent) {
  const u64 physical = physical_load_address();
  const u64 virt = running_text_address();
  put_line_hex("physical_load_address", physical);
  put_line_hex("virtual_load_address", virt);
  put_line_hex("virtual_load_offset", virt - kernel_map_base);
  put_line_text("physical_load_2mib_aligned", yes_no((physical & (page_bytes_2m - 1)) == 0));
  put_line_text("virtual_load_2mib_aligned", yes_no((virt & (page_bytes_2m - 1)) == 0));
  put_line_hex("kernel_extent", extent);
  put_line_decimal("paging_levels", u64(paging_levels()));
}

// Prints the header copy raw and judges nothing. The command-line address and the RAM disk's
// address and length are only low halves here; cmdline_address_of and report_initrd join them with
// the high halves kept elsewhere in the block.
void report_header(const boot_header& h) {
  put_line_hex("header_setup_sector_count", h.setup_sector_count, 2);
  put_line_hex("header_root_read_only", h.root_read_only, 4);
  put_line_hex("header_image_paragraphs", h.image_paragraphs, 8);
  put_line_hex("header_video_mode_request", h.video_mode_request, 4);
  put_line_hex("header_sector_signature", h.sector_signature, 4);
  put_line_hex("header_magic", h.header_magic, 8);
  put_line_hex("header_boot_protocol_version", h.boot_protocol_version, 4);
  put_line_hex("header_realmode_hook", h.realmode_hook, 8);
  put_line_hex("header_build_id_offset", h.build_id_offset, 4);
  put_line_hex("header_loader_kind", h.loader_kind, 2);
  put_line_hex("header_load_flag_bits", h.load_flag_bits, 2);
  put_line_hex("header_setup_move_bytes", h.setup_move_bytes, 4);
  put_line_hex("header_protected_entry", h.protected_entry, 8);
  put_line_hex("header_initrd_address", h.initrd_address, 8);
  put_line_hex("header_initrd_length", h.initrd_length, 8);
  put_line_hex("header_heap_end_offset", h.heap_end_offset, 4);
  put_line_hex("header_cmdline_address", h.cmdline_address, 8);
  put_line_hex("header_initrd_limit", h.initrd_limit, 8);
  put_line_hex("header_load_alignment", h.load_alignment, 8);
  put_line_hex("header_relocatable_flag", h.relocatable_flag, 2);
  put_line_hex("header_min_alignment_shift", h.min_alignment_shift, 2);
  put_line_hex("header_extended_flag_bits", h.extended_flag_bits, 4);
  put_line_hex("header_cmdline_max", h.cmdline_max, 8);
  put_line_hex("header_payload_start", h.payload_start, 8);
  put_line_hex("header_payload_bytes", h.payload_bytes, 8);
  put_line_hex("header_extra_data_head", h.extra_data_head);
  put_line_hex("header_preferred_load_address", h.preferred_load_address);
  put_line_hex("header_reserve_bytes", h.reserve_bytes, 8);
  put_line_hex("header_firmware_handover_offset", h.firmware_handover_offset, 8);
  put_line_hex("header_info_block_offset", h.info_block_offset, 8);
}

void report_block_fields(const boot_parameter_block& b) {
  put_line_hex("block_initrd_address_high", b.initrd_address_high, 8);
  put_line_hex("block_initrd_length_high", b.initrd_length_high, 8);
  put_line_hex("block_cmdline_address_high", b.cmdline_address_high, 8);
  put_line_hex("block_cc_blob_location", b.cc_blob_location, 8);
  put_line_hex("block_e801_memory_kib", b.e801_memory_kib, 8);
  put_line_decimal("block_legacy_map_count", b.legacy_map_count);
  put_line_decimal("block_disk_record_count", b.disk_record_count);
  put_line_decimal("block_mbr_signature_count", b.mbr_signature_count);
  put_line_hex("block_keyboard_shift_flags", b.keyboard_shift_flags, 2);
  put_line_hex("block_gsic_eax", b.gsic_eax, 8);
  put_line_hex("block_gsic_ebx", b.gsic_ebx, 8);
  put_line_hex("block_gsic_ecx", b.gsic_ecx, 8);
  put_line_hex("block_gsic_edx", b.gsic_edx, 8);
  // The disk records (drive, EDD version, interface bits, CHS, bytes per
  // sector from the drive parameters) and the MBR signatures a BIOS setup
  // collected.
  const u32 disks = b.disk_record_count < disk_record_capacity ? b.disk_record_count : disk_record_capacity;
  // The loop uses the count cut to the array's capacity, while block_disk_record_count above shows
  // the count as handed over, so an excessive value stays visible without reading past the array.
  // The MBR signatures below are treated the same way.
  for (u32 i = 0; i < disks; ++i) {
    const disk_info_record& d = b.disk_records[i];
    put_key_index("disk_", i);
    put_hex(d.drive_number, 2);
    put_char(' ');
    put_hex(d.edd_version, 2);
    put_char(' ');
    put_hex(d.interface_bits, 4);
    put_char(' ');
    put_decimal(d.chs_max_cylinder);
    put_char('/');
    put_decimal(d.chs_max_head);
    put_char('/');
    put_decimal(d.chs_sectors_per_track);
    put_char(' ');
    // A little-endian 16-bit value put together from bytes: 0x00 then 0x02 gives 0x0200, 512 bytes
    // per sector.
    put_decimal(u32{d.drive_parameters[0x18]} | u32{d.drive_parameters[0x19]} << 8);
    end_line();
  }
  const u32 signatures =
      b.mbr_signature_count < mbr_signature_capacity ? b.mbr_signature_count : mbr_signature_capacity;
  for (u32 i = 0; i < signatures; ++i) {
    put_key_index("mbr_signature_", i);
    put_hex(b.mbr_signatures[i], 8);
    end_line();
  }
  put_line_hex("block_secure_boot_status", b.secure_boot_status, 2);
  put_line_hex("block_sanitize_sentinel", b.sanitize_sentinel, 2);
  const unkept_digest unkept = digest_unkept_bytes(reinterpret_cast<const u8*>(&b));
  put_line_decimal("block_unkept_nonzero_bytes", unkept.nonzero_bytes);
  // first_offset means something only when a nonzero byte was found, so an all-zero result prints
  // "none" rather than an offset.
  if (unkept.nonzero_bytes)
    put_line_hex("block_unkept_first_nonzero", unkept.first_offset, 4);
  else
    put_line_text("block_unkept_first_nonzero", "none");
}

// Used both for the report and for the later mapping check, so that the two look at the same
// address. A low half of 0x80000000 with a high half of 1 gives 0x180000000.
u64 cmdline_address_of(const boot_parameter_block& b) {
  return join_halves(b.header_copy.cmdline_address, b.cmdline_address_high);
}

// Reports the command line; returns its length without the NUL.
u64 report_cmdline(u64 address) {
  put_line_hex("cmdline_address", address);
  if (address == 0) {
    put_line_text("cmdline_present", "no");
    return 0;
  }
  // The whole window is mapped before the scan, so the loop needs no check per page. The price is
  // that a short text close to the end of the addressable range is reported as unreadable.
  const u8* text = phys_object<u8>(address, cmdline_read_bound);
  if (!text) {
    put_line_text("cmdline_present", "unreadable");
    return 0;
  }
  put_line_text("cmdline_present", "yes");
  u64 length = 0;
  while (length < cmdline_read_bound && text[length] != 0) ++length;
  put_key("cmdline");
  for (u64 i = 0; i < length; ++i) {
    // Bytes are escaped so that a control character, such as a newline in the text, can't break
    // the rule of one report line per key.
    char escaped[4];
    const unsigned n = escape_report_byte(text[i], escaped);
    for (unsigned j = 0; j < n; ++j) put_char(escaped[j]);
  }
  end_line();
  put_line_decimal("cmdline_length", length);
  // The scan stops at a NUL or at the bound, so a length equal to the bound means that no NUL was
  // found.
  put_line_text("cmdline_terminated", yes_no(length < cmdline_read_bound));
  return length;
}

void report_memory_map(const boot_parameter_block& b) {
  const u32 count = b.legacy_map_count;
  // Only this many entries lie in the block. Further ones may come in a memory-map extension
  // record, which show_record prints.
  const u32 shown = count < legacy_map_capacity ? count : legacy_map_capacity;
  put_line_decimal("memory_map_count", count);
  u64 usable = 0;
  for (u32 i = 0; i < shown; ++i) {
    const memory_map_entry e = b.legacy_memory_map[i];
    put_key_index("memory_map_", i);
    put_hex(e.base_address);
    put_char(' ');
    put_hex(e.length);
    put_char(' ');
    put_decimal(e.range_type);
    end_line();
    // Adds up the usable entries held in the block only: extension records are not included, and
    // entries that overlap are counted twice.
    if (e.range_type == AddressRangeMemory) usable += e.length;
  }
  put_line_decimal("memory_map_usable_bytes", usable);
}

void report_display(const display_record& d) {
  put_line_hex("display_kind", d.display_kind, 2);
  put_line_hex("display_bios_video_mode", d.bios_video_mode, 2);
  put_line_decimal("display_text_columns", d.text_columns);
  put_line_decimal("display_text_lines", d.text_lines);
  put_line_decimal("display_cursor_column", d.cursor_column);
  put_line_decimal("display_cursor_row", d.cursor_row);
  put_line_decimal("display_extended_memory_kib", d.extended_memory_kib);
  // The high half is joined in whatever the capability bit says; display_fb_64bit_base below tells
  // whether it is meant to count.
  put_line_hex("display_fb_base", join_halves(d.fb_base_low, d.fb_base_high));
  put_line_hex("display_fb_size", d.fb_size, 8);
  put_line_decimal("display_fb_width_pixels", d.fb_width_pixels);
  put_line_decimal("display_fb_height_lines", d.fb_height_lines);
  put_line_decimal("display_fb_bits_per_pixel", d.fb_bits_per_pixel);
  put_line_decimal("display_fb_line_bytes", d.fb_line_bytes);
  put_line_hex("display_fb_capabilities", d.fb_capabilities, 8);
  put_line_hex("display_ega_info_word", d.ega_info_word, 4);
  put_line_decimal("display_char_cell_height", d.char_cell_height);
  put_line_hex("display_cursor_flags", d.cursor_flags, 2);
  put_line_decimal("display_bios_video_page", d.bios_video_page);
  put_line_decimal("display_red_bits", d.red_bits);
  put_line_decimal("display_red_shift", d.red_shift);
  put_line_decimal("display_green_bits", d.green_bits);
  put_line_decimal("display_green_shift", d.green_shift);
  put_line_decimal("display_blue_bits", d.blue_bits);
  put_line_decimal("display_blue_shift", d.blue_shift);
  put_line_decimal("display_reserved_bits", d.reserved_bits);
  put_line_decimal("display_reserved_shift", d.reserved_shift);
  put_line_hex("display_vbe_pm_segment", d.vbe_pm_segment, 4);
  put_line_hex("display_vbe_pm_offset", d.vbe_pm_offset, 4);
  put_line_decimal("display_fb_pages", d.fb_pages);
  // Capability bit 1: the framebuffer base has a high half.
  put_line_text("display_fb_64bit_base", yes_no((d.fb_capabilities & 2u) != 0));
  put_line_hex("display_vbe_mode_attributes", d.vbe_mode_attributes, 4);
}

// The monitor's EDID as the block holds it: 256 hex digits in byte order.
void report_edid(const u8 (&edid)[128]) {
  static constexpr char hex[] = "0123456789abcdef";
  put_key("edid_copy");
  for (u8 b : edid) {
    put_char(hex[b >> 4]);
    put_char(hex[b & 15]);
  }
  end_line();
  bool all_zero = true;
  for (u8 b : edid) all_zero = all_zero && b == 0;
  // The parameter is a reference to an array, which keeps sizeof at 128; a plain pointer parameter
  // would make it 8.
  put_line_hex("edid_crc32", crc32_extend(0, edid, sizeof edid), 8);
  put_line_text("edid_all_zero", yes_no(all_zero));
}

void report_acpi(u64 rsdp_address) {
  put_line_hex("acpi_root_pointer", rsdp_address);
  if (rsdp_address == 0) {
    put_line_text("acpi_rsdp", "absent");
    return;
  }
  // 36 bytes is the size of the structure from ACPI 2.0 on. A revision 0 structure has only 20, so
  // the fields past those are read only after the revision check below.
  const u8* rsdp = phys_object<u8>(rsdp_address, 36);
  if (!rsdp) {
    put_line_text("acpi_rsdp", "unreadable");
    return;
  }
  const rsdp_status status = check_rsdp(rsdp);
  put_line_text("acpi_rsdp", rsdp_status_name(status));
  // Only a wrong signature ends the report, since the bytes are then no root pointer at all. With
  // any other status the addresses are still printed, as they help to explain what went wrong.
  if (status == rsdp_status::bad_signature) return;
  put_line_decimal("acpi_rsdp_revision", rsdp[15]);
  u32 rsdt;
  __builtin_memcpy(&rsdt, rsdp + 16, sizeof(rsdt));
  put_line_hex("acpi_rsdt_address", rsdt, 8);
  if (rsdp[15] >= 2) {
    u64 xsdt;
    __builtin_memcpy(&xsdt, rsdp + 24, sizeof(xsdt));
    put_line_hex("acpi_xsdt_address", xsdt);
  }
}

// The configuration table of the given GUID (EFI_SYSTEM_TABLE's
// NumberOfTableEntries and ConfigurationTable at 0x68/0x70 on 64-bit
// firmware, 0x40/0x44 on 32-bit; entries of 24 or 20 bytes, the GUID first);
// 0 when none or unreadable.
u64 find_config_table(u64 system_table, bool uefi64, EFI_GUID guid) {
  // The size asked for ends right after the last field needed: 0x70 + 8 on 64-bit firmware, 0x44 +
  // 4 on 32-bit.
  const u8* table = phys_object<u8>(system_table, uefi64 ? 0x78 : 0x48);
  if (!table) return 0;
  // Both must start at zero: on 32-bit firmware the copies fill only the low four bytes, and the
  // upper half would otherwise be garbage.
  u64 count = 0, array = 0;
  __builtin_memcpy(&count, table + (uefi64 ? 0x68 : 0x40), uefi64 ? 8 : 4);
  __builtin_memcpy(&array, table + (uefi64 ? 0x70 : 0x44), uefi64 ? 8 : 4);
  count &= 0xffffffff;
  if (count > config_table_bound) count = config_table_bound;
  const u64 entry_bytes = uefi64 ? 24 : 20;
  // With a count of 0 this still maps one byte and the loop doesn't run, so the answer is 0 as for
  // a GUID that isn't there.
  const u8* entries = phys_object<u8>(array, count * entry_bytes);
  if (!entries) return 0;
  for (u64 i = 0; i < count; ++i) {
    const u8* entry = entries + i * entry_bytes;
    // The first match wins. On 32-bit firmware entry 2 starts at byte 40 and its table address at
    // byte 56, right after the 16-byte GUID.
    if (__builtin_memcmp(entry, &guid, sizeof guid) != 0) continue;
    u64 vendor_table = 0;
    __builtin_memcpy(&vendor_table, entry + 16, uefi64 ? 8 : 4);
    return vendor_table;
  }
  return 0;
}

// Every configuration table (`uefi_config_table_<i>`: GUID, address), read
// from the system table the way find_config_table reads it.
void report_config_tables(u64 system_table, bool uefi64) {
  const u8* table = phys_object<u8>(system_table, uefi64 ? 0x78 : 0x48);
  if (!table) {
    put_line_text("uefi_config_table_count", "unreadable");
    return;
  }
  u64 count = 0, array = 0;
  __builtin_memcpy(&count, table + (uefi64 ? 0x68 : 0x40), uefi64 ? 8 : 4);
  __builtin_memcpy(&array, table + (uefi64 ? 0x70 : 0x44), uefi64 ? 8 : 4);
  count &= 0xffffffff;
  // Printed before the cut, so the count can be larger than the number of entry lines that follow.
  put_line_decimal("uefi_config_table_count", count);
  if (count > config_table_bound) count = config_table_bound;
  const u64 entry_bytes = uefi64 ? 24 : 20;
  const u8* entries = phys_object<u8>(array, count * entry_bytes);
  if (!entries) return;
  for (u64 i = 0; i < count; ++i) {
    const u8* entry = entries + i * entry_bytes;
    char guid[guid_text_chars];
    format_guid(entry, guid);
    u64 vendor_table = 0;
    __builtin_memcpy(&vendor_table, entry + 16, uefi64 ? 8 : 4);
    put_key_index("uefi_config_table_", u32(i));
    // Printed by the array's length, not as a NUL-terminated string.
    for (char c : guid) put_char(c);
    put_char(' ');
    put_hex(vendor_table);
    end_line();
  }
}

// A firmware memory map as it lies in memory. Test first before using count: read_descriptors
// fills in the count even when the memory could not be mapped.
struct descriptor_array {
  const u8* first;  // null when unreadable
  u64 count;
  u64 stride;
};

descriptor_array read_descriptors(u64 address, u64 bytes, u64 stride) {
  // Keeps a stride of 0 from reaching the division, and a stride below the record size from making
  // a reader run past the last descriptor.
  if (stride < descriptor_record_bytes) return {nullptr, 0, stride};
  // Rounds down, so trailing bytes that don't fill a descriptor are ignored: 4800 bytes at a
  // stride of 48 are 100 descriptors.
  u64 count = bytes / stride;
  if (count > uefi_descriptor_bound) count = uefi_descriptor_bound;
  return {phys_object<u8>(address, count * stride), count, stride};
}

// The map the hand-off record points at, one `uefi_memory_<i>` line per
// descriptor: type, start, pages, attribute.
descriptor_array report_handoff_map(const firmware_handoff& f) {
  const descriptor_array map =
      read_descriptors(join_halves(f.memory_map_low, f.memory_map_high), f.memory_map_bytes,
                       f.descriptor_size);
  if (!map.first) {
    put_line_text("uefi_memory_count", "unreadable");
    return map;
  }
  put_line_decimal("uefi_memory_count", map.count);
  for (u64 i = 0; i < map.count; ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    // Steps by the firmware's stride but copies only the known structure, because firmware may use
    // larger descriptors. With a stride of 48, the second one starts at byte 48, not at the 40
    // bytes of the structure itself.
    __builtin_memcpy(&d, map.first + i * map.stride, sizeof d);
    put_key_index("uefi_memory_", u32(i));
    put_decimal(d.Type);
    put_char(' ');
    put_hex(d.PhysicalStart);
    put_char(' ');
    put_hex(d.NumberOfPages);
    put_char(' ');
    put_hex(d.Attribute);
    end_line();
  }
  return map;
}

// The final map the stub published under firmware_memory_map_guid: its
// header, and whether its descriptors are those of the hand-off map.
void report_published_map(u64 system_table, bool uefi64, const descriptor_array& handoff) {
  // A missing table gives address 0, which phys_object turns into null. "none" therefore stands
  // for both "not published" and "not reachable", here and in the other table reports built the
  // same way.
  const u64 address = find_config_table(system_table, uefi64, firmware_memory_map_guid);
  const auto* header = phys_object<firmware_memory_map>(address);
  if (!header) {
    put_line_text("firmware_memory_map_table", "none");
    return;
  }
  put_line_hex("firmware_memory_map_table", address);
  put_key("firmware_memory_map_table_header");
  put_decimal(header->map_bytes);
  put_char(' ');
  put_decimal(header->descriptor_size);
  put_char(' ');
  put_decimal(header->descriptor_version);
  put_char(' ');
  put_hex(header->memory_map_key);
  put_char(' ');
  put_decimal(header->buffer_bytes);
  end_line();
  const descriptor_array published = read_descriptors(
      address + firmware_memory_map_descriptors, header->map_bytes, header->descriptor_size);
  // A map that can't be read on either side gives "no". Both arrays were cut to the descriptor
  // bound, so only that many descriptors take part in the comparison.
  const bool equal = handoff.first && published.first &&
                     same_descriptors(handoff.first, handoff.count, handoff.stride,
                                      published.first, published.count, published.stride);
  put_line_text("firmware_memory_map_table_equals_handoff", yes_no(equal));
}

// The seed table's length only: its bytes are the kernel's secret.
void report_seed_table(u64 system_table, bool uefi64) {
  const u64 address = find_config_table(system_table, uefi64, rng_seed_table_guid);
  const u32* length = phys_object<u32>(address);
  if (!length) {
    put_line_text("uefi_seed_table", "none");
    return;
  }
  put_line_hex("uefi_seed_table", address);
  put_line_decimal("uefi_seed_table_bytes", *length);
}

// The unaccepted-memory table the kernel is handed, and its runs of set
// bits as FIRST-END (END exclusive).
void report_unaccepted_table(u64 system_table, bool uefi64) {
  const u64 address = find_config_table(system_table, uefi64, unaccepted_memory_table_guid);
  const auto* table = phys_object<unaccepted_memory_table>(address);
  if (!table) {
    put_line_text("unaccepted_table", "none");
    return;
  }
  put_line_hex("unaccepted_table", address);
  put_line_decimal("unaccepted_table_version", table->table_version);
  put_line_hex("unaccepted_table_unit_bytes", table->unit_bytes, 8);
  put_line_hex("unaccepted_table_base", table->base_address);
  put_line_decimal("unaccepted_table_bitmap_bytes", table->bitmap_bytes);
  // The size is checked before anything is mapped. Both causes of a null bitmap meet below, where
  // the size is tested again to choose the right word.
  const u8* bitmap = table->bitmap_bytes > unaccepted_bitmap_bound
                         ? nullptr
                         : phys_object<u8>(address + unaccepted_table_bitmap_offset,
                                           table->bitmap_bytes);
  put_key("unaccepted_table_set_bits");
  if (!bitmap) {
    put_text(table->bitmap_bytes > unaccepted_bitmap_bound ? "too_large" : "unreadable");
    end_line();
    return;
  }
  const u64 bits = table->bitmap_bytes * 8;
  u32 runs = 0;
  // Bit i is bit i % 8 of byte i / 8, lowest bit first. For a first byte of 0x3c, bits 0 and 1 are
  // skipped, the run starts at 2, the inner loop stops at 6 and "2-6" is printed; the scan then
  // goes on from 6.
  for (u64 i = 0; i < bits;) {
    if (!(bitmap[i / 8] >> (i % 8) & 1)) {
      ++i;
      continue;
    }
    u64 end = i;
    while (end < bits && (bitmap[end / 8] >> (end % 8) & 1)) ++end;
    if (runs) put_char(',');
    // The test sees the value before the increment, so runs 1 to 16 are printed and the 17th ends
    // the list with "..." after its comma.
    if (runs++ == unaccepted_run_bound) {
      put_text("...");
      break;
    }
    put_decimal(i);
    put_char('-');
    put_decimal(end);
    i = end;
  }
  if (runs == 0) put_text("none");
  end_line();
}

// The initial-RAM-disk table the stub published: its address and fields.
void report_initrd_table(u64 system_table, bool uefi64) {
  const u64 address = find_config_table(system_table, uefi64, TESSO_EFI_INITRD_MEDIA_GUID);
  const auto* table = phys_object<initrd_table>(address);
  if (!table) {
    put_line_text("initrd_table", "none");
    return;
  }
  put_line_hex("initrd_table", address);
  put_line_hex("initrd_table_base", table->initrd_base);
  put_line_decimal("initrd_table_bytes", table->initrd_bytes);
}

// Measurements: the event-log table the stub published (its header, then
// each PCR-9 event of a crypto-agile log as `event_log_pcr9_<i>`: event
// type, tagged event id, SHA-256 digest) and PCR 9 read back from the TPM.
constexpr u64 event_log_read_bound = 0x100000;
// Limits the lines, not the walk: the rest of the log is still checked for its form.
constexpr u32 pcr9_event_bound = 64;
constexpr u32 measured_pcr = 9;

// Writes 64 digits and nothing else; the caller prints the key before and ends the line after.
void put_digest(const u8* digest) {
  static constexpr char hex[] = "0123456789abcdef";
  for (u32 i = 0; i < 32; ++i) {
    put_char(hex[digest[i] >> 4]);
    put_char(hex[digest[i] & 15]);
  }
}

// Called back by the log walk; context is the counter in report_event_log_table, which serves both
// as line index and as total. Events past the bound are dropped without being counted, so
// event_log_pcr9_count stops at 64.
void show_pcr9_event(const log_event& e, void* context) {
  u32& listed = *static_cast<u32*>(context);
  if (e.pcr != measured_pcr || listed == pcr9_event_bound) return;
  put_key_index("event_log_pcr9_", listed++);
  put_hex(e.type, 8);
  put_char(' ');
  put_hex(e.tag_id, 8);
  put_char(' ');
  if (e.sha256) put_digest(e.sha256);
  else put_text("none");
  end_line();
}

void report_event_log_table(u64 system_table, bool uefi64) {
  const u64 address = find_config_table(system_table, uefi64, event_log_table_guid);
  const auto* head = phys_object<event_log_table>(address);
  if (!head) {
    put_line_text("event_log_table", "none");
    return;
  }
  put_line_hex("event_log_table", address);
  put_line_decimal("event_log_length", head->log_length);
  put_line_decimal("event_log_final_events_length", head->final_events_length);
  put_line_decimal("event_log_format", head->log_format);
  // The walk below understands only the crypto-agile format; for another one the header lines are
  // all that is reported.
  if (head->log_format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) return;
  // A log over the bound is not read in part, since a cut log would look malformed. It is reported
  // with the same word as one that can't be mapped.
  const u8* log = head->log_length > event_log_read_bound
                      ? nullptr
                      : phys_object<u8>(address + sizeof(event_log_table), head->log_length);
  if (!log) {
    put_line_text("event_log_walk", "unreadable");
    return;
  }
  u32 listed = 0;
  // A negative result means that the log's structure broke off. Event lines from before that point
  // may already be printed, so they must be read together with this verdict.
  const int events = walk_crypto_agile_log(log, head->log_length, show_pcr9_event, &listed);
  put_line_text("event_log_walk", events < 0 ? "malformed" : "complete");
  put_line_decimal("event_log_pcr9_count", listed);
}

void report_tpm_pcr9() {
  u8 digest[32];
  switch (read_tpm_pcr_sha256(measured_pcr, digest)) {
    case tpm_read_result::value:
      put_key("tpm_pcr9_sha256");
      put_digest(digest);
      end_line();
      break;
    case tpm_read_result::no_tpm:
      put_line_text("tpm_pcr9_sha256", "none");
      break;
    case tpm_read_result::failed:
      put_line_text("tpm_pcr9_sha256", "failed");
      break;
  }
}

void report_firmware_handoff(const firmware_handoff& f) {
  // The signature also settles the width of the firmware's pointers, on which the offsets in the
  // table lookups below depend.
  const bool uefi64 = f.loader_signature == handoff_signature_64;
  const bool uefi32 = f.loader_signature == handoff_signature_32;
  put_line_text("firmware_loader_signature", uefi64 ? "EL64" : uefi32 ? "EL32" : "none");
  put_line_hex("firmware_loader_signature_value", f.loader_signature, 8);
  const u64 system_table = join_halves(f.system_table_low, f.system_table_high);
  put_line_hex("firmware_system_table", system_table);
  put_line_hex("firmware_memory_map", join_halves(f.memory_map_low, f.memory_map_high));
  put_line_decimal("firmware_memory_map_bytes", f.memory_map_bytes);
  put_line_decimal("firmware_descriptor_size", f.descriptor_size);
  put_line_decimal("firmware_descriptor_version", f.descriptor_version);
  // Without a UEFI signature the addresses in this record have no meaning, so none is followed.
  // The TPM reading is skipped as well.
  if (!uefi64 && !uefi32) return;
  // For the report only: a bad or unreadable signature does not stop the lookups below, which
  // check for themselves what they can map.
  const u64* signature = phys_object<u64>(system_table);
  put_line_text("firmware_system_table_signature",
                !signature ? "unreadable"
                           : *signature == EFI_SYSTEM_TABLE_SIGNATURE ? "valid" : "bad");
  const descriptor_array handoff = report_handoff_map(f);
  report_config_tables(system_table, uefi64);
  report_published_map(system_table, uefi64, handoff);
  report_seed_table(system_table, uefi64);
  report_unaccepted_table(system_table, uefi64);
  report_initrd_table(system_table, uefi64);
  report_event_log_table(system_table, uefi64);
  report_tpm_pcr9();
}

// Serves both as the context that show_record fills during the chain walk and as the result of
// report_loader_tsc_table. loader_tsc counts only while have_loader_tsc is true.
struct chain_findings {
  bool have_loader_tsc;
  u64 loader_tsc;
  u32 device_properties;  // type-5 records seen
};

// The EFI test loader's time-stamp table (UEFI hand-offs only): its address,
// and its counter as the loader's when no extra-data record carries one.
chain_findings report_loader_tsc_table(const firmware_handoff& f) {
  const bool uefi64 = f.loader_signature == handoff_signature_64;
  if (!uefi64 && f.loader_signature != handoff_signature_32) return {false, 0, 0};
  const u64 system_table = join_halves(f.system_table_low, f.system_table_high);
  const u64 address = find_config_table(system_table, uefi64, loader_tsc_table_guid);
  const auto* table = phys_object<loader_tsc_table>(address);
  if (!table) {
    put_line_text("loader_tsc_table", "none");
    return {false, 0, 0};
  }
  put_line_hex("loader_tsc_table", address);
  return {true, table->tsc_at_start, 0};
}

// Reader callback for the chain walk: copies the header out, or returns false when the record's
// address can't be reached.
bool read_record_header(u64 address, extra_data_record* header, void*) {
  const auto* record = phys_object<extra_data_record>(address);
  if (!record) return false;
  *header = *record;
  return true;
}

// A device-properties record (type 5): its body's length and CRC-32.
void show_device_properties(u32 index, u64 address, const extra_data_record& header) {
  put_key_index("device_properties_", index);
  put_decimal(header.body_length);
  put_char(' ');
  // The length comes from the record itself; phys_object refuses one that runs past the physical
  // address width. A length of 0 is a readable body with the checksum of no bytes.
  if (const u8* body = phys_object<u8>(address + sizeof(extra_data_record), header.body_length))
    put_hex(crc32_extend(0, body, header.body_length), 8);
  else
    put_text("unreadable");
  end_line();
}

void show_record(u32 index, u64 address, const extra_data_record& header, void* context) {
  put_key_index("extra_data_", index);
  put_hex(address);
  put_char(' ');
  put_hex(header.record_type, 8);
  put_char(' ');
  put_decimal(header.body_length);
  end_line();
  if (header.record_type == extra_type_memory_map_extension) {
    // The legacy map's entries past the block's, as the record holds them.
    const u32 entries = header.body_length / sizeof(memory_map_entry);
    // Each entry is mapped on its own, so a list that becomes unreachable partway still shows the
    // entries before that point. Body bytes that don't fill a whole entry are ignored.
    for (u32 j = 0; j < entries && j < extension_entry_bound; ++j) {
      const auto* e = phys_object<memory_map_entry>(
          address + sizeof(memory_map_extension) + u64{j} * sizeof(memory_map_entry));
      if (!e) break;
      put_key_index("memory_map_extension_", j);
      put_hex(e->base_address);
      put_char(' ');
      put_hex(e->length);
      put_char(' ');
      put_decimal(e->range_type);
      end_line();
    }
  }
  auto& findings = *static_cast<chain_findings*>(context);
  if (header.record_type == extra_type_device_properties)
    show_device_properties(findings.device_properties++, address, header);
  // The first time-stamp record with a readable body of at least 8 bytes wins. A short or
  // unreadable one leaves have_loader_tsc false, so a later record can still supply the value.
  if (header.record_type != tsc_record_type || header.body_length < 8 || findings.have_loader_tsc)
    return;
  if (const u64* body = phys_object<u64>(address + sizeof(extra_data_record))) {
    findings.have_loader_tsc = true;
    findings.loader_tsc = *body;
  }
}

void report_extra_data(u64 head, const entry_state& s, const chain_findings& from_table) {
  chain_findings findings{false, 0, 0};
  const chain_walk walk =
      walk_extra_data_chain(head, extra_data_record_bound, read_record_header, show_record,
                            &findings);
  put_line_decimal("extra_data_count", walk.records);
  put_line_decimal("device_properties_count", findings.device_properties);
  put_line_text("extra_data_chain", walk.complete ? "complete" : "truncated");
  // A counter from the chain takes precedence; the one from the firmware table is used only when
  // no record gave one.
  if (!findings.have_loader_tsc) {
    findings.have_loader_tsc = from_table.have_loader_tsc;
    findings.loader_tsc = from_table.loader_tsc;
  }
  if (!findings.have_loader_tsc) {
    put_line_text("tsc_from_loader", "none");
    return;
  }
  put_line_decimal("tsc_from_loader", findings.loader_tsc);
  // The subtraction is unsigned: an entry value of 900 against a loader value of 1000 would wrap
  // to nearly 2^64, so that order is reported as "invalid".
  if (s.tsc_valid && s.tsc >= findings.loader_tsc)
    put_line_decimal("boot_cost_tsc", s.tsc - findings.loader_tsc);
  else
    put_line_text("boot_cost_tsc", "invalid");
}

void report_initrd(const boot_parameter_block& b) {
  const u64 address = join_halves(b.header_copy.initrd_address, b.initrd_address_high);
  const u64 length = join_halves(b.header_copy.initrd_length, b.initrd_length_high);
  put_line_hex("initrd_address", address);
  put_line_decimal("initrd_length", length);
  if (address == 0 || length == 0) {
    put_line_text("initrd_crc32", "none");
    return;
  }
  // The whole image is mapped at once. Above 4 GiB that takes a table page for each GiB of 2 MiB
  // leaves, from a pool that is not refilled.
  const u8* data = phys_object<u8>(address, length);
  if (!data) {
    put_line_text("initrd_crc32", "unreadable");
    return;
  }
  put_line_hex("initrd_crc32", crc32_extend(0, data, length), 8);
}

// The depth has to come from the saved CR4, because it belongs to the saved CR3: walking with the
// wrong number of levels would take the entries of one level for those of another.
int inherited_levels(const entry_state& s) { return (s.cr4 & cr4_la57) ? 5 : 4; }

// Classifies a range under the loader's tables. That a reporter could read the same memory proves
// nothing here, since it went through the kernel's own map.
void report_inherited_mapping(const char* key, const entry_state& s, u64 start, u64 bytes) {
  put_line_text(key, range_mapping_name(classify_identity_mapping(
                         s.cr3, inherited_levels(s), start, bytes, read_table, nullptr)));
}

// The kernel's own text as the entry tables map it (identity: its physical
// address): writable and execute-disable along the whole path; and entry 0
// of the entry top-level table.
void report_entry_protection(const entry_state& s) {
  // Asks about one address only, the start of the kernel's text, so a different protection further
  // on would not show.
  const translation t =
      translate(s.cr3, inherited_levels(s), physical_load_address(), read_table, nullptr);
  const char* missing = t.unreadable ? "unreadable" : "unmapped";
  put_line_text("entry_text_writable", t.present ? yes_no(t.writable) : missing);
  put_line_text("entry_text_nx", t.present ? yes_no(t.no_execute) : missing);
  // The low bits of CR3 hold flags or a context number, so they are masked off before it is used
  // as an address.
  if (const u64* top = read_table(s.cr3 & pte_address_mask, nullptr))
    put_line_hex("entry_top_table_entry0", top[0]);
  else
    put_line_text("entry_top_table_entry0", "unreadable");
}

}  // namespace
}  // namespace probe

using namespace probe;

extern "C" void probe_main() {
  // Position-independent calls only until the relocations are known good.
  page_tables_at_virtual_address();
  // The second installation is needed: early setup ran at the physical placement, so its gates and
  // table base hold physical addresses. Run from here, the same code takes the virtual ones.
  install_exception_table();
  report_begin();
  // Has to come before the other reports: their string literals are absolute addresses, and with
  // wrong relocations they would print from the wrong place or fault.
  if (!report_relocation_checks()) stop_after_relocation_failure();

  const entry_state& s = probe_entry_state;
  const u64 extent = u64(probe_bss_end - probe_text_start);
  report_entry_state(s);
  report_load_addresses(extent);
  const bool long_mode = handoff_in_64bit_mode(s);

  put_line_hex("block_address", s.rsi);
  // RSI of 0 gives null too, so "block_readable" is "no" both for a missing block and for one that
  // can't be mapped.
  const auto* block = phys_object<boot_parameter_block>(s.rsi);
  put_line_text("block_readable", yes_no(block != nullptr));
  u64 cmdline_length = 0;
  if (block) {
    report_header(block->header_copy);
    report_block_fields(*block);
    cmdline_length = report_cmdline(cmdline_address_of(*block));
    report_memory_map(*block);
    report_display(block->display_record);
    report_edid(block->edid_copy);
    report_acpi(block->acpi_root_pointer);
    report_firmware_handoff(block->firmware_handoff);
    // The inner call is evaluated first, so the loader_tsc_table line comes before the extra-data
    // lines.
    report_extra_data(block->header_copy.extra_data_head, s,
                      report_loader_tsc_table(block->firmware_handoff));
    report_initrd(*block);
    report_pci_rom_records(block->header_copy.extra_data_head);
  }
  // Outside the block's condition, because configuration space is reached through ports and needs
  // nothing from the block.
  report_pci_functions();

  report_inherited_mapping("inherited_map_kernel", s, physical_load_address(), extent);
  // Bounded at 2 GiB: a result equal to the bound means "at least this far", a smaller one is
  // where the first gap begins.
  put_line_hex("inherited_identity_bytes_from_kernel",
               identity_reach(s.cr3, inherited_levels(s), physical_load_address(),
                              identity_reach_bound, read_table, nullptr));
  if (s.rsi)
    report_inherited_mapping("inherited_map_block", s, s.rsi, sizeof(boot_parameter_block));
  else
    put_line_text("inherited_map_block", "none");
  // The added byte is the terminating NUL: a text of 11 characters must have 12 bytes mapped.
  if (block && cmdline_address_of(*block))
    report_inherited_mapping("inherited_map_cmdline", s, cmdline_address_of(*block),
                             cmdline_length + 1);
  else
    put_line_text("inherited_map_cmdline", "none");

  report_entry_protection(s);

  // The verdict rests on these two conditions alone. What the other lines show, even an unreadable
  // block, is left to whoever compares the report.
  const bool pass = long_mode && s.rsi != 0;
  if (!pass) {
    put_key("probe_failures");
    if (!long_mode) put_text("not_64bit_mode");
    // The separator is needed only when both reasons are printed.
    if (!long_mode && s.rsi == 0) put_char(' ');
    if (s.rsi == 0) put_text("no_boot_parameter_block");
    end_line();
  }
  put_line_text("probe_verdict", pass ? "pass" : "fail");
  // The exit code reaches the host through the debug-exit port: QEMU ends with status 33 for a
  // pass and 35 for a failure.
  probe_exit(pass ? PROBE_EXIT_PASS : PROBE_EXIT_FAIL);
}
