// Our own definitions of the measurement records on the UEFI road: the
// event the stub hands the TCG2 and confidential-computing measurement
// protocols (efi_protocol/tcg2.h, efi_protocol/cc_measurement.h), the TCG PC
// Client event-log layouts it sizes, the firmware's final-events table and
// the event-log table the stub publishes for the kernel (also read by the
// probe kernel). Everything is little-endian and packed.
#pragma once

#include "efi_guid.h"
#include "efi_protocol/cc_measurement.h"
#include "efi_protocol/tcg2.h"
#include "types.h"

#define EFI_TCG2_PACKED __attribute__((packed))

inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    make_efi_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID =
    make_efi_guid(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46);
// The table the stub publishes for the kernel.
inline constexpr EFI_GUID event_log_table_guid =
    make_efi_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

// GetEventLog formats.
inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
// Event types (TCG PC Client Platform Firmware Profile).
inline constexpr u32 EV_NO_ACTION = 3;
inline constexpr u32 EV_EVENT_TAG = 6;

// EFI_TCG2_EVENT (EFI_CC_EVENT has the same layout, MrIndex in place of
// PCRIndex) carrying a TCG_PCClientTaggedEvent; the tagged data follows.
struct EFI_TCG2_PACKED efi_tagged_measurement_event {
  u32 Size;            // the whole event, tagged data included
  u32 HeaderSize;      // HeaderSize to EventType: 14
  u16 HeaderVersion;   // 1
  u32 PCRIndex;        // or the CC MrIndex
  u32 EventType;       // EV_EVENT_TAG
  u32 tagged_event_id;
  u32 tagged_event_data_size;
};
static_assert(sizeof(efi_tagged_measurement_event) == 26);
CHECK_FIELD(efi_tagged_measurement_event, Size, 0, 4);
CHECK_FIELD(efi_tagged_measurement_event, HeaderSize, 4, 4);
CHECK_FIELD(efi_tagged_measurement_event, HeaderVersion, 8, 2);
CHECK_FIELD(efi_tagged_measurement_event, PCRIndex, 10, 4);
CHECK_FIELD(efi_tagged_measurement_event, EventType, 14, 4);
CHECK_FIELD(efi_tagged_measurement_event, tagged_event_id, 18, 4);
CHECK_FIELD(efi_tagged_measurement_event, tagged_event_data_size, 22, 4);
inline constexpr u32 efi_tcg2_event_header_bytes = 14;
inline constexpr u16 efi_tcg2_event_header_version = 1;

// TCG_PCR_EVENT: every event of a TCG 1.2 log and the first event of a
// crypto-agile one (SHA-1 digest); the event data follows.
struct EFI_TCG2_PACKED tcg_pcr_event {
  u32 PCRIndex;
  u32 EventType;
  u8 Digest[20];
  u32 EventSize;
};
static_assert(sizeof(tcg_pcr_event) == 0x20);
CHECK_FIELD(tcg_pcr_event, PCRIndex, 0x00, 4);
CHECK_FIELD(tcg_pcr_event, EventType, 0x04, 4);
CHECK_FIELD(tcg_pcr_event, Digest, 0x08, 20);
CHECK_FIELD(tcg_pcr_event, EventSize, 0x1c, 4);

// The data of a crypto-agile log's first event (the log header)
// up to its algorithm count; numberOfAlgorithms {u16 algorithm id, u16
// digest size} pairs follow, then the vendor information.
struct EFI_TCG2_PACKED tcg_log_header_event_head {
  u8 signature[16];  // tcg_log_header_signature and its NUL
  u32 platformClass;
  u8 specVersionMinor;
  u8 specVersionMajor;
  u8 specErrata;
  u8 uintnSize;
  u32 numberOfAlgorithms;
};
static_assert(sizeof(tcg_log_header_event_head) == 28);
CHECK_FIELD(tcg_log_header_event_head, signature, 0, 16);
CHECK_FIELD(tcg_log_header_event_head, platformClass, 16, 4);
CHECK_FIELD(tcg_log_header_event_head, uintnSize, 23, 1);
CHECK_FIELD(tcg_log_header_event_head, numberOfAlgorithms, 24, 4);
struct EFI_TCG2_PACKED tcg_algorithm_digest_size {
  u16 algorithmId;
  u16 digestSize;
};
static_assert(sizeof(tcg_algorithm_digest_size) == 4);
CHECK_FIELD(tcg_algorithm_digest_size, digestSize, 2, 2);
inline constexpr char tcg_log_header_signature[16] = "Spec ID Event03";

// TCG_PCR_EVENT2 up to its digest count: count {u16 algorithm id, digest}
// entries follow, then the u32 event-data size and the data.
struct EFI_TCG2_PACKED tcg_pcr_event2_head {
  u32 PCRIndex;
  u32 EventType;
  u32 digest_count;
};
static_assert(sizeof(tcg_pcr_event2_head) == 12);
CHECK_FIELD(tcg_pcr_event2_head, PCRIndex, 0, 4);
CHECK_FIELD(tcg_pcr_event2_head, EventType, 4, 4);
CHECK_FIELD(tcg_pcr_event2_head, digest_count, 8, 4);
inline constexpr u16 TPM_ALG_SHA1 = 0x0004;
inline constexpr u16 TPM_ALG_SHA256 = 0x000b;

// EFI_TCG2_FINAL_EVENTS_TABLE (and the CC one): crypto-agile events follow.
struct EFI_TCG2_PACKED efi_tcg2_final_events_table {
  u64 Version;
  u64 NumberOfEvents;
};
static_assert(sizeof(efi_tcg2_final_events_table) == 16);
CHECK_FIELD(efi_tcg2_final_events_table, Version, 0, 8);
CHECK_FIELD(efi_tcg2_final_events_table, NumberOfEvents, 8, 8);

// The event-log table under event_log_table_guid; log_length bytes of the
// firmware's log follow, from its first event. The stub allocates 12 bytes
// besides the log.
struct EFI_TCG2_PACKED event_log_table {
  u32 log_length;
  u32 final_events_length;  // bytes of the final-events table's events at copy time
  u8 log_format;            // 1: TCG 1.2 (SHA-1); 2: crypto-agile
};
static_assert(sizeof(event_log_table) == 9);
CHECK_FIELD(event_log_table, log_length, 0, 4);
CHECK_FIELD(event_log_table, final_events_length, 4, 4);
CHECK_FIELD(event_log_table, log_format, 8, 1);
inline constexpr u32 event_log_table_allocation_extra = 12;

#undef EFI_TCG2_PACKED
