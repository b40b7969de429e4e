// The instruction decoder: the parts of telling instructions, the table rows
// the #VC path relies on, and the lookups before the tables are selected.
#include "confidential/insn_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<u8>;

// Byte counts of the parts, in record order.
struct part_counts {
  u8 prefixes, rex, vex, opcode, modrm, sib, displacement, immediate_1, immediate_2;
  // Compares all nine counts at once, so a single failed check prints both layouts through the
  // stream operator below.
  bool operator==(const part_counts&) const = default;
};

// The braces fill the struct by position and every field is a u8, so the compiler would not notice
// two counts in the wrong order.
part_counts counts_of(const decoded_instruction& d) {
  return {d.legacy_prefixes.byte_count, d.rex_bytes.byte_count, d.vex_bytes.byte_count,
          d.opcode_bytes.byte_count,    d.modrm_byte.byte_count, d.sib_byte.byte_count,
          d.displacement.byte_count,    d.immediate_1.byte_count, d.immediate_2.byte_count};
}

// Unary plus promotes each u8 to int; without it the stream would write the counts as characters.
std::ostream& operator<<(std::ostream& os, const part_counts& c) {
  return os << "{" << +c.prefixes << " " << +c.rex << " " << +c.vex << " " << +c.opcode << " " << +c.modrm
            << " " << +c.sib << " " << +c.displacement << " " << +c.immediate_1 << " " << +c.immediate_2 << "}";
}

// Zero cannot play this part, because 0 is a real expected value, such as the attribute word of
// cpuid.
constexpr u32 any = 0xdeadbeef;  // not checked

struct decode_case {
  const char* name;
  bytes code;
  int mode;
  // 0 for success, otherwise insn_out_of_bytes or insn_invalid. The length is compared only on
  // success.
  int result;
  u8 length;
  // Compared on failure too, so it also fixes how far decoding got: 66 0F cut short keeps one
  // prefix byte and one opcode byte.
  part_counts counts;
  u32 attributes = any;
  u8 operand_size = 0;  // 0: not checked
  u8 address_size = 0;
  // The first byte sits in the lowest place, so 0F A2 reads 0xa20f.
  u32 opcode = any;
  // Holds up to four distinct prefixes, with the last one seen in byte 3. 66 F3 2E 3E 66 gives
  // 0x662ef33e: the repeated 66 trades places with the 3E that stood in byte 3.
  u32 prefixes = any;
  // Short immediates are kept sign-extended, so the bytes FE FF read 0xfffffffe and a single 80
  // reads 0xffffff80.
  u32 immediate_1 = any;
  // Takes what follows the first immediate: the upper four bytes of an 8-byte value, the selector
  // of a far call or the last byte of enter.
  u32 immediate_2 = any;
  // Length of a forced-emulation prefix. It adds to the instruction's length but to none of the
  // parts: 5 bytes and the 2 of cpuid give 7.
  u32 forced = 0;
};

// The UD2 opcode 0F 0B followed by three ASCII letters. The decoder has to step over all five
// bytes and decode the instruction behind them.
const u8 xen[] = {0x0f, 0x0b, 'x', 'e', 'n'};
const u8 kvm[] = {0x0f, 0x0b, 'k', 'v', 'm'};

