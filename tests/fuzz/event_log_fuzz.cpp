// The TPM event log the firmware hands over: size_tpm_event_log over a
// fuzzed log (TCG 1.2 or crypto-agile) with a fuzzed last entry, and a
// fuzzed final-events table, each allocated to its exact length and given
// as the bytes the walks may read, so that a read past either is an ASan
// finding. Properties: a good log's length lies between the last entry's
// offset and the log's bytes; the final events' length fits in the table;
// only a log with a last entry is refused.
#include <vector>

#include "efi-stub/measurement.h"
#include "fuzz/fuzz_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();
  const u32 format = control & 1 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  const u16 last_offset = in.take<u16>();
  const u16 log_bytes = in.take<u16>();
  const std::vector<u8> log = in.take_bytes(log_bytes);
  const std::vector<u8> final_table = in.rest();

  fuzz_memory_reset();
  const u64 location = fuzz_memory_place(log.data(), log.size());
  u64 last_entry = location + last_offset;
  if (control & 4) last_entry = 0;
  if (control & 8) last_entry = location - 1 - last_offset;  // below the log
  const u64 final_events = control & 2 ? fuzz_memory_place(final_table.data(), final_table.size()) : 0;
  const u64 final_readable = control & 2 ? final_table.size() : 0;

  tpm_event_log_extent extent{1, 1};
  const bool good =
      size_tpm_event_log(location, last_entry, format, log.size(), final_events, final_readable, &extent);
  if (!good) {
    FUZZ_ASSERT(last_entry != 0);
    FUZZ_ASSERT(extent.log_length == 0 && extent.final_events_length == 0);
  } else {
    FUZZ_ASSERT(extent.log_length <= log.size());
    if (last_entry != 0) FUZZ_ASSERT(extent.log_length >= last_entry - location);
    else FUZZ_ASSERT(extent.log_length == 0);
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || !final_events)
      FUZZ_ASSERT(extent.final_events_length == 0);
    else
      FUZZ_ASSERT(extent.final_events_length + sizeof(efi_tcg2_final_events_table) <= final_table.size() ||
                  extent.final_events_length == 0);
  }
  fuzz_memory_reset();
  return 0;
}
