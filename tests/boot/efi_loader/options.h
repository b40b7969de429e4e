// The EFI test loader's options, its load options (QEMU's -append): words
// split at spaces (a word may hold spaces between double quotes), the
// unknown ones ignored.
//   entry=pe|compat|handover64|handover32   which entry (default: the width's
//                                           PE or handover entry)
//   stack=N                                 the stack pointer at the entry,
//                                           mod 16 (default 8 on x64, 12 on
//                                           IA32: as after a call)
//   realexit=0|1                            1: the firmware's own system table
//   tsc=0|1                                 1: a configuration table of
//                                           loader_tsc_table_guid holding the
//                                           time-stamp counter read just
//                                           before the jump into the image
//                                           ("efiloader: tsc table 0x...")
//   exitfail=N                              the recording table's
//                                           ExitBootServices refuses its first
//                                           N calls with EFI_INVALID_PARAMETER
//                                           ("efiloader: ExitBootServices
//                                           refused")
//   unaccepted=KIB[,OFFSET]                 a range of KIB KiB, OFFSET KiB past
//                                           a 2 MiB boundary, allocated here
//                                           and reported as unaccepted memory
//                                           (type 15) by the recording table's
//                                           GetMemoryMap ("efiloader:
//                                           unaccepted 0x...-0x...")
//   descriptors=N[,GROWTH]                  the recording table's GetMemoryMap
//                                           appends N descriptors that do not
//                                           merge (one page each, alternately
//                                           reserved and unusable, from
//                                           0xfe00000000) and GROWTH more at
//                                           every call it answers
//                                           EFI_BUFFER_TOO_SMALL
//   unaccepted_table=VERSION                with unaccepted=: the firmware's own
//                                           unaccepted-memory table of that
//                                           version, its span one unit below
//                                           the range's on, two bitmap bytes
//   vendor=TEXT                             the recording table's FirmwareVendor:
//                                           the UTF-16 of TEXT (at most 63
//                                           characters); a word may hold spaces
//                                           between double quotes, which are not
//                                           part of it: vendor="American Megatrends"
//   revision=HEX                            the recording table's header Revision
//   secureboot=N                            handover entries: the block's
//                                           secure_boot_status preset to N
//   mor=N                                   creates "MemoryOverwriteRequestControl"
//                                           (non-volatile, one byte N) first;
//                                           where the firmware refuses, the
//                                           recording runtime services serve
//                                           that variable themselves
//   mokstate=1|nv                           sets a volatile "MokSBStateRT" of 1
//                                           first, as a non-validating shim does
//                                           (nv: a non-volatile one)
//   loadfile2=BYTES                         installs EFI_LOAD_FILE2_PROTOCOL on
//                                           the initrd media device path,
//                                           serving BYTES bytes of the
//                                           sequence initrd_byte() makes
//   apple=BYTES                             installs fakes of Apple's firmware
//                                           protocols: device properties
//                                           (version 0x10000) serving a blob of
//                                           BYTES bytes of the sequence
//                                           initrd_byte() makes, answering
//                                           EFI_BUFFER_TOO_SMALL until the
//                                           buffer holds it, and apple_set_os
//                                           (version 2); each reports every
//                                           call on COM1 ("efiloader: apple
//                                           ...", "efiloader: apple_set_os ...")
//   memattr=record|fail                     installs EFI_MEMORY_ATTRIBUTE_PROTOCOL
//                                           (no firmware here has it): each
//                                           SetMemoryAttributes and
//                                           ClearMemoryAttributes call is
//                                           reported ("efiloader: memattr set
//                                           BASE LENGTH ATTRIBUTES status=...")
//                                           and changes nothing; with fail,
//                                           SetMemoryAttributes answers
//                                           EFI_ACCESS_DENIED
//   high=1                                  x64, entry=pe: the image loaded at the
//                                           lowest free page above 4 GiB
//                                           ("efiloader: image above 4 GiB at
//                                           0x...")
//   eventlog=1                              calls the TCG2 protocol's GetEventLog
//                                           (format 2) before starting the
//                                           image, so that the firmware keeps
//                                           its final-events table from then on
//                                           ("efiloader: GetEventLog status=...
//                                           location=... last=... truncated=...")
#pragma once

#include "firmware.h"
#include "efi_protocol/loaded_image.h"

using LOADED_IMAGE = NATIVE(EFI_LOADED_IMAGE_PROTOCOL);

struct options {
  char text[256] = {};  // as the load options held them
  char entry[16] = "";
  bool tsc_table = false;
  int stack = -1;
  bool real_exit = false;
  int exit_failures = 0;
  u64 unaccepted_kib = 0;
  u64 unaccepted_offset_kib = 0;
  int unaccepted_table = -1;
  uintn extra_descriptors = 0;
  uintn extra_growth = 0;
  char16_t vendor[64] = {};
  bool has_vendor = false;
  u32 revision = 0;
  bool has_revision = false;
  // Firmware variables and a resident loader's initial RAM disk.
  int secure_boot_preset = -1;
  int memory_overwrite = -1;
  bool mok_volatile = false;
  bool mok_non_volatile = false;
  u64 loadfile2_bytes = 0;
  u64 apple_blob_bytes = 0;
  // Memory protection and the paging switch.
  bool memory_attribute_record = false;
  bool memory_attribute_fail = false;
  bool image_above_4gib = false;
  // The TCG2 event log read before the image runs.
  bool read_event_log = false;
};

// The options of the loaded image, reported as "efiloader: options
// "TEXT""; entry and stack given their width's defaults.
options parse_options(const LOADED_IMAGE* image);
