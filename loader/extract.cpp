// The extraction driver: the last routine of the loader on the legacy and
// direct roads. Finishes the block, brings up the console, chooses and checks
// the kernel's load addresses, has the kernel unpacked and returns its entry.
#include "loader/extract.h"

#include "boot_parameter_block.h"
#include "loader/acpi.h"
#include "loader/console.h"
#include "loader/exception_tables.h"
#include "loader/guest_hooks.h"
#include "loader/heap.h"
#include "loader/kaslr.h"
#include "loader/loader_block.h"
#include "loader/loader_state.h"
#include "payload_format.h"
#include "loader/lib/cmdline.h"
#include "loader/page_tables.h"
#include "loader/serial_console.h"
#include "loader/unpack_kernel.h"
#include "physical_memory.h"
#include "port_io.h"

namespace {

// The heap lies in the image's copy above output: keeping it below 64 TiB
// keeps the loader and the destination there (also with 5-level paging).
constexpr u64 highest_heap_shift = 46;

}  // namespace

extern "C" u64 unpack_kernel_image(boot_parameter_block* block, u64 output) {
  block->header_copy.load_flag_bits &= static_cast<u8>(~load_flag_randomized);
  loader_data.boot_parameter_block_address = pointer_to_phys(block);
  u64 virt = kernel_link_physical;

  // The word whose first occurrence comes later wins.
  int encrypt_on = find_option_flag("mem_encrypt=on");
  int encrypt_off = find_option_flag("mem_encrypt=off");
  if (encrypt_on > encrypt_off)
    block->header_copy.extended_flag_bits |= extended_flag_memory_encryption;

  if (block->sanitize_sentinel != 0) sanitize_boot_parameter_block(block);

  configure_text_screen(block->display_record);
  loader_data.boot_port_io.read_byte = port_read_byte;
  loader_data.boot_port_io.write_byte = port_write_byte;
  loader_data.boot_port_io.write_word = port_write_word;
  tdx_detect_and_hook_io();
  if (memory_encryption_status & sev_status_es) {
    loader_data.boot_console.screen_cols = 0;
    loader_data.boot_console.screen_lines = 0;
  }
  configure_boot_serial_console();

  block->acpi_root_pointer = locate_acpi_root_pointer();

  loader_heap_init();

  u64 needed = kernel_region_bytes(carried_link_constants());

  pick_kaslr_load_addresses(pointer_to_phys(carried_payload()), &output, needed, &virt);

  if (output & (kernel_segment_alignment - 1))
    halt_with_error("Destination physical address inappropriately aligned");
  if (virt & (kernel_segment_alignment - 1))
    halt_with_error("Destination virtual address inappropriately aligned");
  if (loader_data.boot_heap.heap_base >> highest_heap_shift) halt_with_error("Destination address too large");
  if (virt + needed > kernel_virtual_span)
    halt_with_error("Destination virtual address is beyond the kernel mapping area");

  // The kernel is promised its whole region mapped, not only what the
  // unpacking happens to touch.
  ensure_identity_mapped(output, output + needed);

  if (init_unaccepted_table()) accept_range_via_bitmap(output, needed);

  u64 offset = static_cast<u64>(decompress_place_relocate_kernel(output, virt, halt_with_error));

  // Reported while the exception handling still stands: the console may
  // fault (an unmapped text screen, port output under SEV-ES).
  if (spurious_nmi_count != 0) {
    console_write_string("Spurious early NMIs ignored: ");
    console_write_number(spurious_nmi_count, 10, 1);
    console_write_string("\n");
  }
  teardown_boot_exception_handling();

  return output + offset;
}
