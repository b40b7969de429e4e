#include "loader/exception_tables.h"

#include "loader/guest_hooks.h"
#include "loader/lib/memory.h"
#include "physical_memory.h"
#include "processor.h"

// Initialised data: the first stage's gate travels with the self-copy, which
// replaces it in the second stage.
__attribute__((section(".data.boot_idt"))) constinit idt_gate boot_idt[boot_idt_gate_count] = {};
__attribute__((section(".data.boot_idt"))) constinit descriptor_table_register boot_idt_descriptor{
    boot_idt_limit, 0};

__attribute__((section(".bss.spurious_nmi_count"))) constinit u32 spurious_nmi_count = 0;

namespace {

u64 stub_address(void (*stub)()) { return reinterpret_cast<std::uintptr_t>(stub); }

void load_boot_idt() {
  boot_idt_descriptor.limit = boot_idt_limit;
  boot_idt_descriptor.base = pointer_to_phys(boot_idt);
  cpu::load_idt(boot_idt_descriptor);
}

}  // namespace

void set_idt_gate(u32 vector, u64 handler) {
  idt_gate gate;
  fill_bytes(&gate, 0, sizeof(gate));
  gate.handler_low = static_cast<u16>(handler);
  gate.code_selector = boot_code64_selector;
  gate.stack_table_index = 0;
  gate.type_attributes = gate_present_trap;
  gate.handler_middle = static_cast<u16>(handler >> 16);
  gate.handler_high = static_cast<u32>(handler >> 32);
  copy_bytes(&boot_idt[vector], &gate, sizeof(gate));
}

void clear_idt_gate(u32 vector) { fill_bytes(&boot_idt[vector], 0, sizeof(idt_gate)); }

extern "C" void install_first_stage_idt() {
  set_idt_gate(vector_vmm_communication, stub_address(vc_entry_stub_first_stage));
  load_boot_idt();
}

extern "C" void install_second_stage_idt() {
  set_idt_gate(vector_page_fault, stub_address(page_fault_entry_stub));
  set_idt_gate(vector_nmi, stub_address(nmi_entry_stub));
  // Outside an SEV-ES guest no #VC can arise: the gate is left not present,
  // so that nothing jumps to the first stage's handler in the abandoned image.
  if (memory_encryption_status & sev_status_es)
    set_idt_gate(vector_vmm_communication, stub_address(vc_entry_stub_second_stage));
  else
    clear_idt_gate(vector_vmm_communication);
  load_boot_idt();
}

void teardown_boot_exception_handling() {
  teardown_boot_ghcb();
  boot_idt_descriptor.limit = 0;
  boot_idt_descriptor.base = 0;
  cpu::load_idt(boot_idt_descriptor);
}

extern "C" void count_spurious_nmi(saved_register_frame*, u64) { ++spurious_nmi_count; }
