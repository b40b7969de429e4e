// Intel TDX guest calls.
#include "confidential/tdx.h"

#include "confidential/confidential_state.h"
#include "loader/console.h"
#include "loader/cpu_features.h"
#include "loader/guest_hooks.h"
#include "loader/loader_state.h"
#include "port_io.h"

namespace {

// Page bytes by acceptance level.
constexpr u64 page_bytes_at_level[] = {0x1000, 0x200000, 0x40000000};
// The levels serve both as indexes into page_bytes_at_level and as the value put in RCX, so their
// numbering must match the array order.
static_assert(tdx_page_level_4k == 0 && tdx_page_level_2m == 1 && tdx_page_level_1g == 2);

// Returns the host's status from R10. R11 carries the sub-function out and the data read back.
u64 port_io_call(u64 size, u64 direction, u16 port, u64 value, u64* read_value) {
  tdx_register_block block{};
  block.r10 = tdvmcall_standard;
  block.r11 = tdvmcall_io_instruction;
  block.r12 = size;
  block.r13 = direction;
  block.r14 = port;
  block.r15 = value;
  const u64 status = tdx_vmcall_checked(&block);
  // Stored whatever the status is, so a reader must check the status before using the value.
  if (read_value) *read_value = block.r11;
  return status;
}

// The largest level at which address is aligned and remaining is at least
// one page; -1 when none.
int largest_level(u64 address, u64 remaining) {
  // With address 0x200000 and 0x300000 bytes left, 1 GiB fails the alignment test and level 1
  // fits. At 0x400000 the remaining 0x100000 bytes go in 4 KiB pages.
  for (int level = tdx_page_level_1g; level >= 0; --level) {
    const u64 bytes = page_bytes_at_level[level];
    if ((address & (bytes - 1)) == 0 && remaining >= bytes) return level;
  }
  return -1;
}

}  // namespace

bool cpuid_reports_tdx() {
  u32 eax, ebx, ecx, edx;
  cpuid_query(cpuid_leaf_tdx, 0, &eax, &ebx, &ecx, &edx);
  return ebx == tdx_signature_ebx && edx == tdx_signature_edx && ecx == tdx_signature_ecx;
}

[[noreturn]] void halt_on_tdvmcall_failure() {
  // With the console's ports behind hypercalls the message itself fails
  // again: halt silently then instead of recursing.
  if (confidential_zeroed.tdvmcall_failure_halting) cpu::halt_forever();
  // Set before printing, since the message may come straight back here through the port hooks.
  confidential_zeroed.tdvmcall_failure_halting = 1;
  halt_with_error("TDVMCALL failed. TDX module bug?");
}

u64 tdx_vmcall_checked(tdx_register_block* block) {
  block->rcx = tdvmcall_register_mask;
  // Two separate results: a failed TDCALL never returns to the caller, while the host's refusal of
  // the request comes back in R10.
  if (cpu::tdcall(tdcall_leaf_vp_vmcall, block, tdcall_form::all_registers) != 0)
    halt_on_tdvmcall_failure();
  return block->r10;
}

void tdvmcall_port_write_byte(u8 value, u16 port) {
  port_io_call(1, tdvmcall_io_out, port, value, nullptr);
}

u8 tdvmcall_port_read_byte(u16 port) {
  u64 value = 0;
  if (port_io_call(1, tdvmcall_io_in, port, 0, &value) != 0) return 0xff;
  return static_cast<u8>(value);
}

void tdvmcall_port_write_word(u16 value, u16 port) {
  port_io_call(2, tdvmcall_io_out, port, value, nullptr);
}

// Outside a TDX guest the port operations are left as they were.
void tdx_detect_and_hook_io() {
  if (!cpuid_reports_tdx()) return;
  loader_data.boot_port_io.read_byte = tdvmcall_port_read_byte;
  loader_data.boot_port_io.write_byte = tdvmcall_port_write_byte;
  loader_data.boot_port_io.write_word = tdvmcall_port_write_word;
}

// An empty range succeeds. On false, pages accepted before the failure stay accepted; nothing is
// rolled back.
bool tdx_accept_range(u64 start, u64 end) {
  for (u64 address = start; address < end;) {
    int level = largest_level(address, end - address);
    if (level < 0) return false;
    // An address aligned for one level is aligned for the smaller ones too, so stepping down needs
    // no new check. The outer loop picks the level afresh for the next address.
    for (;; --level) {
      if (level < 0) return false;
      tdx_register_block block{};
      // Alignment leaves the low 12 bits free for the level: 0x200000 at level 1 is passed as
      // 0x200001.
      block.rcx = address | static_cast<u64>(level);
      if (cpu::tdcall(tdcall_leaf_mem_page_accept, &block, tdcall_form::inputs_only) == 0) break;
    }
    address += page_bytes_at_level[level];
  }
  return true;
}
