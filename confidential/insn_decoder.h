// Table-driven x86 instruction decoder: splits at most 15 bytes of machine
// code into prefixes, opcode, ModRM, SIB, displacement and immediates and
// works out the length and the operand and address sizes. The #VC handler
// uses it to recognise the faulting instruction and to step over it; it
// interprets no operand and executes nothing.
//
// Every step completes the steps before it first and returns 0 at once when
// its own part is complete. Results: 0, insn_out_of_bytes (a part needs a
// byte at or beyond end) or insn_invalid (an encoding the tables refuse).
#pragma once

#include "types.h"

inline constexpr int insn_out_of_bytes = -61;
inline constexpr int insn_invalid = -22;
inline constexpr u32 insn_max_length = 15;

// One decoded piece of an instruction. value holds the part's bytes (byte i
// in bits 8i..8i+7) or its value (displacement and immediates).
struct instruction_part {
  u32 value;
  u8 complete;    // the owning step has run, even when there is no such part
  u8 byte_count;  // instruction bytes the part occupies
  u8 reserved[2];
};
CHECK_FIELD(instruction_part, value, 0x0, 4);
CHECK_FIELD(instruction_part, complete, 0x4, 1);
CHECK_FIELD(instruction_part, byte_count, 0x5, 1);
static_assert(sizeof(instruction_part) == 8);

constexpr u8 part_byte(const instruction_part& part, u32 index) {
  return static_cast<u8>(part.value >> (8 * index));
}

struct decoded_instruction {
  instruction_part legacy_prefixes;  // distinct prefixes in bytes 0-3, byte 3 the last read
  instruction_part rex_bytes;        // REX (1 byte) or REX2 (2 bytes)
  instruction_part vex_bytes;        // VEX2 (byte 2 synthesized), VEX3, XOP (3), EVEX (4)
  instruction_part opcode_bytes;
  instruction_part modrm_byte;
  instruction_part sib_byte;
  instruction_part displacement;
  instruction_part immediate_1;  // or the low half of a memory offset
  instruction_part immediate_2;  // high half of a 64-bit value, a selector, ENTER's byte
  u32 forced_prefix_length;      // 5 after a forced-emulation prefix
  u32 attributes;
  u8 operand_size;
  u8 address_size;
  u8 length;
  u8 long_mode;
  u8 reserved[4];
  const u8* start;
  const u8* end;  // start + min(buffer length, 15): never read
  const u8* cursor;
};
CHECK_FIELD(decoded_instruction, legacy_prefixes, 0x00, 8);
CHECK_FIELD(decoded_instruction, rex_bytes, 0x08, 8);
CHECK_FIELD(decoded_instruction, vex_bytes, 0x10, 8);
CHECK_FIELD(decoded_instruction, opcode_bytes, 0x18, 8);
CHECK_FIELD(decoded_instruction, modrm_byte, 0x20, 8);
CHECK_FIELD(decoded_instruction, sib_byte, 0x28, 8);
CHECK_FIELD(decoded_instruction, displacement, 0x30, 8);
CHECK_FIELD(decoded_instruction, immediate_1, 0x38, 8);
CHECK_FIELD(decoded_instruction, immediate_2, 0x40, 8);
CHECK_FIELD(decoded_instruction, forced_prefix_length, 0x48, 4);
CHECK_FIELD(decoded_instruction, attributes, 0x4c, 4);
CHECK_FIELD(decoded_instruction, operand_size, 0x50, 1);
CHECK_FIELD(decoded_instruction, address_size, 0x51, 1);
CHECK_FIELD(decoded_instruction, length, 0x52, 1);
CHECK_FIELD(decoded_instruction, long_mode, 0x53, 1);
CHECK_FIELD(decoded_instruction, start, 0x58, 8);
CHECK_FIELD(decoded_instruction, end, 0x60, 8);
CHECK_FIELD(decoded_instruction, cursor, 0x68, 8);
static_assert(sizeof(decoded_instruction) == 0x70);

// The attribute word of an opcode.
namespace insn_attr {
inline constexpr u32 prefix_kind_mask = 0x1f;  // bits 0-4
inline constexpr u32 escape_shift = 5;         // bits 5-6
inline constexpr u32 escape_mask = 0x3u << escape_shift;
inline constexpr u32 group_shift = 7;  // bits 7-11
inline constexpr u32 group_mask = 0x1fu << group_shift;
inline constexpr u32 immediate_shift = 12;  // bits 12-14
inline constexpr u32 immediate_mask = 0x7u << immediate_shift;
inline constexpr u32 modrm = 1u << 15;
inline constexpr u32 force64 = 1u << 16;  // 64-bit operand size in 64-bit mode
inline constexpr u32 second_imm8 = 1u << 17;
inline constexpr u32 memory_offset = 1u << 18;
inline constexpr u32 has_variants = 1u << 19;
inline constexpr u32 vex_valid = 1u << 20;
inline constexpr u32 vex_required = 1u << 21;
inline constexpr u32 evex_required = 1u << 22;
inline constexpr u32 not_after_rex2 = 1u << 23;
inline constexpr u32 evex_scalable = 1u << 25;
inline constexpr u32 invalid_64 = 1u << 26;
}  // namespace insn_attr

