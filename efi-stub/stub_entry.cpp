// efi_stub_entry, the main flow of every UEFI road, and its failure path.
#include "efi-stub/stub_entry.h"

#include "boot_parameter_block.h"
#include "confidential/sev_guest.h"
#include "efi-stub/apple_properties.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/firmware_variables.h"
#include "efi-stub/initrd.h"
#include "efi-stub/memory_map.h"
#include "efi-stub/paging_switch.h"
#include "efi-stub/pci_devices.h"
#include "efi-stub/random_placement.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/graphics_output.h"
#include "efi-stub/measurement.h"
#include "efi-stub/stub_state.h"
#include "loader/guest_hooks.h"
#include "loader/kaslr.h"
#include "loader/lib/cmdline.h"
#include "loader/lib/memory.h"
#include "loader/loader_state.h"
#include "loader/random_source.h"
#include "loader/unpack_kernel.h"
#include "physical_memory.h"
#include "processor.h"
#include "efi_dxe_services.h"
#include "efi_protocol/loaded_image.h"
#include "efi_protocol/memory_acceptance.h"
#include "efi_protocol/memory_attribute.h"

namespace {

constexpr u8 pe_loader_kind = 0x21;
constexpr u32 ami_revision_limit = 0x20000;  // UEFI 2.0
constexpr char16_t ami_vendor[] = u"American Megatrends";
// Splits the seed: the low half picks the physical slot, the high half the virtual address.
constexpr u64 low_half = 0xffffffffu;

// After a failed step's own message: the generic line, then Exit.
[[noreturn]] void fail(u64 handle, EFI_STATUS status) {
  stub_log_message(STUB_LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
  exit_to_firmware(handle, status);
}

bool ami_firmware_v2_or_older() {
  const u32 revision = read_system_table([](auto* t) { return t->Hdr.Revision; });
  const u64 vendor = read_system_table([](auto* t) { return t->FirmwareVendor; });
  if (revision > ami_revision_limit || vendor == 0) return false;
  // The size includes the terminating NUL, so the whole vendor string must match, not just its
  // beginning.
  return bytes_differ(phys_to_pointer<const void>(vendor), ami_vendor, sizeof ami_vendor) == 0;
}

}  // namespace

// The halt keeps the promise not to return even if the firmware's Exit comes back.
void exit_to_firmware(u64 image_handle, EFI_STATUS status) {
  efi_exit(image_handle, status);
  cpu::halt_forever();
}

// Returning lets the decompression end with its -1 result, on which efi_stub_entry frees the
// region and exits.
void report_decompression_failure(const char* message) {
  stub_log_message(STUB_LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

// Runs in one fixed order: block and command line, checks and options, kernel placement, the
// tables and records that need boot services, then the exit and the jump. Up to the exit a failure
// goes back to the firmware; after it there is nothing to return to.
void efi_stub_entry(u64 handle, u64 system_table, u64 block_address) {
  // Without a table there is no Exit to call.
  if (system_table == 0) cpu::halt_forever();
  // Set before any firmware call, since those helpers are not passed the table.
  firmware_system_table = system_table;
  if (phys_to_pointer<const EFI_TABLE_HEADER>(system_table)->Signature != EFI_SYSTEM_TABLE_SIGNATURE)
    exit_to_firmware(handle, EFI_INVALID_PARAMETER);

  EFI_STATUS status;
  // No block means the firmware started the image directly, so the stub builds what a handover
  // loader would have supplied.
  if (block_address == 0) {
    status = efi_handle_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &stub_data.loaded_image);
    if (efi_error(status)) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
      exit_to_firmware(handle, status);
    }
    status = allocate_pages_below(sizeof(boot_parameter_block), &block_address, ~u64{0});
    if (efi_error(status)) exit_to_firmware(handle, status);
    auto* fresh = phys_to_pointer<boot_parameter_block>(block_address);
    // Allocated pages hold leftover data, and a field not set below must read as 0.
    fill_bytes(fresh, 0, sizeof *fresh);
    fresh->header_copy.root_read_only = header_root_read_only;
    fresh->header_copy.video_mode_request = video_mode_request_normal;
    fresh->header_copy.loader_kind = pe_loader_kind;
    fresh->header_copy.initrd_limit = header_initrd_limit;
    const u64 line = build_command_line_from_load_options(stub_data.loaded_image);
    if (line == 0) {
      // The block goes back first, because the firmware keeps running after Exit.
      free_pages_range(sizeof(boot_parameter_block), block_address);
      exit_to_firmware(handle, EFI_OUT_OF_RESOURCES);
    }
    // The block has no limit on its address or the line's, so the pointer is split: 0x123456000 is
    // stored as 0x23456000 here and 1 in the high field.
    fresh->header_copy.cmdline_address = u32(line);
    fresh->cmdline_address_high = u32(line >> 32);
  }
  auto* block = phys_to_pointer<boot_parameter_block>(block_address);

  const u64 unsupported = snp_unsupported_features(read_sev_status());
  if (unsupported) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                     static_cast<unsigned long long>(unsupported));
    exit_to_firmware(handle, EFI_UNSUPPORTED);
  }

  // From here on 0 means that there is no usable table; a table with a wrong signature is reset to
  // that as well.
  stub_data.dxe_services_table = lookup_system_config_table(DXE_SERVICES_TABLE_GUID);
  if (stub_data.dxe_services_table &&
      *phys_to_pointer<const u64>(stub_data.dxe_services_table) != DXE_SERVICES_SIGNATURE) {
    stub_log_message(STUB_LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    stub_data.dxe_services_table = 0;
  }
  // Kept only when the firmware has the protocol: a failed lookup may leave
  // anything in its out-variable.
  u64 attribute_protocol = 0;
  if (!efi_error(efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attribute_protocol)))
    stub_data.memory_attribute_protocol = attribute_protocol;

  status = efi_setup_5level_paging();
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");
    fail(handle, status);
  }

  // Joins the halves for both kinds of block, fresh or handed over. The high half is widened
  // before the shift, or its bits would be lost.
  const u64 line = u64{block->cmdline_address_high} << 32 | block->header_copy.cmdline_address;
  const char* command_line = line ? phys_to_pointer<const char>(line) : nullptr;
  // Only remembered here; it matters further down, where it turns off the random physical address.
  if (command_line) stub_data.kaslr_blocking_word = find_memory_limiting_word(command_line);
  status = parse_stub_options(command_line);
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to parse options\n");
    fail(handle, status);
  }
  status = paging_switch_ready();
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");
    fail(handle, status);
  }
  // Zero or a negative value leaves the flag as the block brought it.
  if (stub_data.option_mem_encrypt > 0)
    block->header_copy.extended_flag_bits |= extended_flag_memory_encryption;

  loader_data.boot_parameter_block_address = block_address;
  const link_constants& constants = carried_link_constants();
  const u64 region_bytes = kernel_region_bytes(constants);
  u64 seed = 0;
  // The address used under nokaslr, where the seed also stays 0 and placement takes the first
  // slot.
  u64 virt = kaslr_virtual_base;
  // A block from a handover loader may say "randomized" already.
  block->header_copy.load_flag_bits &= u8(~load_flag_randomized);
  if (!stub_data.option_nokaslr) {
    // The status is not needed: without a firmware RNG, the value mixed in below still supplies
    // the seed.
    get_random_bytes_from_rng(sizeof seed, reinterpret_cast<u8*>(&seed));
    seed ^= mix_random_long("EFI");
    // Scales the high half of the seed to an offset below span minus extent, so the kernel's end
    // stays inside the span: 0x80000000 gives half of that distance. Clearing the low bits then
    // aligns the address downwards.
    virt = ((((kaslr_virtual_span - constants.kernel_memory_extent) * (seed >> 32)) >> 32) +
            kaslr_virtual_base) &
           ~(stub_region_alignment - 1);
    if (ami_firmware_v2_or_older()) {
      stub_log_message(STUB_LOG_DEBUG
                       "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
      // A low half of 0 makes random_placement_allocate take the first slot; the virtual address
      // was already chosen and stays random.
      seed &= ~low_half;
    } else if (stub_data.kaslr_blocking_word) {
      stub_log_message(STUB_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                       stub_data.kaslr_blocking_word);
      seed &= ~low_half;
    }
    block->header_copy.load_flag_bits |= load_flag_randomized;
  }

  u64 region = 0;
  // The upper bound is the largest address the firmware's own word can hold, which matters on
  // 32-bit firmware.
  status = random_placement_allocate(region_bytes, stub_region_alignment, &region, seed & low_half,
                                     EfiLoaderCode, stub_region_minimum,
                                     firmware_uintn_max());
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  const s64 entry_offset =
      decompress_place_relocate_kernel(region, virt, report_decompression_failure);
  // Any other value is the entry's offset from the start of the region, added to it at the final
  // jump.
  if (entry_offset == -1) {
    free_pages_range(region_bytes, region);
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    fail(handle, EFI_LOAD_ERROR);
  }

  // The kernel's code lies in two separate ranges, and both must be executable before the jump.
  status = make_range_executable(region, constants.main_code_length);
  if (!efi_error(status))
    status = make_range_executable(region + constants.entry_code_offset, constants.entry_code_length);
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  u64 initrd = 0;
  // The limit comes from the block: set above for a fresh one, otherwise the handover loader's
  // own.
  status = obtain_initrd(stub_data.loaded_image, block->header_copy.initrd_limit, ~u64{0}, &initrd);
  if (efi_error(status)) fail(handle, status);
  // Without a table (or with an empty one) a handover loader's fields stay.
  if (initrd) record_initrd_in_block(block, *phys_to_pointer<const initrd_table>(initrd));

  record_secure_boot_status(block);
  request_memory_overwrite();
  // The seed table is optional; the boot goes on whatever this returns.
  install_random_seed_table();
  install_tpm_event_log_table();

  // Clears what a handover loader left, so old display data cannot mix with what is found now.
  fill_bytes(&block->display_record, 0, sizeof block->display_record);
  fill_bytes(block->edid_copy, 0, sizeof block->edid_copy);
  configure_graphics_output(&block->display_record, block->edid_copy);
  record_pci_option_roms(block);
  apple_firmware_setup(block);

  u64 acceptance = 0;
  if (!efi_error(efi_locate_protocol(&memory_acceptance_protocol, &acceptance)) && acceptance) {
    // The protocol's first word is its function, called with the interface as its argument. A
    // failure is only logged.
    const EFI_STATUS accepted = call_firmware(read_firmware_uintn(acceptance, 0), acceptance);
    if (efi_error(accepted))
      stub_log_message(STUB_LOG_ERROR "ERROR: Memory acceptance protocol failed\n");
  }

  // Tells a failure before the first ExitBootServices call, which can still be reported, from one
  // after it.
  bool boot_services_gone = false;
  status = exit_boot(handle, block, &boot_services_gone);
  if (efi_error(status)) {
    // After the first ExitBootServices call only GetMemoryMap and
    // ExitBootServices may be called: no message, no Exit.
    if (boot_services_gone) cpu::halt_forever();
    stub_log_message(STUB_LOG_ERROR "ERROR: exit_boot() failed!\n");
    fail(handle, status);
  }

  setup_sev_guest(block);
  // Comes after the exit because the firmware's services rely on the paging mode they were started
  // in.
  switch_paging_mode();
  efi_enter_kernel(region + u64(entry_offset), block_address);
}
