// What the probe kernel's assembly, its C++ and the test loader share: link
// addresses, the entry-state record, the exit codes and the private
// extra-data record that carries the test loader's time-stamp counter.
#pragma once

// The kernel is linked at physical 16 MiB and at virtual 0xffffffff81000000,
// 16 MiB above the start of the kernel's mapping area.
#define PROBE_KERNEL_MAP_BASE 0xffffffff80000000
#define PROBE_LINK_PHYSICAL 0x1000000
#define PROBE_LINK_VIRTUAL 0xffffffff81000000

// Selectors of the probe kernel's own GDT.
#define PROBE_CODE_SELECTOR 0x08
#define PROBE_DATA_SELECTOR 0x10

#define PROBE_STACK_BYTES 0x4000

// Offsets in probe_entry_state, written by the entry before it changes anything.
#define ENTRY_RAX 0x00
#define ENTRY_RSI 0x08
#define ENTRY_RSP 0x10
#define ENTRY_RFLAGS 0x18
#define ENTRY_CR0 0x20
#define ENTRY_CR3 0x28
#define ENTRY_CR4 0x30
#define ENTRY_EFER 0x38
#define ENTRY_TSC 0x40
#define ENTRY_TSC_VALID 0x48
#define ENTRY_GDTR 0x50
#define ENTRY_IDTR 0x60
#define ENTRY_CS 0x70
#define ENTRY_DS 0x72
#define ENTRY_ES 0x74
#define ENTRY_FS 0x76
#define ENTRY_GS 0x78
#define ENTRY_SS 0x7a
#define ENTRY_TR 0x7c
#define ENTRY_STATE_BYTES 0x80

// isa-debug-exit (port 0xf4): QEMU ends with status 2 * value + 1.
#define PROBE_EXIT_PORT 0xf4
#define PROBE_EXIT_PASS 0x10  // status 33
#define PROBE_EXIT_FAIL 0x11  // status 35
#define PROBE_EXIT_FAULT 0x12 // status 37: an unexpected exception

// Private extra-data record type of the test loader: body = u64 time-stamp
// counter value read just before the loader jumps into the boot image.
#define PROBE_TSC_RECORD_TYPE 0x4000ff01

// The absolute references that the relocation check compares with where the
// code really runs: symbol and addend. The first one is also the pointer from
// which the entry learns its virtual address.
#define PROBE_RELOCATION_TARGETS(X) \
  X(probe_text_start, 0)            \
  X(probe_main, 0)                  \
  X(probe_rodata_marker, 16)        \
  X(probe_data_marker, 8)           \
  X(probe_bss_marker, 24)           \
  X(probe_bss_end, 0)

#ifndef __ASSEMBLER__

#include "types.h"

namespace probe {

inline constexpr u64 kernel_map_base = PROBE_KERNEL_MAP_BASE;
inline constexpr u64 link_physical = PROBE_LINK_PHYSICAL;
inline constexpr u64 link_virtual = PROBE_LINK_VIRTUAL;
inline constexpr u32 tsc_record_type = PROBE_TSC_RECORD_TYPE;

struct descriptor_register {
  u16 limit;
  u64 base;
  u8 unused[6];
} __attribute__((packed));
static_assert(sizeof(descriptor_register) == 16);

struct entry_state {
  u64 rax;
  u64 rsi;
  u64 rsp;
  u64 rflags;
  u64 cr0;
  u64 cr3;
  u64 cr4;
  u64 efer;
  u64 tsc;
  u32 tsc_valid;
  u32 unused_4c;
  descriptor_register gdtr;
  descriptor_register idtr;
  u16 cs, ds, es, fs, gs, ss, tr;
  u16 unused_7e;
};
CHECK_FIELD(entry_state, rax, ENTRY_RAX, 8);
CHECK_FIELD(entry_state, rsi, ENTRY_RSI, 8);
CHECK_FIELD(entry_state, rsp, ENTRY_RSP, 8);
CHECK_FIELD(entry_state, rflags, ENTRY_RFLAGS, 8);
CHECK_FIELD(entry_state, cr0, ENTRY_CR0, 8);
CHECK_FIELD(entry_state, cr3, ENTRY_CR3, 8);
CHECK_FIELD(entry_state, cr4, ENTRY_CR4, 8);
CHECK_FIELD(entry_state, efer, ENTRY_EFER, 8);
CHECK_FIELD(entry_state, tsc, ENTRY_TSC, 8);
CHECK_FIELD(entry_state, tsc_valid, ENTRY_TSC_VALID, 4);
CHECK_FIELD(entry_state, gdtr, ENTRY_GDTR, 16);
CHECK_FIELD(entry_state, idtr, ENTRY_IDTR, 16);
CHECK_FIELD(entry_state, cs, ENTRY_CS, 2);
CHECK_FIELD(entry_state, ds, ENTRY_DS, 2);
CHECK_FIELD(entry_state, es, ENTRY_ES, 2);
CHECK_FIELD(entry_state, fs, ENTRY_FS, 2);
CHECK_FIELD(entry_state, gs, ENTRY_GS, 2);
CHECK_FIELD(entry_state, ss, ENTRY_SS, 2);
CHECK_FIELD(entry_state, tr, ENTRY_TR, 2);
static_assert(sizeof(entry_state) == ENTRY_STATE_BYTES);

}  // namespace probe

#endif
