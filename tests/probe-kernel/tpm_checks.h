// The probe kernel's reading of the measurements it is handed: the events of
// the crypto-agile log in the event-log table, and the TPM2_PCR_Read command
// and answer it exchanges with the TPM. Pure functions over bytes, tested on
// the host (tests/unit/probe_tpm_test.cpp).
#pragma once

#include "types.h"

namespace probe {

// One event of a crypto-agile log.
struct log_event {
  u32 pcr;
  u32 type;
  u32 tag_id;         // the tagged event id of an EV_EVENT_TAG event, else 0
  const u8* sha256;   // its SHA-256 digest (32 bytes), null when it has none
};

// Calls each for every event after the log header event of the log's length
// bytes, in order; the number of events, or -1 when the log is malformed
// (no log header event first, or an event that does not fit).
int walk_crypto_agile_log(const u8* log, u64 length, void (*each)(const log_event&, void*),
                          void* context);

// TPM2_PCR_Read of one SHA-256 PCR (as the TCG's Trusted Platform Module
// Library, "Commands", defines it): the command's bytes, big-endian as the TPM
// takes them.
inline constexpr u32 pcr_read_command_bytes = 20;
void pcr_read_command(u32 pcr, u8 (&command)[pcr_read_command_bytes]);
// The PCR's value from the TPM's answer of bytes bytes: true when the
// answer succeeded and holds exactly that PCR's SHA-256 value.
bool parse_pcr_read_response(const u8* response, u64 bytes, u32 pcr, u8 (&digest)[32]);

}  // namespace probe
