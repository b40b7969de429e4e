#include "efi-stub/paging_switch.h"

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "efi-stub/stub_entry.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "efi_memory_descriptor.h"
#include "loader/guest_hooks.h"
#include "loader/lib/memory.h"
#include "loader/loader_state.h"
#include "loader/page_tables.h"
#include "loader/paging_level.h"
#include "physical_memory.h"
#include "x86_arch.h"
#include "efi_dxe_services.h"
#include "efi_protocol/memory_attribute.h"

extern "C" {
constinit const u64 switch_gdt[switch_gdt_entries] = {0, flat_code32_descriptor_accessed,
                                                         flat_code64_descriptor_accessed};
}

namespace {

constexpr u64 page_mask = ~(page_bytes - 1);
constexpr u64 trampoline_pages_bytes = 2 * page_bytes;
constexpr u32 largest_leaf_without_leaf7 = 6;

// The physical address of a top-level pointer (CR3 or a table entry): the
// address bits without the encryption bit.
u64 table_address(u64 value) {
  return value & loader_paging.table_entry_address_mask & ~memory_encryption_mask & page_mask;
}

// The trampoline will run: there is a copy and the firmware's level (CR4's
// LA57) is not the one the options want.
bool paging_switch_due(u64 cr4) {
  if (!firmware_is_64bit || stub_data.paging_trampoline_copy == 0) return false;
  return ((cr4 & cr4_la57) != 0) != (stub_data.option_no5lvl == 0);
}

bool processor_has_la57() {
  if (cpu::cpuid(0).eax <= largest_leaf_without_leaf7) return false;
  return (cpu::cpuid(7, 0).ecx & cpuid_7_ecx_la57) != 0;
}

EFI_STATUS set_memory_attributes(u64 protocol, u64 base, u64 bytes, u64 attributes) {
  return call_protocol<EFI_MEMORY_ATTRIBUTE_PROTOCOL_X64, EFI_MEMORY_ATTRIBUTE_PROTOCOL_IA32>(
      protocol, [](auto* p) { return p->SetMemoryAttributes; }, protocol, efi_u64_by_value{base},
      efi_u64_by_value{bytes}, efi_u64_by_value{attributes});
}

EFI_STATUS clear_memory_attributes(u64 protocol, u64 base, u64 bytes, u64 attributes) {
  return call_protocol<EFI_MEMORY_ATTRIBUTE_PROTOCOL_X64, EFI_MEMORY_ATTRIBUTE_PROTOCOL_IA32>(
      protocol, [](auto* p) { return p->ClearMemoryAttributes; }, protocol, efi_u64_by_value{base},
      efi_u64_by_value{bytes}, efi_u64_by_value{attributes});
}

EFI_STATUS get_memory_attributes(u64 protocol, u64 base, u64 bytes, u64* attributes) {
  *attributes = 0;
  return call_protocol<EFI_MEMORY_ATTRIBUTE_PROTOCOL_X64, EFI_MEMORY_ATTRIBUTE_PROTOCOL_IA32>(
      protocol, [](auto* p) { return p->GetMemoryAttributes; }, protocol, efi_u64_by_value{base},
      efi_u64_by_value{bytes}, attributes);
}

// What make_range_executable reads of a GCD descriptor, at either width.
struct gcd_descriptor {
  u64 base;
  u64 length;
  u64 attributes;
  u32 type;
};

EFI_STATUS get_memory_space_descriptor(u64 address, gcd_descriptor* out) {
  if (firmware_is_64bit) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64 d{};
    const EFI_STATUS status = call_protocol<EFI_DXE_SERVICES_X64, EFI_DXE_SERVICES_IA32>(
        stub_data.dxe_services_table, [](auto* t) { return t->GetMemorySpaceDescriptor; },
        efi_u64_by_value{address}, &d);
    *out = {d.BaseAddress, d.Length, d.Attributes, d.GcdMemoryType};
    return status;
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR_IA32 d{};
  const EFI_STATUS status = call_protocol<EFI_DXE_SERVICES_X64, EFI_DXE_SERVICES_IA32>(
      stub_data.dxe_services_table, [](auto* t) { return t->GetMemorySpaceDescriptor; },
      efi_u64_by_value{address}, &d);
  *out = {d.BaseAddress, d.Length, d.Attributes, d.GcdMemoryType};
  return status;
}

EFI_STATUS set_memory_space_attributes(u64 base, u64 bytes, u64 attributes) {
  return call_protocol<EFI_DXE_SERVICES_X64, EFI_DXE_SERVICES_IA32>(
      stub_data.dxe_services_table, [](auto* t) { return t->SetMemorySpaceAttributes; },
      efi_u64_by_value{base}, efi_u64_by_value{bytes}, efi_u64_by_value{attributes});
}

// The DXE path: drops RO and XP (and every other attribute) from the memory
// descriptors over [start, end). Failures are warnings.
void unprotect_with_dxe_services(u64 start, u64 end) {
  for (u64 a = start; a < end;) {
    gcd_descriptor d;
    if (efi_error(get_memory_space_descriptor(a, &d))) return;
    const u64 descriptor_end = d.base + d.length;
    // Only a descriptor that holds a moves the walk on: one of no length,
    // ending at or before a or wrapping would repeat for ever, and one that
    // starts past a would give an overlap of negative length.
    if (d.length == 0 || descriptor_end < d.base || d.base > a || descriptor_end <= a) return;
    const bool memory =
        d.type == EfiGcdMemoryTypeSystemMemory || d.type == EfiGcdMemoryTypeMoreReliable;
    if (memory && (d.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
      const u64 from = d.base > start ? d.base : start;
      const u64 to = descriptor_end < end ? descriptor_end : end;
      const EFI_STATUS status = set_memory_space_attributes(from, to - from, EFI_MEMORY_WB);
      if (efi_error(status)) {
        stub_log_message(STUB_LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                         from, to, status);
        return;
      }
    }
    a = descriptor_end;
  }
}

}  // namespace

paging_switch_processor processor_paging_switch_operations() {
  paging_switch_processor p;
  p.read_cr3 = cpu::read_cr3;
  p.read_cr4 = cpu::read_cr4;
  p.disable_interrupts = cpu::disable_interrupts;
  p.load_gdt = cpu::load_gdt;
  p.call_trampoline = cpu::call_paging_trampoline;
  return p;
}

EFI_STATUS make_range_executable(u64 start, u64 bytes) {
  const u64 range_start = start & page_mask;
  const u64 range_end = (start + bytes + page_bytes - 1) & page_mask;
  const u64 range_bytes = range_end - range_start;

  if (stub_data.memory_attribute_protocol) {
    EFI_STATUS status =
        set_memory_attributes(stub_data.memory_attribute_protocol, range_start, range_bytes, EFI_MEMORY_RO);
    if (efi_error(status)) {
      stub_log_message(STUB_LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
      return status;
    }
    status =
        clear_memory_attributes(stub_data.memory_attribute_protocol, range_start, range_bytes, EFI_MEMORY_XP);
    if (efi_error(status)) {
      stub_log_message(STUB_LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
      return status;
    }
    return EFI_SUCCESS;
  }
  if (stub_data.dxe_services_table) unprotect_with_dxe_services(range_start, range_end);
  return EFI_SUCCESS;
}

void remap_image_code_readonly(u64 base, u64 bytes, u64 code_bytes) {
  const u64 protocol = stub_data.memory_attribute_protocol;
  if (!protocol) return;
  if (code_bytes > bytes) code_bytes = bytes;
  u64 attributes;
  EFI_STATUS status = get_memory_attributes(protocol, base, bytes, &attributes);
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                     status);
    return;
  }
  if (efi_error(set_memory_attributes(protocol, base, code_bytes, EFI_MEMORY_RO)))
    stub_log_message(STUB_LOG_WARNING "WARNING: Failed to remap code region read-only\n");
  if (attributes & EFI_MEMORY_XP) {
    if (efi_error(clear_memory_attributes(protocol, base, code_bytes, EFI_MEMORY_XP)))
      stub_log_message(STUB_LOG_WARNING "WARNING: Failed to remap code region executable\n");
  } else if (bytes > code_bytes &&
             efi_error(set_memory_attributes(protocol, base + code_bytes, bytes - code_bytes,
                                             EFI_MEMORY_XP))) {
    stub_log_message(STUB_LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}

EFI_STATUS efi_setup_5level_paging() {
  // 32-bit firmware: the kernel gets the mixed-mode 4-level map.
  if (!firmware_is_64bit || !processor_has_la57()) return EFI_SUCCESS;

  u64 pages = 0;
  EFI_STATUS status = allocate_pages_below(trampoline_pages_bytes, &pages, switch_table_limit);
  if (efi_error(status)) return status;

  // Page 1: the code, NOPs to the end, the far jump relocated to the copy.
  u8* code = phys_to_pointer(pages);
  u16 patch_offset;
  move_bytes(&patch_offset, paging_trampoline_blob + trampoline_patch_offset_field, sizeof patch_offset);
  move_bytes(code, paging_trampoline_blob, trampoline_patch_offset_field);
  fill_bytes(code + trampoline_patch_offset_field, trampoline_page_fill,
             page_bytes - trampoline_patch_offset_field);
  u32 jump_target;
  move_bytes(&jump_target, code + patch_offset, sizeof jump_target);
  jump_target += static_cast<u32>(pages);
  move_bytes(code + patch_offset, &jump_target, sizeof jump_target);

  // A page the firmware keeps execute-protected would fault after the exit,
  // where nothing can be reported; whether that stops the boot is known
  // only once the options are (paging_switch_ready).
  stub_data.paging_trampoline_protection = make_range_executable(pages, page_bytes);
  stub_data.paging_trampoline_copy = pages;
  return EFI_SUCCESS;
}

EFI_STATUS paging_switch_ready() {
  const EFI_STATUS protection = stub_data.paging_trampoline_protection;
  if (stub_data.paging_trampoline_copy == 0 || !efi_error(protection)) return EFI_SUCCESS;
  const bool due = paging_switch_due(cpu::read_cr4());
  // The switch never runs from a page that may be execute-protected.
  free_pages_range(trampoline_pages_bytes, stub_data.paging_trampoline_copy);
  stub_data.paging_trampoline_copy = 0;
  stub_data.paging_trampoline_protection = EFI_SUCCESS;
  return due ? protection : EFI_SUCCESS;
}

void switch_paging_mode_with(const paging_switch_processor& processor) {
  if (!firmware_is_64bit || stub_data.paging_trampoline_copy == 0) return;
  if (!paging_switch_due(processor.read_cr4())) return;
  const bool want_five_level = stub_data.option_no5lvl == 0;

  const u64 new_table = stub_data.paging_trampoline_copy + page_bytes;
  const u64 current_top = table_address(processor.read_cr3());
  u64 table;
  if (want_five_level) {
    // The firmware's level-4 table becomes the only one under a new level 5.
    auto* entries = phys_to_pointer<u64>(new_table);
    fill_bytes(entries, 0, page_bytes);
    entries[0] = current_top | switch_top_entry_flags;
    table = new_table;
  } else {
    // The level-4 table under entry 0; the trampoline needs it below 4 GiB.
    table = table_address(phys_to_pointer<const u64>(current_top)[0]);
    if (table > switch_table_limit) {
      move_bytes(phys_to_pointer(new_table), phys_to_pointer(table), page_bytes);
      table = new_table;
    }
  }

  // The trampoline runs with paging off for a few instructions, and the
  // firmware's interrupt gates name selectors the new GDT does not have:
  // interrupts go off before the GDT changes and stay off for the kernel.
  processor.disable_interrupts();
  const descriptor_table_register gdtr{switch_gdt_limit, pointer_to_phys(switch_gdt)};
  processor.load_gdt(gdtr);
  processor.call_trampoline(stub_data.paging_trampoline_copy, table);
}

void switch_paging_mode() { switch_paging_mode_with(processor_paging_switch_operations()); }
