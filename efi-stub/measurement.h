// Measurements into PCR 9 and the TPM event log handed to the kernel.
//
// measure_tagged_event_data extends PCR 9 with the initial RAM disk or the
// load options as a tagged event, through EFI_TCG2_PROTOCOL or, without a
// TPM, through EFI_CC_MEASUREMENT_PROTOCOL. install_tpm_event_log_table
// copies the firmware's event log into the event_log_table configuration
// table. The log sizing reads bytes the firmware wrote: every walk is
// bounded by sizes the caller gives (in the image, the table's 32-bit
// length fields), and an event that breaks a bound cannot be sized.
#pragma once

#include "efi_records.h"
#include "efi_tcg2.h"
#include "types.h"
#include "efi_protocol/cc_measurement.h"
#include "efi_protocol/tcg2.h"

// Rows of measurement_descriptor: the event a measurement logs.
inline constexpr u32 measurement_initrd = 0;
inline constexpr u32 measurement_load_options = 1;

struct measurement_descriptor {
  u32 pcr_number;
  u32 tagged_event_id;
  u32 text_length;  // bytes of event_text used, NUL included
  char event_text[52];
};
static_assert(sizeof(measurement_descriptor) == 64);
static_assert(offsetof(measurement_descriptor, tagged_event_id) == 4);
static_assert(offsetof(measurement_descriptor, text_length) == 8);
static_assert(offsetof(measurement_descriptor, event_text) == 12);

extern const measurement_descriptor measurement_descriptors[2];

// Extends PCR 9 with bytes bytes at buffer as event `event` (a row above):
// EFI_SUCCESS, EFI_UNSUPPORTED (silently) when neither protocol exists,
// else the failing status after the level-4 warning.
EFI_STATUS measure_tagged_event_data(u64 buffer, u64 bytes, u32 event);

// Publishes the firmware's event log as event_log_table. EFI_SUCCESS once
// installed; any other status leaves no table (only a failed allocation
// prints).
EFI_STATUS install_tpm_event_log_table();

// The digest sizes of a crypto-agile log, from its first event.
struct tcg_digest_sizes {
  u64 list;   // address of count tcg_algorithm_digest_size pairs
  u32 count;  // 0: the first event is no log header event
};

// The first event at first, which lies within readable bytes: a SHA-1
// event of PCR 0, type EV_NO_ACTION, a zero digest, data starting with
// tcg_log_header_signature and a nonzero algorithm count whose list lies within
// its data. Anything else gives count 0.
tcg_digest_sizes read_log_header_event(u64 first, u64 readable);

// The bytes of the crypto-agile event at event, which must lie wholly
// within readable bytes; 0 when it cannot be sized (no header sizes,
// another digest count, an algorithm the first event does not list, an
// empty event of type 0, or a part beyond readable).
u64 crypto_agile_event_size(u64 event, u64 readable, const tcg_digest_sizes& sizes);

struct tpm_event_log_extent {
  u32 log_length;
  u32 final_events_length;
};

// Sizes a log of format 1 or 2 from location (nonzero) to the event at
// last_entry (0: an empty log), whose bytes lie within log_readable bytes
// from location, and the events of the final-events table at final_events
// (0: none; format 2 only), which lies within final_readable bytes. False
// for a bad log: last_entry below location, or a log that breaks
// log_readable with its last event of format 1.
bool size_tpm_event_log(u64 location, u64 last_entry, u32 format, u64 log_readable,
                        u64 final_events, u64 final_readable, tpm_event_log_extent* extent);

// The bounds the image sizes with: the table's length is a u32 that leaves
// room for its 12 extra bytes; the final events' length is a u32.
inline constexpr u64 event_log_bytes_limit = 0xffffffffu - event_log_table_allocation_extra;
inline constexpr u64 final_events_bytes_limit = sizeof(efi_tcg2_final_events_table) + 0xffffffffull;
