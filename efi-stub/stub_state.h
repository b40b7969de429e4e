// The EFI stub's mutable state: options, firmware handles and warn-once
// flags in one record in the zero-initialised data, so every road starts at
// the defaults (a handover clears the zero data). Three objects stay apart
// because the entries' assembly and the image checker reach them by name:
// stub_log_level in the initialised data (efi-stub/console.h), and the
// firmware width and system table that the mixed-mode start-up sets
// (efi-stub/firmware_calls.h).
#pragma once

#include "efi-stub/graphics_output.h"
#include "efi_records.h"
#include "types.h"

struct stub_state {
  // Set only by parse_stub_options from the block's command line.
  // ("efi=nosoftreserve" goes to loader_data.option_nosoftreserve, beside
  // honours_soft_reserved_memory in the loader's shared code.)
  u8 option_nokaslr = 0;
  u8 option_noinitrd = 0;
  u8 option_no5lvl = 0;
  s32 option_mem_encrypt = 0;
  u8 option_nochunk = 0;
  u8 option_novamap = 0;
  u8 option_disable_early_pci_dma = 0;
  graphics_request_record graphics_request = {};  // what "video=efifb:" asked for
  // Warn-once flags of the load-option reader.
  u8 warned_load_option_descriptor = 0;
  u8 warned_optional_data_workaround = 0;

  // Firmware interfaces of the main flow, 0 until located.
  u64 loaded_image = 0;
  u64 dxe_services_table = 0;
  u64 memory_attribute_protocol = 0;
  u64 device_path_from_text_interface = 0;  // EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL
  // The command-line word that keeps the placement from being randomized.
  const char* kaslr_blocking_word = nullptr;

  // Two pages below 4 GiB (EfiLoaderData), 0 = none: page 1 the paging
  // trampoline's code padded with NOPs, page 2 room for a new top-level
  // table.
  u64 paging_trampoline_copy = 0;
  // The status of making the trampoline's code page executable (EFI_SUCCESS
  // when nothing was prepared), until paging_switch_ready has looked at it.
  EFI_STATUS paging_trampoline_protection = EFI_SUCCESS;
};

extern stub_state stub_data;
