// record_layout: prints the layout of the records that cross programs, as the
// compiler lays them out, for the programs that cannot include C++.
//
//   record_layout python   the module boot_layout.py (tools/, tests/boot/)
//   record_layout asm      the include boot_layout.h (assembly, linker scripts)
//
// Every field checked with CHECK_FIELD in a header included below is
// exported: the macro calls BOOT_EXPORT_FIELD, defined here to record the
// field's offset and width. A new record appears with its header's #include;
// a new constant with one EXPORT_CONSTANT line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

struct exported_field {
  std::string record;
  std::string field;  // a path: header_copy.payload_start
  std::size_t offset;
  std::size_t width;
  std::size_t record_size;
  bool number;  // an integer (read as little-endian) rather than an array or record
};

std::vector<exported_field>& exported_fields() {
  static std::vector<exported_field> fields;
  return fields;
}

bool export_field(const char* record, const char* field, std::size_t offset, std::size_t width,
                  std::size_t record_size, bool number) {
  exported_fields().push_back({record, field, offset, width, record_size, number});
  return true;
}

}  // namespace

#define BOOT_EXPORT_CONCAT2(a, b) a##b
#define BOOT_EXPORT_CONCAT(a, b) BOOT_EXPORT_CONCAT2(a, b)
#define BOOT_EXPORT_FIELD(record, field)                                       \
  [[maybe_unused]] static const bool BOOT_EXPORT_CONCAT(exported_, __COUNTER__) = \
      export_field(#record, #field, offsetof(record, field), sizeof(record::field), sizeof(record), \
                   std::is_integral_v<decltype(record::field)> || std::is_enum_v<decltype(record::field)>)

#include "boot_parameter_block.h"
#include "efi_memory_descriptor.h"
#include "elf64.h"
#include "loader/exception_tables.h"
#include "loader/image_layout.h"
#include "loader/loader_block.h"
#include "efi_dxe_services.h"
#include "efi_protocol/edid.h"
#include "efi_protocol/graphics_output.h"
#include "efi_protocol/loaded_image.h"
#include "efi_protocol/memory_attribute.h"
#include "efi_protocol/rng.h"
#include "efi_protocol/simple_text_input.h"
#include "efi_protocol/simple_text_output.h"
#include "efi_records.h"
#include "efi_tcg2.h"
#include "loader/page_tables.h"
#include "loader/paging_level.h"
#include "payload_format.h"
#include "processor.h"
#include "pe_image.h"
#include "realmode-setup/machine.h"
#include "realmode-setup/setup.h"
#include "unaccepted_memory_table.h"
#include "x86_arch.h"

