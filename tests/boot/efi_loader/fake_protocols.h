// The protocols the EFI test loader installs before the entry, which no
// firmware here has.
#pragma once

#include "types.h"

// loadfile2=BYTES: EFI_LOAD_FILE2_PROTOCOL on the initrd media device path,
// serving BYTES bytes of the initrd_byte() sequence ("efiloader: loadfile2
// bytes=...").
void install_initrd_load_file2(u64 bytes);

// apple=BYTES: device properties serving a blob of BYTES bytes of the
// initrd_byte() sequence, and apple_set_os ("efiloader: apple protocols,
// blob bytes=...").
void install_apple_protocols(u64 blob_bytes);

// memattr=record|fail: EFI_MEMORY_ATTRIBUTE_PROTOCOL reporting each call
// ("efiloader: memattr protocol recording" or "... failing").
void install_memory_attribute_protocol(bool fails);

// bytes bytes of the initrd_byte() sequence, seeded with bytes, in zeroed
// loader data: the boot harness makes the same.
u64 allocate_sequence(u64 bytes);