bytes cat(std::initializer_list<bytes> pieces) {
  bytes out;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<decode_case>& decode_cases() {
  constexpr int m64 = insn_mode_64, m32 = insn_mode_32;
  // Many rows come in pairs that differ in one respect and so show which rule decides. B8 takes
  // eight immediate bytes after REX.W but four when that REX is dropped. F6 C0 has reg 0 in its
  // ModRM byte and takes an immediate, F6 D0 has reg 2 and takes none. C4, D5 and 9A change with
  // the mode: C4 45 08 in 32-bit mode is an opcode with ModRM and disp8, not a VEX prefix. Sixteen
  // 66 bytes run out at the fifteenth, the longest instruction allowed.
  static const std::vector<decode_case> cases = {
      {"empty buffer", {}, m64, insn_out_of_bytes, 0, {}},
      {"66 0F A2 cut after two bytes", {0x66, 0x0f}, m64, insn_out_of_bytes, 0, {1, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"cpuid", {0x0f, 0xa2}, m64, 0, 2, {0, 0, 0, 2, 0, 0, 0, 0, 0}, 0, 4, 8, 0xa20f},
      {"xen forced prefix", cat({bytes(xen, xen + 5), {0x0f, 0xa2}}), m64, 0, 7, {0, 0, 0, 2, 0, 0, 0, 0, 0},
       0, 4, 8, 0xa20f, any, any, any, 5},
      {"kvm forced prefix", cat({bytes(kvm, kvm + 5), {0x0f, 0xa2}}), m64, 0, 7, {0, 0, 0, 2, 0, 0, 0, 0, 0},
       0, 4, 8, 0xa20f, any, any, any, 5},
      {"repeated 66 switches once", {0x66, 0x66, 0x66, 0xef}, m64, 0, 4, {3, 0, 0, 1, 0, 0, 0, 0, 0},
       0x800000, 2, 8, 0xef, 0x66000066},
      {"fifth distinct prefix is the opcode", {0xf0, 0xf2, 0xf3, 0x2e, 0x3e, 0x90}, m64, 0, 5,
       {4, 0, 0, 1, 0, 0, 0, 0, 0}, prefix_ds, 4, 8, 0x3e, 0x2ef3f2f0},
      {"last prefix moves to byte 3", {0x66, 0xf3, 0x2e, 0x3e, 0x66, 0xa5}, m64, 0, 6, {5, 0, 0, 1, 0, 0, 0, 0, 0},
       any, 2, 8, 0xa5, 0x662ef33e},
      {"REX.W call rel32", {0x48, 0xe8, 1, 2, 3, 4}, m64, 0, 6, {0, 1, 0, 1, 0, 0, 0, 4, 0}, 0x816000, 8, 8,
       0xe8, any, 0x04030201},
      {"REX.W mov imm64", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, m64, 0, 10, {0, 1, 0, 1, 0, 0, 0, 4, 4}, 0x7000, 8,
       8, 0xb8, any, 0x04030201, 0x08070605},
      {"moffs 64-bit", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, m64, 0, 9, {0, 0, 0, 1, 0, 0, 0, 4, 4}, 0x840000, 4, 8,
       0xa1, any, 0x04030201, 0x08070605},
      {"moffs with 67", {0x67, 0xa1, 1, 2, 3, 4}, m64, 0, 6, {1, 0, 0, 1, 0, 0, 0, 4, 0}, 0x840000, 4, 4},
      {"rdtscp", {0x0f, 0x01, 0xf9}, m64, 0, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}, insn_attr::modrm, 4, 8, 0x010f},
      {"C4 in 32-bit mode is LES", {0xc4, 0x45, 0x08}, m32, 0, 3, {0, 0, 0, 1, 1, 0, 1, 0, 0}, 0x800e, 4, 4, 0xc4},
      {"enter", {0xc8, 0x34, 0x12, 0x05}, m64, 0, 4, {0, 0, 0, 1, 0, 0, 0, 2, 1}, 0x22000, 4, 8, 0xc8, any, 0x1234,
       5},
      {"VEX opcode without VEX forms", {0xc5, 0xf8, 0x80, 0, 0, 0, 0}, m64, insn_invalid, 0, {0, 0, 2, 1, 0, 0, 0, 0, 0},
       0},
      {"far call invalid in 64-bit mode", {0x9a, 1, 2, 3, 4, 5, 6}, m64, 0, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0},
       insn_attr::invalid_64},
      {"far call in 32-bit mode", {0x9a, 1, 2, 3, 4, 5, 6}, m32, 0, 7, {0, 0, 0, 1, 0, 0, 0, 4, 2}, any, 4, 4, 0x9a,
       any, 0x04030201, 0x0605},
      // A 66 prefix gives 64-bit-default opcodes a 16-bit operand (AMD's
      // reading for near branches); REX.W still gives 64 bits.
      {"66 push imm16", {0x66, 0x68, 0x34, 0x12}, m64, 0, 4, {1, 0, 0, 1, 0, 0, 0, 2, 0}, any, 2, 8, 0x68, any, 0x1234},
      {"66 call rel16", {0x66, 0xe8, 0x34, 0x12}, m64, 0, 4, {1, 0, 0, 1, 0, 0, 0, 2, 0}, any, 2},
      {"66 jmp rel16", {0x66, 0xe9, 0xfe, 0xff}, m64, 0, 4, {1, 0, 0, 1, 0, 0, 0, 2, 0}, any, 2, 8, 0xe9, any,
       0xfffffffe},
      {"66 REX.W push imm32", {0x66, 0x48, 0x68, 1, 2, 3, 4}, m64, 0, 7, {1, 1, 0, 1, 0, 0, 0, 4, 0}, any, 8},
      {"66 push reg", {0x66, 0x50}, m64, 0, 2, {1, 0, 0, 1, 0, 0, 0, 0, 0}, any, 2},
      {"push reg", {0x50}, m64, 0, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0}, any, 8},
      // A REX that a legacy prefix or another REX follows is dropped.
      {"REX before 66 dropped", {0x48, 0x66, 0x90}, m64, 0, 3, {1, 0, 0, 1, 0, 0, 0, 0, 0}, any, 2, 8, 0x90},
      {"REX before 66 push", {0x48, 0x66, 0x68, 0x34, 0x12}, m64, 0, 5, {1, 0, 0, 1, 0, 0, 0, 2, 0}, any, 2},
      {"REX before REX dropped", {0x48, 0x40, 0xb8, 1, 2, 3, 4}, m64, 0, 7, {0, 1, 0, 1, 0, 0, 0, 4, 0}, 0x7000, 4},
      {"REX alone", {0x48}, m64, insn_out_of_bytes, 0, {}},
      {"escape alone", {0x0f}, m64, insn_out_of_bytes, 0, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"imm8 sign-extended", {0x83, 0xc0, 0x80}, m64, 0, 3, {0, 0, 0, 1, 1, 0, 0, 1, 0}, 0x9000, 4, 8, 0x83, any,
       0xffffff80},
      {"SIB and disp8", {0x8b, 0x44, 0x24, 0x08}, m64, 0, 4, {0, 0, 0, 1, 1, 1, 1, 0, 0}},
      {"SIB base 5 takes disp32", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, m64, 0, 7, {0, 0, 0, 1, 1, 1, 4, 0, 0}},
      {"disp32 sign kept", {0x8b, 0x80, 0xfc, 0xff, 0xff, 0xff}, m64, 0, 6, {0, 0, 0, 1, 1, 0, 4, 0, 0}},
      {"16-bit addressing disp16", {0x67, 0x8b, 0x06, 0x34, 0x12}, m32, 0, 5, {1, 0, 0, 1, 1, 0, 2, 0, 0}, any, 4, 2},
      {"16-bit addressing has no SIB", {0x67, 0x8b, 0x04}, m32, 0, 3, {1, 0, 0, 1, 1, 0, 0, 0, 0}},
      {"group member immediate", {0xf6, 0xc0, 0x01}, m64, 0, 3, {0, 0, 0, 1, 1, 0, 0, 1, 0}},
      {"group member without immediate", {0xf6, 0xd0}, m64, 0, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}},
      {"test imm16 with 66", {0x66, 0xf7, 0xc0, 0x34, 0x12}, m64, 0, 5, {1, 0, 0, 1, 1, 0, 0, 2, 0}},
      {"call through register is 64-bit", {0xff, 0xd0}, m64, 0, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}, 0x18000, 8},
      {"vzeroupper", {0xc5, 0xf8, 0x77}, m64, 0, 3, {0, 0, 2, 1, 0, 0, 0, 0, 0}},
      {"VEX3 map 2", {0xc4, 0xe2, 0x79, 0x18, 0x00}, m64, 0, 5, {0, 0, 3, 1, 1, 0, 0, 0, 0}},
      {"VEX3 map 3 immediate", {0xc4, 0xe3, 0x79, 0x0f, 0xc1, 0x04}, m64, 0, 6, {0, 0, 3, 1, 1, 0, 0, 1, 0}},
      {"VEX group member 66", {0xc5, 0xf9, 0x71, 0xd0, 0x05}, m64, 0, 5, {0, 0, 2, 1, 1, 0, 0, 1, 0}},
      {"VEX group member without pp", {0xc5, 0xf8, 0x71, 0xd0, 0x05}, m64, insn_invalid, 0,
       {0, 0, 2, 1, 1, 0, 0, 0, 0}, 0},
      {"VEX-only opcode without VEX", {0x0f, 0x38, 0xf2, 0xc0}, m64, insn_invalid, 0, {0, 0, 0, 3, 0, 0, 0, 0, 0}, 0},
      {"EVEX-only opcode under VEX", {0xc4, 0xe2, 0x79, 0x1f, 0xc0}, m64, insn_invalid, 0,
       {0, 0, 3, 1, 0, 0, 0, 0, 0}, 0},
      {"EVEX", {0x62, 0xf1, 0x7c, 0x48, 0x10, 0x40, 0x01}, m64, 0, 7, {0, 0, 4, 1, 1, 0, 1, 0, 0}},
      {"XOP map 8 immediate", {0x8f, 0xe8, 0x78, 0xc0, 0xc0, 0x05}, m64, 0, 6, {0, 0, 3, 1, 1, 0, 0, 1, 0}},
      {"XOP map 10 imm32", {0x8f, 0xea, 0x78, 0x10, 0xc0, 1, 2, 3, 4}, m64, 0, 9, {0, 0, 3, 1, 1, 0, 0, 4, 0}},
      {"XOP map without table", {0x8f, 0xeb, 0x78, 0x10, 0xc0}, m64, insn_invalid, 0, {0, 0, 3, 1, 0, 0, 0, 0, 0}, 0},
      {"8F with reg 0 is POP", {0x8f, 0xc0}, m64, 0, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}, any, 8},
      {"REX2 W mov imm64", {0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, m64, 0, 11, {0, 2, 0, 1, 0, 0, 0, 4, 4}, any, 8},
      {"REX2 M0 picks the 0F map", {0xd5, 0x80, 0xaf, 0xc0}, m64, 0, 4, {0, 2, 0, 1, 1, 0, 0, 0, 0}},
      {"D5 in 32-bit mode is AAD", {0xd5, 0x0a}, m32, 0, 2, {0, 0, 0, 1, 0, 0, 0, 1, 0}, 0x1010},
      {"15-byte limit", bytes(16, 0x66), m64, insn_out_of_bytes, 0, {15, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  return cases;
}

class insn_decoder : public ::testing::Test {
 protected:
  // Fills the pointers to the escape, group, VEX and XOP tables. Without them those lookups find
  // nothing, as the last test shows, so this has to come before the decoding.
  void SetUp() override { init_insn_attr_table_ptrs(); }
};

TEST_F(insn_decoder, decodes_parts_of_each_case) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    decoded_instruction d;
    const int result = insn_decode_full(&d, c.code.data(), static_cast<int>(c.code.size()), c.mode);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(counts_of(d), c.counts);
    if (c.result == 0) { EXPECT_EQ(d.length, c.length); }
    if (c.attributes != any) { EXPECT_EQ(d.attributes, c.attributes); }
    if (c.operand_size) { EXPECT_EQ(d.operand_size, c.operand_size); }
    if (c.address_size) { EXPECT_EQ(d.address_size, c.address_size); }
    if (c.opcode != any) { EXPECT_EQ(d.opcode_bytes.value, c.opcode); }
    if (c.prefixes != any) { EXPECT_EQ(d.legacy_prefixes.value, c.prefixes); }
    if (c.immediate_1 != any) { EXPECT_EQ(d.immediate_1.value, c.immediate_1); }
    if (c.immediate_2 != any) { EXPECT_EQ(d.immediate_2.value, c.immediate_2); }
    // Checked for every row, with 0 as the default, so an ordinary instruction must not report a
    // forced prefix.
    EXPECT_EQ(d.forced_prefix_length, c.forced);
  }
}