namespace {

struct exported_constant {
  const char* name;
  unsigned long long value;
};

#define EXPORT_CONSTANT(name) {#name, static_cast<unsigned long long>(name)}

// Constants the tools, the assembly and the linker script share with C++.
const exported_constant exported_constants[] = {
    EXPORT_CONSTANT(boot_header_file_offset),
    EXPORT_CONSTANT(header_magic_hdrs),
    EXPORT_CONSTANT(boot_protocol_version_value),
    EXPORT_CONSTANT(boot_sector_signature),
    EXPORT_CONSTANT(header_root_read_only),
    EXPORT_CONSTANT(video_mode_request_normal),
    EXPORT_CONSTANT(header_initrd_limit),
    EXPORT_CONSTANT(command_line_max),
    EXPORT_CONSTANT(load_flag_loaded_high),
    EXPORT_CONSTANT(load_flag_randomized),
    EXPORT_CONSTANT(load_flag_heap_end_valid),
    EXPORT_CONSTANT(setup_end_signature_value),
    EXPORT_CONSTANT(setup_sectors_minimum),
    EXPORT_CONSTANT(setup_first_sectors_end),
    EXPORT_CONSTANT(setup_compat_slot_offset),
    EXPORT_CONSTANT(setup_compat_slot_bytes),
    EXPORT_CONSTANT(stack_bytes),
    EXPORT_CONSTANT(setup_image_end_limit),
    EXPORT_CONSTANT(setup_default_heap_end_room),
    EXPORT_CONSTANT(extended_flag_capabilities),
    EXPORT_CONSTANT(info_magic_value),
    EXPORT_CONSTANT(highest_extra_type_value),
    EXPORT_CONSTANT(pt_load),
    EXPORT_CONSTANT(kernel_link_physical),
    EXPORT_CONSTANT(kernel_segment_alignment),
    EXPORT_CONSTANT(page_bytes),
    EXPORT_CONSTANT(large_page_bytes),
    EXPORT_CONSTANT(entries_per_table),
    EXPORT_CONSTANT(page_table_area_pages),
    EXPORT_CONSTANT(page_table_area_bytes),
    EXPORT_CONSTANT(entry32_map_bytes),
    EXPORT_CONSTANT(entry64_image_offset),
    EXPORT_CONSTANT(boot_code32_selector),
    EXPORT_CONSTANT(boot_code64_selector),
    EXPORT_CONSTANT(boot_data_selector),
    EXPORT_CONSTANT(boot_tss_selector),
    EXPORT_CONSTANT(boot_gdt_limit),
    EXPORT_CONSTANT(boot_tss_descriptor),
    EXPORT_CONSTANT(paging_trampoline_blob_bytes),
    EXPORT_CONSTANT(trampoline_patch_offset_field),
    // x86_arch.h
    EXPORT_CONSTANT(cr0_pg_bit),
    EXPORT_CONSTANT(cr0_pg),
    EXPORT_CONSTANT(cr0_long_mode),
    EXPORT_CONSTANT(cr4_pae),
    EXPORT_CONSTANT(cr4_la57_bit),
    EXPORT_CONSTANT(cr4_la57),
    EXPORT_CONSTANT(cr4_kept_at_entry64),
    EXPORT_CONSTANT(msr_ia32_misc_enable),
    EXPORT_CONSTANT(misc_enable_xd_bit_disable),
    EXPORT_CONSTANT(msr_ia32_efer),
    EXPORT_CONSTANT(efer_lme_bit),
    EXPORT_CONSTANT(efer_lme),
    EXPORT_CONSTANT(efer_lma),
    EXPORT_CONSTANT(cpuid_1_edx_kernel_needs),
    EXPORT_CONSTANT(cpuid_80000001_edx_lm),
    EXPORT_CONSTANT(page_shift),
    EXPORT_CONSTANT(level2_shift),
    EXPORT_CONSTANT(level3_shift),
    EXPORT_CONSTANT(level4_shift),
    EXPORT_CONSTANT(level5_shift),
    EXPORT_CONSTANT(pte_present),
    EXPORT_CONSTANT(pte_writable),
    EXPORT_CONSTANT(pte_user),
    EXPORT_CONSTANT(pte_accessed),
    EXPORT_CONSTANT(pte_dirty),
    EXPORT_CONSTANT(pte_large),
    EXPORT_CONSTANT(pte_global),
    EXPORT_CONSTANT(flat_code32_descriptor),
    EXPORT_CONSTANT(flat_code64_descriptor),
    EXPORT_CONSTANT(flat_data_descriptor),
    EXPORT_CONSTANT(pe_dos_signature),
    EXPORT_CONSTANT(pe_fixed_value),
    EXPORT_CONSTANT(pe_signature_value),
    EXPORT_CONSTANT(pe_machine_x86_64),
    EXPORT_CONSTANT(pe_machine_i386),
    EXPORT_CONSTANT(pe_image_characteristics),
    EXPORT_CONSTANT(pe_magic_pe32_plus),
    EXPORT_CONSTANT(pe_section_alignment),
    EXPORT_CONSTANT(pe_file_alignment),
    EXPORT_CONSTANT(pe_headers_bytes),
    EXPORT_CONSTANT(pe_subsystem_efi_application),
    EXPORT_CONSTANT(pe_dll_nx_compatible),
    EXPORT_CONSTANT(pe_section_initialised_discardable_read),
    EXPORT_CONSTANT(pe_section_code_execute_read),
    EXPORT_CONSTANT(pe_section_initialised_read_write),
    EXPORT_CONSTANT(pe_section_count),
    EXPORT_CONSTANT(pe_data_directory_count),
    EXPORT_CONSTANT(compat_entry_kind_entry_point),
    EXPORT_CONSTANT(handover64_entry_distance),
};

// The record names in first-seen order, each with its size.
std::vector<std::pair<std::string, std::size_t>> records() {
  std::vector<std::pair<std::string, std::size_t>> list;
  for (const auto& f : exported_fields()) {
    bool seen = false;
    for (const auto& r : list) seen = seen || r.first == f.record;
    if (!seen) list.emplace_back(f.record, f.record_size);
  }
  return list;
}

std::string macro_path(const std::string& path) {
  std::string name = path;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

void print_python() {
  std::printf(
      "\"\"\"Offsets and widths of the records in include/, as the compiler lays them\n"
      "out, and the constants shared with C++. Written by tools/records/record_layout;\n"
      "do not edit. tools/boot_records.py reads and writes fields through it.\"\"\"\n\n");
  std::printf("# record: (size, {field: (offset, width, number)}); number: an integer field\n");
  std::printf("RECORDS = {\n");
  for (const auto& [record, size] : records()) {
    std::printf("    '%s': (0x%zx, {\n", record.c_str(), size);
    for (const auto& f : exported_fields()) {
      if (f.record == record) {
        std::printf("        '%s': (0x%zx, %zu, %s),\n", f.field.c_str(), f.offset, f.width,
                    f.number ? "True" : "False");
      }
    }
    std::printf("    }),\n");
  }
  std::printf("}\n\n");
  for (const auto& c : exported_constants) std::printf("%s = 0x%llx\n", c.name, c.value);
}

void print_asm() {
  std::printf(
      "/* Offsets and widths of the records in include/, as the compiler lays them\n"
      " * out, and the constants shared with C++. Written by\n"
      " * tools/records/record_layout; do not edit.\n"
      " *   SIZEOF_<record>, OFFSET_<record>_<field>, WIDTH_<record>_<field>\n"
      " * (a field path's dots become underscores). */\n"
      "#pragma once\n\n");
  for (const auto& [record, size] : records()) {
    std::printf("#define SIZEOF_%s 0x%zx\n", record.c_str(), size);
    for (const auto& f : exported_fields()) {
      if (f.record != record) continue;
      const std::string name = record + "_" + macro_path(f.field);
      std::printf("#define OFFSET_%s 0x%zx\n", name.c_str(), f.offset);
      std::printf("#define WIDTH_%s %zu\n", name.c_str(), f.width);
    }
    std::printf("\n");
  }
  for (const auto& c : exported_constants) std::printf("#define %s 0x%llx\n", c.name, c.value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "python") == 0) {
    print_python();
  } else if (argc == 2 && std::strcmp(argv[1], "asm") == 0) {
    print_asm();
  } else {
    std::fprintf(stderr, "usage: record_layout python|asm\n");
    return 2;
  }
  return std::ferror(stdout) ? 1 : 0;
}
