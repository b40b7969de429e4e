// The EFI stub's memory services, the exit from boot services and the
// conversion of the final memory map into the block's legacy map.
#pragma once

#include "boot_parameter_block.h"
#include "efi_memory_descriptor.h"
#include "efi_records.h"
#include "types.h"

// Extra descriptors of room in every map copy, for the map's growth between
// the size probe and the read (and, for the extension record, between the
// pre-exit map and the final one).
inline constexpr u32 memory_map_slack_descriptors = 32;
// Legacy-map entries of one extension record.
inline constexpr u32 legacy_entry_bytes = sizeof(memory_map_entry);
// e801_memory_kib on the UEFI roads.
inline constexpr u32 uefi_e801_memory_kib = 0x8000;

// VendorTable of the first configuration-table entry with this GUID, or 0.
u64 lookup_system_config_table(const EFI_GUID& guid);
// AllocatePages(AllocateMaxAddress, EfiLoaderData) of ceil(bytes / 4 KiB)
// pages at or below limit (and 4 GiB on 32-bit firmware); *address is
// written only on success.
EFI_STATUS allocate_pages_below(u64 bytes, u64* address, u64 limit);
// FreePages of ceil(bytes / 4 KiB) pages; nothing for 0 bytes.
void free_pages_range(u64 bytes, u64 address);

// Reads the memory map into a new pool buffer (firmware_memory_map) with
// room for 32 more descriptors; when publish, the buffer is installed as
// the firmware_memory_map_guid table first (EfiACPIReclaimMemory).
EFI_STATUS fetch_memory_map_copy(u64* map, bool publish);

struct exit_boot_context {
  u64 boot_parameter_block;
  u64 handoff;
};
using exit_boot_callback = EFI_STATUS (*)(u64 map, exit_boot_context* context);

// Reads and publishes the final map, runs callback, calls ExitBootServices;
// on EFI_INVALID_PARAMETER reads the map once more into the same buffer,
// runs callback again and makes a second and last attempt. *exit_called
// tells whether ExitBootServices was called at all (after that only
// GetMemoryMap and ExitBootServices may be called, whatever it answered).
EFI_STATUS exit_boot_services_with_retry(u64 image_handle, exit_boot_context* context,
                                         exit_boot_callback callback, bool* exit_called);
// Fills the block's firmware_handoff from the map; always EFI_SUCCESS.
EFI_STATUS record_memory_map_in_boot_block(u64 map, exit_boot_context* context);

// The legacy map from the final map that firmware_handoff describes, with
// entries past 128 in extension (capacity bytes, 0 = none), linked into the
// block's extra-data chain only when used; a descriptor whose size or end
// does not fit in 64 bits is dropped. Calls no firmware service. When
// the final map needs more room than the extension has, or the extension
// cannot be linked (a loader's chain with no end within the walk bound),
// keeps what fits and returns EFI_BUFFER_TOO_SMALL; every unaccepted range
// of the map is recorded all the same.
EFI_STATUS convert_memory_map_to_legacy(boot_parameter_block* block, u64 extension,
                                        u64 capacity);

// The exit step of the main flow: the pre-exit map sizes the extension
// record, the unaccepted-memory table is installed, boot services are left
// and the legacy map is made. *boot_services_gone is set once
// ExitBootServices has been called (a failure then must not call the
// firmware again).
EFI_STATUS exit_boot(u64 image_handle, boot_parameter_block* block, bool* boot_services_gone);
