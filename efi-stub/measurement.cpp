#include "efi-stub/measurement.h"

#include "checked_arithmetic.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "efi_memory_descriptor.h"
#include "loader/lib/memory.h"
#include "physical_memory.h"
#include "efi_protocol/cc_measurement.h"
#include "efi_protocol/tcg2.h"

// Indexed by the event argument of measure_tagged_event_data, so the rows must keep the order of
// measurement_initrd (0) and measurement_load_options (1). sizeof counts the closing NUL, which is
// therefore logged with the text.
constinit const measurement_descriptor measurement_descriptors[2] = {
    {9, 0x8F3B22EC, sizeof("Tesso initrd"), "Tesso initrd"},
    {9, 0x8F3B22ED, sizeof("LOADED_IMAGE::LoadOptions"), "LOADED_IMAGE::LoadOptions"},
};
static_assert(sizeof("Tesso initrd") == 13 && sizeof("LOADED_IMAGE::LoadOptions") == 26);

namespace {

// Events vary in length and follow each other without padding, so a field can sit at any address;
// copying bytes avoids a misaligned load. There is no bounds check here: callers compare with the
// readable size first.
template <typename T>
T read_at(u64 address) {
  T value;
  copy_bytes(&value, phys_to_pointer<const u8>(address), sizeof value);
  return value;
}

enum class measurer { tcg2, cc };

// HashLogExtendEvent(this, flags 0, data, bytes, event) of either protocol.
EFI_STATUS hash_log_extend_event(measurer kind, u64 protocol, u64 data, u64 bytes, u64 event) {
  const efi_u64_by_value flags{0}, address{data}, length{bytes};
  if (kind == measurer::tcg2)
    return call_protocol<EFI_TCG2_PROTOCOL_X64, EFI_TCG2_PROTOCOL_IA32>(
        protocol, [](auto* p) { return p->HashLogExtendEvent; }, protocol, flags, address, length,
        event);
  return call_protocol<EFI_CC_MEASUREMENT_PROTOCOL_X64, EFI_CC_MEASUREMENT_PROTOCOL_IA32>(
      protocol, [](auto* p) { return p->HashLogExtendEvent; }, protocol, flags, address, length,
      event);
}

// GetEventLog(this, format, &location, &last_entry, &truncated); the two
// addresses are 8 bytes at both widths and stay 0 unless written.
EFI_STATUS get_event_log(measurer kind, u64 protocol, u32 format, u64* location, u64* last_entry) {
  *location = 0;
  *last_entry = 0;
  u8 truncated = 0;  // never looked at
  if (kind == measurer::tcg2)
    return call_protocol<EFI_TCG2_PROTOCOL_X64, EFI_TCG2_PROTOCOL_IA32>(
        protocol, [](auto* p) { return p->GetEventLog; }, protocol, format, location, last_entry,
        &truncated);
  return call_protocol<EFI_CC_MEASUREMENT_PROTOCOL_X64, EFI_CC_MEASUREMENT_PROTOCOL_IA32>(
      protocol, [](auto* p) { return p->GetEventLog; }, protocol, format, location, last_entry,
      &truncated);
}

// LocateProtocol that counts a null interface as none.
bool locate(const EFI_GUID& guid, u64* interface) {
  return !efi_error(efi_locate_protocol(&guid, interface)) && *interface != 0;
}

}  // namespace

EFI_STATUS measure_tagged_event_data(u64 buffer, u64 bytes, u32 event) {
  if (event > measurement_load_options) return EFI_INVALID_PARAMETER;
  const measurement_descriptor& row = measurement_descriptors[event];

  measurer kind = measurer::tcg2;
  u64 protocol = 0;
  // Stays 9 with TCG2; with the CC protocol MapPcrToMrIndex replaces it by the register that
  // stands for that PCR.
  u32 index = row.pcr_number;
  EFI_STATUS status = EFI_SUCCESS;
  if (!locate(EFI_TCG2_PROTOCOL_GUID, &protocol)) {
    if (!locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol)) return EFI_UNSUPPORTED;
    kind = measurer::cc;
    // Mapped into a local first: the event does not exist yet.
    status = call_protocol<EFI_CC_MEASUREMENT_PROTOCOL_X64, EFI_CC_MEASUREMENT_PROTOCOL_IA32>(
        protocol, [](auto* p) { return p->MapPcrToMrIndex; }, protocol, row.pcr_number, &index);
  }

  // 0 means nothing was allocated, which the cleanup at the end tests. Each step runs only while
  // the status is good, so a failed mapping skips allocation and logging but still reaches the
  // warning.
  u64 event_record = 0;
  if (!efi_error(status))
    status = efi_allocate_pool(EfiLoaderData, u64{row.text_length} + sizeof(efi_tagged_measurement_event),
                               &event_record);
  if (!efi_error(status)) {
    efi_tagged_measurement_event head{};
    // Size covers the fixed head plus the text (13 bytes for the initrd row), while
    // tagged_event_data_size counts the text alone.
    head.Size = row.text_length + u32{sizeof(efi_tagged_measurement_event)};
    head.HeaderSize = efi_tcg2_event_header_bytes;
    head.HeaderVersion = efi_tcg2_event_header_version;
    head.PCRIndex = index;
    head.EventType = EV_EVENT_TAG;
    head.tagged_event_id = row.tagged_event_id;
    head.tagged_event_data_size = row.text_length;
    u8* out = phys_to_pointer<u8>(event_record);
    copy_bytes(out, &head, sizeof head);
    copy_bytes(out + sizeof head, row.event_text, row.text_length);
    status = hash_log_extend_event(kind, protocol, buffer, bytes, event_record);
  }
  if (efi_error(status))
    stub_log_message(STUB_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n",
                     int(event), status);
  if (event_record) efi_free_pool(event_record);
  return status;
}