TEST_F(insn_decoder, never_reads_at_or_past_end) {
  // Every case cut short at each length decodes to an error or to an
  // instruction that fits, and never looks past the buffer (ASan checks the
  // exact-size copies). Cut short, a forced-emulation prefix is a UD2.
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n <= c.code.size(); ++n) {
      std::vector<u8> cut(c.code.begin(), c.code.begin() + n);
      // For n above 0 the array ends exactly where the instruction bytes do, so a read one byte
      // further leaves the allocation.
      u8* heap = new u8[n ? n : 1];
      // An empty vector may return a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (n) std::memcpy(heap, cut.data(), n);
      decoded_instruction d;
      const int r = insn_decode_full(&d, heap, static_cast<int>(n), c.mode);
      if (r == 0) { EXPECT_LE(d.length, n); }
      // Where the whole row decodes, each cut below its length must run out of bytes: REX.W mov
      // imm64 does so for n = 0 to 9. Rows with an error result are left out, because a cut can
      // turn insn_invalid into insn_out_of_bytes.
      if (c.result == 0 && !c.forced && n < c.length) { EXPECT_EQ(r, insn_out_of_bytes) << n; }
      delete[] heap;
    }
  }
}

TEST_F(insn_decoder, steps_complete_their_parts_and_repeat_for_free) {
  const u8 code[] = {0x66, 0xef};
  decoded_instruction d;
  // Setting up the record reads no prefix yet: the sizes checked next are the 64-bit defaults 4
  // and 8, although the bytes begin with 66.
  insn_setup_record(&d, code, sizeof code, true);
  EXPECT_EQ(d.end - d.start, 2);
  EXPECT_EQ(d.operand_size, 4);
  EXPECT_EQ(d.address_size, 8);
  ASSERT_EQ(insn_decode_prefixes(&d), 0);
  // One call settles all three kinds of prefix and marks REX and VEX complete although neither
  // occurs.
  EXPECT_TRUE(d.legacy_prefixes.complete && d.rex_bytes.complete && d.vex_bytes.complete);
  EXPECT_FALSE(d.opcode_bytes.complete);
  // Asks for the last part straight away. The steps in between have to run on demand, otherwise
  // the check that all parts are complete would fail.
  ASSERT_EQ(insn_decode_immediates(&d), 0);
  EXPECT_TRUE(insn_parts_complete(d));
  // A step that is already complete must succeed without moving the cursor, or a second request
  // would consume bytes of the next instruction.
  const u8* cursor = d.cursor;
  EXPECT_EQ(insn_decode_opcode(&d), 0);
  EXPECT_EQ(insn_decode_immediates(&d), 0);
  EXPECT_EQ(d.cursor, cursor);
  EXPECT_EQ(insn_decode_length(&d), 0);
  EXPECT_EQ(d.length, 2);

  // Mode 2 is this system's own mode: 64-bit.
  const u8 push_imm[] = {0x68, 1, 2, 3, 4};
  ASSERT_EQ(insn_decode_full(&d, push_imm, sizeof push_imm, insn_mode_native), 0);
  EXPECT_TRUE(d.long_mode);
  // push has a 64-bit operand by default in long mode, with no REX.W needed.
  EXPECT_EQ(d.operand_size, 8);

  const u8 long_code[20] = {0x90};
  insn_setup_record(&d, long_code, sizeof long_code, false);
  // The 20-byte buffer is cut to 15, the longest x86 instruction, so decoding cannot run on into
  // the rest.
  EXPECT_EQ(d.end - d.start, 15);
  EXPECT_EQ(d.address_size, 4);
}

