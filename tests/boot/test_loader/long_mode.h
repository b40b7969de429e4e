// The road to the 64-bit entry: identity-mapped long-mode tables (4- or
// 5-level) that map only what the entry is promised, then the jump.
#pragma once

#include "loader_logic.h"
#include "processor.h"

// What the entry is promised mapped besides the image and its buffer; an
// empty range is left out.
struct long_mode_handoff {
  u32 block;
  u64 cmdline, cmdline_end;
  u64 tsc_record, tsc_record_end;
  u64 initrd, initrd_end;
  u32 tsc_slot;
};

// Fails where the processor lacks long mode or the paging asked for.
[[noreturn]] void enter_long_mode(const test_loader::scenario& s, const processor& cpu,
                                  const test_loader::memory_plan& plan, const long_mode_handoff& h);