tcg_digest_sizes read_log_header_event(u64 first, u64 readable) {
  const tcg_digest_sizes none{0, 0};
  if (readable < sizeof(tcg_pcr_event)) return none;
  const auto event = read_at<tcg_pcr_event>(first);
  if (event.PCRIndex != 0 || event.EventType != EV_NO_ACTION) return none;
  for (u8 b : event.Digest)
    if (b != 0) return none;
  // The event's data, its algorithm list included, lies within readable.
  if (event.EventSize < sizeof(tcg_log_header_event_head) ||
      event.EventSize > readable - sizeof(tcg_pcr_event))
    return none;
  const u64 data = first + sizeof(tcg_pcr_event);
  const auto head = read_at<tcg_log_header_event_head>(data);
  if (bytes_differ(head.signature, tcg_log_header_signature, sizeof head.signature)) return none;
  const u64 list_room = event.EventSize - sizeof(tcg_log_header_event_head);
  // Dividing the room instead of multiplying the count avoids overflow with a huge count. With
  // 4-byte pairs, 10 bytes of room hold 2, so a count of 3 is refused.
  if (head.numberOfAlgorithms == 0 ||
      head.numberOfAlgorithms > list_room / sizeof(tcg_algorithm_digest_size))
    return none;
  // The list address points into the firmware's log, not to a copy, so the log must stay in place
  // while these sizes are used.
  return {data + sizeof(tcg_log_header_event_head), head.numberOfAlgorithms};
}

// Steps over the head, an algorithm id and digest for each listed algorithm, a 32-bit data length
// and the data. With one SHA-1 and one SHA-256 digest that is the head plus (2 + 20) + (2 + 32) +
// 4 = 60 bytes, plus the data.
u64 crypto_agile_event_size(u64 event, u64 readable, const tcg_digest_sizes& sizes) {
  if (sizes.count == 0 || readable < sizeof(tcg_pcr_event2_head)) return 0;
  const auto head = read_at<tcg_pcr_event2_head>(event);
  if (head.digest_count != sizes.count) return 0;
  // at never passes readable, so no sum below can wrap.
  u64 at = sizeof(tcg_pcr_event2_head);
  for (u32 i = 0; i < head.digest_count; ++i) {
    if (readable - at < sizeof(u16)) return 0;
    const u16 algorithm = read_at<u16>(event + at);
    at += sizeof(u16);
    // All ones marks an algorithm that is not in the list; 0 could not be told from a listed size
    // of 0.
    u64 digest_bytes = ~u64{0};
    for (u32 k = 0; k < sizes.count; ++k) {
      const auto pair = read_at<tcg_algorithm_digest_size>(sizes.list + u64{k} * sizeof(tcg_algorithm_digest_size));
      if (pair.algorithmId == algorithm) {
        digest_bytes = pair.digestSize;
        break;
      }
    }
    if (digest_bytes == ~u64{0} || readable - at < digest_bytes) return 0;
    at += digest_bytes;
  }
  if (readable - at < sizeof(u32)) return 0;
  const u32 data_bytes = read_at<u32>(event + at);
  at += sizeof(u32);
  if (data_bytes == 0 && head.EventType == 0) return 0;
  if (readable - at < data_bytes) return 0;
  return at + data_bytes;
}