TEST_F(insn_decoder, rip_relative_and_repeat_prefix_queries) {
  struct query {
    bytes code;
    int mode;
    bool rip_relative, rep;
  };
  // ModRM 05 has mod 0 and r/m 5, which means RIP plus disp32 in 64-bit mode but a plain disp32 in
  // 32-bit mode; 45 has mod 1 and is based on the rBP register instead. F3 and F2 count as repeat
  // prefixes, 66 does not.
  const query queries[] = {
      {{0x8b, 0x05, 1, 2, 3, 4}, insn_mode_64, true, false},
      {{0x8b, 0x05, 1, 2, 3, 4}, insn_mode_32, false, false},
      {{0x8b, 0x45, 0x00}, insn_mode_64, false, false},
      {{0xf3, 0x6c}, insn_mode_64, false, true},
      {{0x66, 0xf2, 0xa5}, insn_mode_64, false, true},
      {{0x66, 0x6d}, insn_mode_64, false, false},
  };
  for (const auto& q : queries) {
    decoded_instruction d;
    insn_setup_record(&d, q.code.data(), static_cast<int>(q.code.size()), q.mode != insn_mode_32);
    // Both queries get a record that was only set up, so they have to decode the parts they depend
    // on themselves.
    EXPECT_EQ(insn_is_rip_relative(&d), q.rip_relative);
    EXPECT_EQ(insn_rep_prefix_present(&d), q.rep);
  }
}

