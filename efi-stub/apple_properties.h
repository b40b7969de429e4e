// The EFI stub's Apple step (main flow, after the option ROMs): on firmware
// whose vendor is exactly "Apple", the device-properties blob becomes a
// type-5 extra-data record; on 64-bit Apple firmware, listed machine models
// (the SMBIOS product name) are told the operating system through
// apple_set_os. Nothing here fails the boot.
#pragma once

#include "boot_parameter_block.h"
#include "types.h"

// The machine models that get the announcement, in comparison order.
inline constexpr int apple_model_count = 8;
inline constexpr int apple_model_slot_bytes = 15;
extern const char apple_model_table[apple_model_count][apple_model_slot_bytes];

// Fetches of the whole blob into a record, at most: the firmware may ask
// for more room after each (EFI_BUFFER_TOO_SMALL), but only while the size
// it asks for grows.
inline constexpr u32 device_properties_fetch_limit = 4;

// The main flow's step.
void apple_firmware_setup(boot_parameter_block* block);

// Its pieces. The system table's FirmwareVendor is UTF-16 "Apple", its NUL
// included.
bool firmware_vendor_is_apple();
// The blob, linked as a type-5 record at the chain's end only when the
// fetch succeeded.
void record_device_properties(boot_parameter_block* block);
// Whether product (NUL-terminated) is one of apple_model_table's names.
bool apple_model_listed(const char* product);
// The SMBIOS product name checked against the table, then apple_set_os:
// vendor "Apple Inc." (version 2 and later), then version "Mac OS X 10.9"
// (version 1 and later). 64-bit firmware only.
void announce_os_to_apple_firmware();
