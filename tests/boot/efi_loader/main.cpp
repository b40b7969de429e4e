// The EFI test loader: a UEFI application (x64 or IA32, built with clang for
// the Windows target and lld-link) that starts the boot image it carries
// the way a PE loader or a handover loader would, through an entry the
// firmware here never uses (the compatibility entry) or with a stack
// alignment it never gives. Its options (options.h) are its load options.
// On x64 the loader reports the firmware's CR3 first ("efiloader: cr3
// 0x..."). An entry that returns (a 32-bit entry on a processor without
// long mode) is reported as "efiloader: returned 0x..." and QEMU ends with
// status 101.
#include "call_entry.h"
#include "console.h"
#include "event_log.h"
#include "fake_protocols.h"
#include "firmware.h"
#include "load_image.h"
#include "memory_map.h"
#include "options.h"
#include "recording_table.h"
#include "tsc_table.h"
#include "variables.h"

namespace {

void report_firmware_cr3() {
#if defined(__x86_64__)
  u64 cr3;
  asm volatile("mov %%cr3, %0" : "=r"(cr3));
  put("efiloader: cr3 ");
  put_hex(cr3, 16);
  put("\n");
#endif
}

}  // namespace

extern "C" status_t efi_main(uintn image_handle, SYSTEM_TABLE* system_table) {
  const auto* services = reinterpret_cast<const BOOT_SERVICES*>(system_table->BootServices);
  firmware = {system_table, services,
              reinterpret_cast<const RUNTIME_SERVICES*>(system_table->RuntimeServices)};
  const auto handle_protocol =
      member<status_t (*)(uintn, const EFI_GUID*, uintn*)>(services->HandleProtocol);
  uintn loaded = 0;
  if (handle_protocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded) & error_bit)
    fail("HandleProtocol(LOADED_IMAGE_PROTOCOL)");
  report_firmware_cr3();
  // o lives on this frame, which outlasts the image's run.
  const options o = parse_options(reinterpret_cast<const LOADED_IMAGE*>(loaded));

  const bool stamp = o.tsc_table && install_tsc_table();
  record_system_table(o.exit_failures);
  if (o.unaccepted_kib) reserve_unaccepted(o);
  record_runtime_services(recording_runtime_services());
  set_up_variables(o);
  if (o.loadfile2_bytes) install_initrd_load_file2(o.loadfile2_bytes);
  if (o.apple_blob_bytes) install_apple_protocols(o.apple_blob_bytes);
  if (o.memory_attribute_record) install_memory_attribute_protocol(o.memory_attribute_fail);
  if (o.read_event_log) read_tcg2_event_log();
  set_up_memory_map(o);
  const uintn table = finish_recording_table(o);

  const image_entry entry = load_image(o);
  put("efiloader: entering ");
  put(o.entry);
  put(" at ");
  put_uintn(entry.address);
  put(" stack ");
  put_hex(u64(o.stack), 1);
  put(o.real_exit ? " with the firmware's table\n" : " with the recording table\n");
  if (stamp) stamp_tsc_table();
  const uintn result = call_entry(entry.system_v, entry.address, image_handle, table, entry.block, o.stack);
  put("efiloader: returned ");
  put_uintn(result);
  put("\n");
  end_qemu(entry_returned);
}