TEST_F(insn_decoder, telling_table_rows) {
  struct row {
    const char* where;
    u32 found, expected;
  };
  // Group lookups take a whole ModRM byte and use its reg field: 0x10 is /2, while 0x38 and 0xf9
  // are both /7. The second argument picks the prefix variant, with 1 for 66, 2 for F3 and 3 for
  // F2. The third is the attribute word of the opcode itself, whose 0x8000 carries over into the
  // result even where the member adds nothing, as for FF /7.
  const row rows[] = {
      {"0F", insn_primary_attr(0x0f), 0x20},
      {"0F 38", insn_escape_attr(0x38, 0, 0x20), 0x40},
      {"0F 3A", insn_escape_attr(0x3a, 0, 0x20), 0x60},
      {"66", insn_primary_attr(0x66), 0x1},
      {"F3", insn_primary_attr(0xf3), 0x2},
      {"F2", insn_primary_attr(0xf2), 0x3},
      {"67", insn_primary_attr(0x67), 0xb},
      {"F0", insn_primary_attr(0xf0), 0x4},
      {"40", insn_primary_attr(0x40), 0xc},
      {"4F", insn_primary_attr(0x4f), 0xc},
      {"62", insn_primary_attr(0x62), 0x800f},
      {"C4", insn_primary_attr(0xc4), 0x800e},
      {"C5", insn_primary_attr(0xc5), 0x800d},
      {"8F", insn_primary_attr(0x8f), 0x18111},
      {"D5", insn_primary_attr(0xd5), 0x1010},
      {"80", insn_primary_attr(0x80), 0x9080},
      {"81", insn_primary_attr(0x81), 0xe080},
      {"9A", insn_primary_attr(0x9a), 0x4005000},
      {"EA", insn_primary_attr(0xea), 0x4805000},
      {"A0", insn_primary_attr(0xa0), 0x840000},
      {"B8", insn_primary_attr(0xb8), 0x7000},
      {"C8", insn_primary_attr(0xc8), 0x22000},
      {"E4", insn_primary_attr(0xe4), 0x801000},
      {"E5", insn_primary_attr(0xe5), 0x801000},
      {"E6", insn_primary_attr(0xe6), 0x801000},
      {"E7", insn_primary_attr(0xe7), 0x801000},
      {"EC", insn_primary_attr(0xec), 0x800000},
      {"ED", insn_primary_attr(0xed), 0x800000},
      {"EE", insn_primary_attr(0xee), 0x800000},
      {"EF", insn_primary_attr(0xef), 0x800000},
      {"6C", insn_primary_attr(0x6c), 0x0},
      {"6F", insn_primary_attr(0x6f), 0x0},
      {"E8", insn_primary_attr(0xe8), 0x816000},
      {"FF", insn_primary_attr(0xff), 0x8480},
      {"FF /2", insn_group_attr(0x10, 0, 0x8480), 0x18000},
      {"FF /4", insn_group_attr(0x20, 0, 0x8480), 0x18000},
      {"FF /6", insn_group_attr(0x30, 0, 0x8480), 0x18000},
      {"FF /7", insn_group_attr(0x38, 0, 0x8480), 0x8000},
      {"0F 01", insn_escape_attr(0x01, 0, 0x20), 0x8580},
      {"0F 01 /5", insn_group_tables[11][0][5] & insn_attr::has_variants, insn_attr::has_variants},
      {"F3 0F 01 /5", insn_group_attr(0x28, 2, 0x8580), 0x8000},
      {"0F 01 /7", insn_group_attr(0xf9, 0, 0x8580), 0x8000},
      {"0F 0B", insn_escape_attr(0x0b, 0, 0x20), 0x0},
      {"0F A2", insn_escape_attr(0xa2, 0, 0x20), 0x0},
      {"0F 31", insn_escape_attr(0x31, 0, 0x20), 0x800000},
      {"0F 80", insn_escape_attr(0x80, 0, 0x20), 0x816000},
      {"variant of 66", insn_variant_from_prefix(0x66), 1},
      {"variant of F3", insn_variant_from_prefix(0xf3), 2},
      {"variant of F2", insn_variant_from_prefix(0xf2), 3},
      {"variant of 67", insn_variant_from_prefix(0x67), 0},
  };
  for (const auto& r : rows) EXPECT_EQ(r.found, r.expected) << r.where;
  // Bit 24 is reserved in every table.
  for (u32 op = 0; op < 256; ++op) EXPECT_EQ(insn_primary_table[op] & (1u << 24), 0u) << op;
}