bool size_tpm_event_log(u64 location, u64 last_entry, u32 format, u64 log_readable,
                        u64 final_events, u64 final_readable, tpm_event_log_extent* extent) {
  *extent = {0, 0};
  u64 log_length = 0;
  tcg_digest_sizes sizes{0, 0};
  if (last_entry != 0) {
    // The order test comes first because the subtraction would wrap for a last_entry below
    // location.
    if (last_entry < location || last_entry - location > log_readable) return false;
    const u64 span = last_entry - location;
    u64 last_bytes = 0;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
      if (log_readable - span < sizeof(tcg_pcr_event)) return false;
      // Widened to 64 bits before the addition, so an EventSize near 4 GiB cannot wrap and slip
      // past the next check.
      last_bytes = u64{read_at<tcg_pcr_event>(last_entry).EventSize} + sizeof(tcg_pcr_event);
      if (last_bytes > log_readable - span) return false;
    } else {
      // The first event ends where the last begins, unless it is the last.
      sizes = read_log_header_event(location, span ? span : log_readable);
      // An event that cannot be sized gives 0 here, not a failure: the copied log then ends just
      // before it, at span bytes.
      last_bytes = crypto_agile_event_size(last_entry, log_readable - span, sizes);
    }
    // With location 0x1000, last_entry 0x1200 and a last event of 0x50 bytes this is 0x250. It
    // stays within log_readable, so under event_log_bytes_limit it fits the u32 field.
    log_length = span + last_bytes;
  } else if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
    // An empty log still needs its header event read, because the final events are sized with the
    // same digest lengths.
    sizes = read_log_header_event(location, log_readable);
  }

  u64 final_length = 0;
  if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 && final_events != 0 &&
      final_readable >= sizeof(efi_tcg2_final_events_table)) {
    const u64 count = read_at<efi_tcg2_final_events_table>(final_events).NumberOfEvents;
    // The count is read as a signed 32-bit number: nothing is walked unless
    // it is positive.
    const s32 events = s32(u32(count));
    u64 at = final_events + sizeof(efi_tcg2_final_events_table);
    // Upper bound of final_length; final_events_bytes_limit makes it 0xffffffff, which still fits
    // the u32 field.
    const u64 room = final_readable - sizeof(efi_tcg2_final_events_table);
    for (s32 i = 0; count != 0 && i < events; ++i) {
      const u64 bytes = crypto_agile_event_size(at, room - final_length, sizes);
      // Events ahead of the first one that cannot be sized still count. Without a valid header
      // event sizes.count is 0, so the walk ends at once with length 0.
      if (bytes == 0) break;
      final_length += bytes;
      at += bytes;
    }
  }
  *extent = {u32(log_length), u32(final_length)};
  return true;
}

EFI_STATUS install_tpm_event_log_table() {
  u64 protocol = 0, location = 0, last_entry = 0, final_events = 0;
  u32 format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_STATUS status;
  if (locate(EFI_TCG2_PROTOCOL_GUID, &protocol)) {
    status = get_event_log(measurer::tcg2, protocol, format, &location, &last_entry);
    if (!efi_error(status) && location != 0) {
      final_events = lookup_system_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      // final_events stays 0 on this path, as the final-events table is sized only for the
      // crypto-agile format.
      format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
      status = get_event_log(measurer::tcg2, protocol, format, &location, &last_entry);
      if (efi_error(status)) return status;
    }
  } else {
    if (!locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol)) return EFI_NOT_FOUND;
    status = get_event_log(measurer::cc, protocol, format, &location, &last_entry);
    if (efi_error(status)) return status;
    final_events = lookup_system_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
  }
  // Catches a success with a null location from the format 1 retry or the CC protocol, whose
  // branches test only the status.
  if (location == 0) return EFI_NOT_FOUND;

  tpm_event_log_extent extent;
  if (!size_tpm_event_log(location, last_entry, format, event_log_bytes_limit, final_events,
                          final_events_bytes_limit, &extent))
    return EFI_LOAD_ERROR;

  u64 table = 0;
  // ACPI reclaim memory stays intact after boot services end until the kernel chooses to reuse it,
  // which boot-services memory would not.
  status = efi_allocate_pool(EfiACPIReclaimMemory,
                             u64{extent.log_length} + event_log_table_allocation_extra, &table);
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return status;
  }
  u8* out = phys_to_pointer<u8>(table);
  fill_bytes(out, 0, u64{extent.log_length} + event_log_table_allocation_extra);
  event_log_table head{};
  head.log_length = extent.log_length;
  head.final_events_length = extent.final_events_length;
  head.log_format = u8(format);
  copy_bytes(out, &head, sizeof head);
  copy_bytes(out + sizeof head, phys_to_pointer<const u8>(location), extent.log_length);

  // Installed only once the copy is complete. From then on the table entry refers to the buffer,
  // so it is freed only when installing fails.
  status = efi_install_configuration_table(&event_log_table_guid, table);
  if (efi_error(status)) efi_free_pool(table);
  return status;
}
