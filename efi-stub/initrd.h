// The initial RAM disk on the UEFI roads: from a resident loader's
// LoadFile2 on the initrd media device path, else from "initrd=" files.
#pragma once

#include "boot_parameter_block.h"
#include "efi_initrd.h"
#include "efi_records.h"
#include "types.h"
#include "efi_protocol/device_path_from_text.h"

// The path a resident loader installs LoadFile2 on.
extern const vendor_media_device_path initrd_media_device_path;

// Finds, measures and publishes the initial RAM disk. EFI_SUCCESS: either
// a table was installed (its address stored through out_table when that is
// not null) or there is none (nothing stored). Any other status fails the
// boot, with nothing left allocated. loaded_image is the LOADED_IMAGE
// interface on the PE entry (files may then be read), else 0; soft_limit
// bounds the file buffer where the firmware can, hard_limit every buffer.
EFI_STATUS obtain_initrd(u64 loaded_image, u64 soft_limit, u64 hard_limit, u64* out_table);

// Reads the files that "option" words in the image's load options name, back
// to back into one buffer of pages. EFI_SUCCESS with both outputs 0 means
// none: nothing named, only empty files, or an image device without a file
// system. EFI_INVALID_PARAMETER: an output is null. Any other status is a
// failure (the firmware's, for a named file), with nothing left allocated
// and the outputs unwritten.
EFI_STATUS load_files_from_option(u64 loaded_image, const char16_t* option, u64 option_bytes,
                                  u64 soft_limit, u64 hard_limit, u64* out_address,
                                  u64* out_size);

// Copies a non-empty table's base and size into the block's fields.
void record_initrd_in_block(boot_parameter_block* block, const initrd_table& table);