TEST_F(insn_decoder, tables_are_laid_out_as_selected) {
  // Counts the pointers that were filled in, so a table that is missing or sits in an extra slot
  // changes a total.
  int escape = 0, vex = 0, xop = 0, group = 0;
  for (auto& e : insn_escape_tables)
    for (auto* t : e) escape += t != nullptr;
  for (auto& m : insn_vex_tables)
    for (auto* t : m) vex += t != nullptr;
  for (auto* t : insn_xop_tables) xop += t != nullptr;
  for (auto& g : insn_group_tables)
    for (auto* t : g) group += t != nullptr;
  EXPECT_EQ(escape, 12);
  EXPECT_EQ(vex, 27);
  EXPECT_EQ(xop, 3);
  EXPECT_EQ(group, 36);
  // Compares pointers, not contents: for maps 1 to 3 the legacy and the VEX lookups share one
  // table per map and variant.
  for (u32 map = 1; map <= 3; ++map)
    for (u32 pp = 0; pp < 4; ++pp) EXPECT_EQ(insn_vex_tables[map][pp], insn_escape_tables[map][pp]);
  // Map 7 has a table for F3 but none for 66, so lookups must cope with holes inside a map.
  EXPECT_EQ(insn_vex_tables[7][1], nullptr);
  EXPECT_NE(insn_vex_tables[7][2], nullptr);
  for (u32 g : {1, 2, 3, 12, 19, 20, 22, 23}) EXPECT_EQ(insn_group_tables[g][0], nullptr) << g;
  // Map numbers outside the tables must give 0 and not index past an array. XOP maps start at 8,
  // and 32 is one more than the five map bits of a VEX prefix can hold.
  EXPECT_EQ(insn_xop_attr(0x10, 7), 0u);
  EXPECT_EQ(insn_vex_attr(0x10, 32, 0), 0u);
}