// Prefix kinds (attribute bits 0-4); 1-11 are legacy prefixes.
enum insn_prefix_kind : u32 {
  prefix_none = 0,
  prefix_operand_size = 1,  // 66
  prefix_repe = 2,          // F3
  prefix_repne = 3,         // F2
  prefix_lock = 4,          // F0
  prefix_cs = 5,
  prefix_ds = 6,
  prefix_es = 7,
  prefix_fs = 8,
  prefix_gs = 9,
  prefix_ss = 10,
  prefix_address_size = 11,  // 67
  prefix_rex = 12,           // 40-4F
  prefix_vex2 = 13,          // C5
  prefix_vex3 = 14,          // C4
  prefix_evex = 15,          // 62
  prefix_rex2 = 16,          // D5
  prefix_xop = 17,           // 8F
};

// Immediate kinds (attribute bits 12-14).
enum insn_immediate_kind : u32 {
  imm_none = 0,
  imm_byte = 1,
  imm_word = 2,
  imm_dword = 3,
  imm_qword = 4,
  imm_far_pointer = 5,    // operand-size offset, then a 2-byte selector
  imm_word_or_dword = 6,  // 2 with operand size 2, else 4
  imm_operand_size = 7,   // 2, 4 or 8
};

constexpr u32 insn_prefix_kind_of(u32 attributes) { return attributes & insn_attr::prefix_kind_mask; }
constexpr u32 insn_escape_of(u32 attributes) {
  return (attributes & insn_attr::escape_mask) >> insn_attr::escape_shift;
}
constexpr u32 insn_group_of(u32 attributes) {
  return (attributes & insn_attr::group_mask) >> insn_attr::group_shift;
}
constexpr u32 insn_immediate_of(u32 attributes) {
  return (attributes & insn_attr::immediate_mask) >> insn_attr::immediate_shift;
}

// Decoding modes of insn_decode_full.
inline constexpr int insn_mode_32 = 0;
inline constexpr int insn_mode_64 = 1;
inline constexpr int insn_mode_native = 2;  // this system's own mode: 64-bit

void insn_setup_record(decoded_instruction* insn, const u8* buffer, int buffer_length, bool long_mode);
int insn_decode_prefixes(decoded_instruction* insn);
int insn_decode_opcode(decoded_instruction* insn);
int insn_decode_modrm(decoded_instruction* insn);
int insn_decode_sib(decoded_instruction* insn);
int insn_decode_displacement(decoded_instruction* insn);
int insn_decode_immediates(decoded_instruction* insn);
int insn_decode_length(decoded_instruction* insn);
int insn_decode_full(decoded_instruction* insn, const u8* buffer, int buffer_length, int mode);
bool insn_is_rip_relative(decoded_instruction* insn);
bool insn_rep_prefix_present(decoded_instruction* insn);
// True when the opcode, ModRM, SIB, displacement and immediate parts are complete.
bool insn_parts_complete(const decoded_instruction& insn);

// Table lookups.
u32 insn_primary_attr(u8 opcode);
u32 insn_variant_from_prefix(u8 prefix);
u32 insn_escape_attr(u8 opcode, u32 variant, u32 escape_attribute);
u32 insn_group_attr(u8 modrm, u32 variant, u32 attribute);
u32 insn_vex_attr(u8 opcode, u32 map, u32 pp);
u32 insn_xop_attr(u8 opcode, u32 map);

// Fills the four table-pointer arrays; until then every lookup beyond the
// primary table finds no table.
void init_insn_attr_table_ptrs();

// The attribute tables (generated at build time from
// tools/insn_tables/opcode_map.txt) and the arrays that select them.
extern const u32 insn_primary_table[256];
extern const u32* insn_escape_tables[4][4];  // [escape][variant]
extern const u32* insn_vex_tables[32][4];    // [map][pp]
extern const u32* insn_xop_tables[24];       // [map - 8]
extern const u32* insn_group_tables[32][4];  // [group][variant], 8 entries each

// Where a generated table goes: {escape, variant}, {VEX map, pp},
// {XOP map - 8, 0} or {group, variant}, and its row in the generated arrays.
struct insn_table_slot {
  u8 first;
  u8 second;
  u16 row;
};
CHECK_FIELD(insn_table_slot, first, 0, 1);
CHECK_FIELD(insn_table_slot, second, 1, 1);
CHECK_FIELD(insn_table_slot, row, 2, 2);
static_assert(sizeof(insn_table_slot) == 4);
