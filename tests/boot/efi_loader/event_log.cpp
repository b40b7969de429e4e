/*
 * Finds the TCG2 protocol through the boot services, asks it for the event log and prints the
 * answer. A missing protocol ends the loader, while an error from GetEventLog itself is only
 * reported.
 */
#include "event_log.h"

#include "console.h"
#include "efi_tcg2.h"
#include "firmware.h"
#include "efi_protocol/tcg2.h"

using TCG2 = NATIVE(EFI_TCG2_PROTOCOL);

void read_tcg2_event_log() {
  const auto locate =
      member<status_t (*)(const EFI_GUID*, uintn, uintn*)>(firmware.services->LocateProtocol);
  uintn protocol = 0;
  if (locate(&EFI_TCG2_PROTOCOL_GUID, 0, &protocol) & error_bit || !protocol)
    fail("LocateProtocol(TCG2)");
  const auto* tcg2 = reinterpret_cast<const TCG2*>(protocol);
  // Zeroed so that the report prints defined values even when the call fails without writing them.
  u64 location = 0, last_entry = 0;
  u8 truncated = 0;
  const status_t status = member<status_t (*)(uintn, u32, u64*, u64*, u8*)>(tcg2->GetEventLog)(
      protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
  put("efiloader: GetEventLog status=");
  put_uintn(status);
  put(" location=");
  put_hex(location, 16);
  put(" last=");
  put_hex(last_entry, 16);
  put(" truncated=");
  put_hex(truncated, 2);
  put("\n");
}
