// The instruction decoder over fuzzed bytes, as the #VC handler hands it the
// bytes at a guest's RIP: decoded from a heap block of exactly the bytes
// given (at most 15), so any read at or past the end is an ASan finding.
// Properties: the result is 0, -61 or -22; a decoded instruction fits the
// buffer, has every part complete and decodes the same from exactly its own
// bytes; cut one byte short it runs out of bytes (a forced-emulation prefix
// aside, whose first two bytes are a UD2); the steps one by one give the
// same record as insn_decode_full.
// Input: a control byte (bit 0: 64-bit mode; bits 1-4: a claimed length
// above the bytes given), then the instruction bytes.
#include <cstring>
#include <memory>

#include "confidential/insn_decoder.h"
#include "fuzz/fuzz_memory.h"

namespace {

struct exact_bytes {
  std::unique_ptr<u8[]> block;
  explicit exact_bytes(const u8* data, std::size_t n) : block(new u8[n ? n : 1]) {
    if (n) std::memcpy(block.get(), data, n);
  }
};

bool same_parts(const decoded_instruction& a, const decoded_instruction& b) {
  const instruction_part* pa = &a.legacy_prefixes;
  const instruction_part* pb = &b.legacy_prefixes;
  for (int i = 0; i < 9; ++i)
    if (pa[i].value != pb[i].value || pa[i].byte_count != pb[i].byte_count || pa[i].complete != pb[i].complete)
      return false;
  return a.attributes == b.attributes && a.operand_size == b.operand_size && a.address_size == b.address_size &&
         a.forced_prefix_length == b.forced_prefix_length && a.length == b.length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  static const bool tables = (init_insn_attr_table_ptrs(), true);
  (void)tables;
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();
  const bool long_mode = control & 1;
  const int mode = long_mode ? insn_mode_64 : insn_mode_32;
  std::vector<u8> bytes = in.rest();
  if (bytes.size() > insn_max_length) bytes.resize(insn_max_length);
  const std::size_t n = bytes.size();
  // A claimed length beyond 15 is clamped to 15: only then may it exceed
  // the bytes there are.
  const int claimed = n == insn_max_length ? static_cast<int>(n + ((control >> 1) & 0xf)) : static_cast<int>(n);
  exact_bytes code(bytes.data(), n);

  decoded_instruction full;
  const int r = insn_decode_full(&full, code.block.get(), claimed, mode);
  FUZZ_ASSERT(r == 0 || r == insn_out_of_bytes || r == insn_invalid);
  FUZZ_ASSERT(full.cursor >= full.start && full.cursor <= full.end);
  FUZZ_ASSERT(static_cast<std::size_t>(full.end - full.start) == n);

  decoded_instruction steps;
  insn_setup_record(&steps, code.block.get(), claimed, long_mode);
  int s = insn_decode_prefixes(&steps);
  if (s == 0) s = insn_decode_opcode(&steps);
  if (s == 0) s = insn_decode_modrm(&steps);
  if (s == 0) s = insn_decode_sib(&steps);
  if (s == 0) s = insn_decode_displacement(&steps);
  if (s == 0) s = insn_decode_immediates(&steps);
  if (s == 0) s = insn_decode_length(&steps);
  if (s == 0 && !insn_parts_complete(steps)) s = insn_invalid;
  FUZZ_ASSERT(s == r);
  if (r == 0) FUZZ_ASSERT(same_parts(full, steps));
  insn_is_rip_relative(&steps);
  insn_rep_prefix_present(&steps);

  if (r != 0) return 0;
  const u32 length = full.length;
  FUZZ_ASSERT(length >= 1 && length <= n);
  FUZZ_ASSERT(insn_parts_complete(full));
  const instruction_part* parts = &full.legacy_prefixes;
  u32 counted = full.forced_prefix_length;
  for (int i = 0; i < 9; ++i) counted += parts[i].byte_count;
  FUZZ_ASSERT(counted <= length);  // dropped REX bytes count only in the length

  exact_bytes own(bytes.data(), length);
  decoded_instruction again;
  FUZZ_ASSERT(insn_decode_full(&again, own.block.get(), static_cast<int>(length), mode) == 0);
  FUZZ_ASSERT(same_parts(full, again));
  if (!full.forced_prefix_length) {
    exact_bytes cut(bytes.data(), length - 1);
    decoded_instruction shorter;
    FUZZ_ASSERT(insn_decode_full(&shorter, cut.block.get(), static_cast<int>(length - 1), mode) == insn_out_of_bytes);
  }
  return 0;
}
