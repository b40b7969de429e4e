/*
 * Implements the cpu:: functions on one global state object instead of real instructions. A test
 * scripts that object through fake_cpu(); the code under test then takes its answers from it and
 * leaves logs and counters there. Optional on_ handlers observe a call or supply its answer. The
 * object outlives a single test, and reset_fake_cpu() discards handlers along with values, so it
 * has to run before any scripting.
 */
#include "fakes/fake_processor.h"

#include <cstdio>
#include <cstdlib>

#ifdef FAKES_REPORT_TO_GTEST
#include <gtest/gtest.h>
#endif

namespace {
fake_processor the_cpu;

// A read of an MSR the test never set: the real processor would answer a
// value the test has not chosen, or fault. A unit test fails; any other
// user of the fake stops.
void unset_msr_read(u32 msr) {
#ifdef FAKES_REPORT_TO_GTEST
  ADD_FAILURE() << "RDMSR 0x" << std::hex << msr << ": an MSR the test never set";
#else
  std::fprintf(stderr, "fake processor: RDMSR 0x%x: an MSR the test never set\n", msr);
  std::abort();
#endif
}
}  // namespace

fake_processor& fake_cpu() { return the_cpu; }
void reset_fake_cpu() { the_cpu = fake_processor{}; }

namespace cpu {

cpuid_result cpuid(u32 leaf, u32 subleaf) {
  the_cpu.cpuid_log.push_back({leaf, subleaf});
  // Runs ahead of the lookup, so the handler can still change the leaf about to be answered.
  if (the_cpu.on_cpuid) the_cpu.on_cpuid(leaf, subleaf);
  auto& leaves = the_cpu.cpuid_leaves;
  if (auto it = leaves.find({leaf, subleaf}); it != leaves.end()) return it->second;
  // An entry for subleaf 0 also answers subleaves that have none of their own: with just {4, 0}
  // set, a query for {4, 3} returns it.
  if (auto it = leaves.find({leaf, 0}); it != leaves.end() && subleaf != 0) return it->second;
  return {};
}
u64 read_msr(u32 msr) {
  if (the_cpu.on_read_msr) the_cpu.on_read_msr(msr);
  const auto it = the_cpu.msrs.find(msr);
  if (it != the_cpu.msrs.end()) return it->second;
  unset_msr_read(msr);
  // Reached in the gtest build, where ADD_FAILURE() records the failure and lets the test go on.
  return 0;
}
void write_msr(u32 msr, u64 value) { the_cpu.msrs[msr] = value; }
u64 read_cr0() { return the_cpu.cr0; }
void write_cr0(u64 v) { the_cpu.cr0 = v; }
u64 read_cr2() { return the_cpu.cr2; }
u64 read_cr3() { return the_cpu.cr3; }
void write_cr3(u64 v) {
  // While the handler runs, read_cr3() still gives the old value.
  if (the_cpu.on_write_cr3) the_cpu.on_write_cr3(v);
  the_cpu.cr3 = v;
}
u64 read_cr4() { return the_cpu.cr4; }
void write_cr4(u64 v) { the_cpu.cr4 = v; }
bool rdrand64(u64* value) {
  // An empty queue and a queued nullopt both report failure and leave *value untouched, but the
  // nullopt is used up, so a script can fail a few times and then succeed.
  if (the_cpu.rdrand_answers.empty()) return false;
  auto answer = the_cpu.rdrand_answers.front();
  the_cpu.rdrand_answers.pop_front();
  if (!answer) return false;
  *value = *answer;
  return true;
}
u64 rdtsc() {
  // Returns the count before the step: tsc 100 with tsc_step 10 reads 100, 110, 120. With a step
  // of 0 time stands still, and a loop waiting for the TSC to advance would not end.
  u64 t = the_cpu.tsc;
  the_cpu.tsc += the_cpu.tsc_step;
  return t;
}
u8 in8(u16 port) {
  u8 v = the_cpu.on_read8(port);
  the_cpu.port_log.push_back({port_access::read8, port, v});
  return v;
}
void out8(u8 value, u16 port) {
  the_cpu.port_log.push_back({port_access::write8, port, value});
  if (the_cpu.on_write) the_cpu.on_write(port, value, false);
}
void out16(u16 value, u16 port) {
  the_cpu.port_log.push_back({port_access::write16, port, value});
  if (the_cpu.on_write) the_cpu.on_write(port, value, true);
}
void pause() { ++the_cpu.pauses; }
void halt() { ++the_cpu.halts; }
[[noreturn]] void halt_forever() {
  ++the_cpu.halts;
  // Leaves by exception, since a [[noreturn]] function must not return to its caller.
  throw cpu_halted{};
}
void load_idt(const descriptor_table_register& idtr) { the_cpu.idtr = idtr; }
void store_idt(descriptor_table_register* idtr) { *idtr = the_cpu.idtr; }
void load_gdt(const descriptor_table_register& gdtr) { the_cpu.gdtr = gdtr; }
u64 read_flags() { return the_cpu.flags; }
void fpu_init_and_store(u16* status_word, u16* control_word) {
  the_cpu.cr0_at_fninit.push_back(the_cpu.cr0);
  // Without an FPU the caller's words keep their earlier values, which is what a probe can detect;
  // CR0 has been recorded by then.
  if (!the_cpu.fpu_words) return;
  *status_word = the_cpu.fpu_words->first;
  *control_word = the_cpu.fpu_words->second;
}
void memory_fence() { ++the_cpu.memory_fences; }
void flush_cache_line(u64 address) { the_cpu.flushed_cache_lines.push_back(address); }
void call_paging_trampoline(u64 code, u64 top_table) {
  the_cpu.paging_trampoline_calls.push_back({code, top_table});
  if (the_cpu.on_paging_trampoline) the_cpu.on_paging_trampoline(code, top_table);
  the_cpu.cr3 = top_table;
  // Toggles LA57 (bit 12), so the same call models a switch from 4-level to 5-level paging and
  // back.
  the_cpu.cr4 ^= u64{1} << 12;
}


u64 tdcall(u64 leaf, tdx_register_block* block, tdcall_form form) {
  the_cpu.tdcall_log.push_back({leaf, form, *block});
  if (!the_cpu.on_tdcall) throw cpu_undefined_opcode{};
  // The handler works on a copy, so its register changes reach the caller with the all-registers
  // form and are dropped otherwise.
  tdx_register_block registers = *block;
  const u64 rax = the_cpu.on_tdcall(leaf, registers);
  if (form == tdcall_form::all_registers) *block = registers;
  return rax;
}

void vmgexit() {
  vmgexit_registers unused{};
  vmgexit(&unused);
}
void vmgexit(vmgexit_registers* registers) {
  ++the_cpu.vmgexits;
  if (the_cpu.on_vmgexit) the_cpu.on_vmgexit(*registers);
}
pvalidate_result pvalidate(u64 virt, u32 page_size, u32 validate) {
  the_cpu.pvalidate_log.push_back({virt, page_size, validate});
  if (the_cpu.on_pvalidate) return the_cpu.on_pvalidate(virt, page_size, validate);
  return {0, false};
}
u32 rmpadjust(u64 address, u32 page_size, u64 attributes) {
  the_cpu.rmpadjust_log.push_back({address, page_size, attributes});
  if (the_cpu.on_rmpadjust) return the_cpu.on_rmpadjust(address, page_size, attributes);
  return 0;
}
// An index the test never set reads as 0, unlike an unset MSR, which is a failure.
u64 xgetbv(u32 index) { return the_cpu.xcrs[index]; }
void disable_interrupts() {
  the_cpu.flags &= ~u64{0x200};
  the_cpu.interrupt_flag_log.push_back(false);
}
void enable_interrupts() {
  the_cpu.flags |= 0x200;
  the_cpu.interrupt_flag_log.push_back(true);
}
u8 exchange_byte(volatile u8* address, u8 value) {
  return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);
}
[[noreturn]] void halt_forever_on_stack(u64 stack_pointer) {
  the_cpu.halt_stack_pointer = stack_pointer;
  halt_forever();
}

}  // namespace cpu