TEST(insn_decoder_before_init, lookups_find_no_table) {
  // Zeroed by hand, because the tables are global and a fixture test may already have filled them.
  std::memset(insn_escape_tables, 0, sizeof insn_escape_tables);
  std::memset(insn_vex_tables, 0, sizeof insn_vex_tables);
  std::memset(insn_xop_tables, 0, sizeof insn_xop_tables);
  std::memset(insn_group_tables, 0, sizeof insn_group_tables);
  EXPECT_EQ(insn_escape_attr(0x31, 0, 0x20), 0u);
  EXPECT_EQ(insn_vex_attr(0x10, 1, 0), 0u);
  EXPECT_EQ(insn_xop_attr(0xc0, 8), 0u);
  // Even with no group table, the 0x8000 of the opcode itself comes back, which tells the decoder
  // that a ModRM byte follows.
  EXPECT_EQ(insn_group_attr(0x10, 0, 0x8480), 0x8000u);

  decoded_instruction d;
  const u8 call[] = {0xff, 0xd0};
  ASSERT_EQ(insn_decode_full(&d, call, sizeof call, insn_mode_64), 0);
  // The group table would add 0x10000, making 0x18000. Without it the call still decodes, but its
  // operand size stays 4 instead of 8.
  EXPECT_EQ(d.attributes, 0x8000u);
  EXPECT_EQ(d.operand_size, 4);
  const u8 vzeroupper[] = {0xc5, 0xf8, 0x77};
  // VEX opcodes have no such fallback: an empty lookup makes the instruction invalid.
  EXPECT_EQ(insn_decode_full(&d, vzeroupper, sizeof vzeroupper, insn_mode_64), insn_invalid);

  // Puts the pointers back for tests that run later, and shows that the same bytes then decode in
  // full.
  init_insn_attr_table_ptrs();
  ASSERT_EQ(insn_decode_full(&d, call, sizeof call, insn_mode_64), 0);
  EXPECT_EQ(d.attributes, 0x18000u);
  EXPECT_EQ(d.operand_size, 8);
  EXPECT_EQ(insn_decode_full(&d, vzeroupper, sizeof vzeroupper, insn_mode_64), 0);
}

}  // namespace
