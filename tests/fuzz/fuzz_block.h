// What a boot loader hands the loader core, built from the fuzzer's bytes:
// the boot parameter block, a command line in the first MiB, an extra-data
// chain. Build them after fuzz_memory_reset, which forgets the block's
// registration and clears the window the line lies in.
#pragma once

#include <cstddef>
#include <vector>

#include "boot_parameter_block.h"
#include "fuzz/fuzz_memory.h"
#include "types.h"

// Where a target's command line lies unless it chooses otherwise.
inline constexpr u64 fuzz_command_line_at = 0x20000;
// The last 64 KiB block of the first MiB: a line there that the code reads
// past the block's end runs off the window.
inline constexpr u64 fuzz_window_top_block = low_memory_window_bytes - 0x10000;

struct fuzz_line {
  u64 address;
  std::vector<u8> bytes;
};

// Up to most bytes of the input, to lie at address.
fuzz_line fuzz_take_line(fuzz_input& in, std::size_t most, u64 address = fuzz_command_line_at);
// One byte whose low 4 bits place the line in fuzz_window_top_block, then
// the line, up to that block's end.
fuzz_line fuzz_take_top_line(fuzz_input& in);
// Copies the line into the first MiB (the window is zero behind it);
// returns its address.
u64 fuzz_place_line(const fuzz_line& line);

// The one block of a target: zeroed, then holding the first bytes of
// contents, taken one to one by the fuzz memory until the next reset.
boot_parameter_block& fuzz_block(const std::vector<u8>& contents = {});
// The same block, also the one the loader core's routines read.
boot_parameter_block& fuzz_loader_block(const std::vector<u8>& contents = {});
// The firmware hand-off's system table address, in its two halves.
void fuzz_block_system_table(boot_parameter_block& block, u64 address);

// An extra-data chain from the fuzzer's bytes: up to most records, each of
// a type from the known set (or any), a body of up to 63 bytes, allocated to
// exactly 16 + body_length bytes so that a read past a record's body is an
// ASan finding. next_record links them in order; a control bit may close a
// cycle instead. Returns the head (0 for none); the records' addresses go
// to records when it is given.
u64 fuzz_extra_data_chain(fuzz_input& in, unsigned most, std::vector<u64>* records = nullptr);
