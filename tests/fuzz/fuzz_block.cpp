/*
 * Builds the hand-off in two kinds of memory: lines are copied into the low window, while records
 * become separately placed pieces linked by address. The block is one static object shared by
 * every call, so a later call overwrites what an earlier one built.
 */
#include "fuzz/fuzz_block.h"

#include <cstring>

#include "loader/loader_state.h"
#include "physical_memory.h"

fuzz_line fuzz_take_line(fuzz_input& in, std::size_t most, u64 address) { return {address, in.take_bytes(most)}; }

fuzz_line fuzz_take_top_line(fuzz_input& in) {
  // A low nibble of 5 gives 0xf0005 and leaves at most 0xfffb bytes, ending exactly at 1 MiB.
  const u64 address = fuzz_window_top_block + (in.take<u8>() & 0xf);
  return fuzz_take_line(in, 0x10000 - (address & 0xf), address);
}

u64 fuzz_place_line(const fuzz_line& line) {
  if (!line.bytes.empty()) std::memcpy(low_memory_window() + line.address, line.bytes.data(), line.bytes.size());
  return line.address;
}

boot_parameter_block& fuzz_block(const std::vector<u8>& contents) {
  static boot_parameter_block block;
  std::memset(&block, 0, sizeof(block));
  // Shorter contents leave the zeroed tail; longer ones are cut at the block's size.
  if (!contents.empty()) std::memcpy(&block, contents.data(), contents.size() < sizeof(block) ? contents.size() : sizeof(block));
  fuzz_memory_register(&block, sizeof(block));
  return block;
}

boot_parameter_block& fuzz_loader_block(const std::vector<u8>& contents) {
  boot_parameter_block& block = fuzz_block(contents);
  loader_data.boot_parameter_block_address = pointer_to_phys(&block);
  return block;
}

void fuzz_block_system_table(boot_parameter_block& block, u64 address) {
  block.firmware_handoff.system_table_low = static_cast<u32>(address);
  block.firmware_handoff.system_table_high = static_cast<u32>(address >> 32);
}

u64 fuzz_extra_data_chain(fuzz_input& in, unsigned most, std::vector<u64>* records) {
  constexpr u32 types[] = {1, 3, 4, 5, 7, 0x80000000, 0x4000ff01};
  const unsigned count = in.take<u8>() % (most + 1);
  const u8 cycle = in.take<u8>();
  std::vector<u64> placed;
  for (unsigned i = 0; i < count; ++i) {
    const u8 type_choice = in.take<u8>();
    // Choices below 224 spread evenly over the seven types (9 gives types[2], 4); the rest take
    // any value.
    const u32 type = type_choice < 7 * 32 ? types[type_choice % 7] : in.take<u32>();
    const u32 body_length = in.take<u8>() % 64;
    // Sized by body_length even when the input runs out, so the missing body bytes stay zero.
    std::vector<u8> bytes(sizeof(u64) + 8 + body_length);
    const std::vector<u8> body = in.take_bytes(body_length);
    std::memcpy(bytes.data() + 8, &type, 4);
    std::memcpy(bytes.data() + 12, &body_length, 4);
    if (!body.empty()) std::memcpy(bytes.data() + 16, body.data(), body.size());
    placed.push_back(fuzz_memory_place(bytes.data(), bytes.size()));
  }
  // Links wait until every record is placed, since only then is the next address known; the last
  // keeps 0.
  for (std::size_t i = 0; i + 1 < placed.size(); ++i) std::memcpy(fuzz_memory_pointer(placed[i]), &placed[i + 1], 8);
  // With three records, 0x85 links the last to placed[1], as 133 % 3 is 1.
  if (!placed.empty() && (cycle & 0x80)) std::memcpy(fuzz_memory_pointer(placed.back()), &placed[cycle % placed.size()], 8);
  if (records) *records = placed;
  return placed.empty() ? 0 : placed.front();
}
