// The instruction decoder's steps and table lookups. The attribute tables are
// generated (tools/insn_tables/); the pointer arrays that select them are
// zero-initialised and filled by init_insn_attr_table_ptrs.
#include "confidential/insn_decoder.h"

#include "confidential/insn_attr_tables.h"

// Decodes one x86 instruction into its parts and its length, from a bounded byte buffer. The
// stages run in encoding order: prefixes, opcode, ModRM, SIB, displacement, immediates, length.
// Each stage first runs the one before it and returns at once if its own part is complete, so a
// caller may ask for any stage directly after insn_setup_record. They share the record's cursor,
// which moves forward as bytes are consumed, and the operand and address sizes, which prefixes set
// and later stages use to size fields. The pointer arrays below must be filled before opcodes
// outside the primary map can be looked up.
constinit const u32* insn_escape_tables[4][4] = {};
// Indexed by opcode map, then by the pp field; index 0 is the table used without a prefix.
constinit const u32* insn_vex_tables[32][4] = {};
// Indexed by map number minus 8, so maps 8 to 31 fit the 24 entries.
constinit const u32* insn_xop_tables[24] = {};
constinit const u32* insn_group_tables[32][4] = {};

// The table counts of the opcode maps this decoder knows: escapes 1-3 with
// four variants each; VEX maps 1-7 (maps 1-3 are the escape tables, map 7 has
// no 66 table); XOP maps 8-10; groups 4-11, 13-18, 21, 24-31 and their
// variant tables.
static_assert(sizeof(insn_escape_slots) / sizeof(insn_table_slot) == 12);
static_assert(sizeof(insn_vex_slots) / sizeof(insn_table_slot) == 27);
static_assert(sizeof(insn_xop_slots) / sizeof(insn_table_slot) == 3);
static_assert(sizeof(insn_group_slots) / sizeof(insn_table_slot) == 36);

namespace {

constexpr u8 rex_w = 0x08;             // REX.W and the W bit of the REX2 payload
constexpr u8 rex2_m0 = 0x80;           // REX2 payload: opcode from the 0F map
constexpr u8 vex_w = 0x80;             // W in VEX3/XOP byte 2 and EVEX byte 2
constexpr u8 vex_32bit_marker = 0xc0;  // outside 64-bit mode: VEX, not LES/LDS/BOUND
constexpr u8 xop_map_select = 0x38;    // XOP, not POP, when these bits are nonzero
constexpr u32 max_legacy_prefixes = 4;

// The four forced-emulation prefixes: UD2 and three ASCII letters.
constexpr u8 forced_prefix_bytes = 5;
constexpr u8 forced_prefixes[2][5] = {{0x0f, 0x0b, 'x', 'e', 'n'}, {0x0f, 0x0b, 'k', 'v', 'm'}};

// The cursor must not pass end, or the unsigned result would wrap to a huge count; that is why
// each advance follows a check.
u32 bytes_left(const decoded_instruction* insn) { return static_cast<u32>(insn->end - insn->cursor); }

// Reads without a bounds check: the caller must know that at least one byte is left.
u32 prefix_kind_at(const u8* p) { return insn_prefix_kind_of(insn_primary_table[*p]); }

// A range test, which relies on the legacy prefix kinds having consecutive values between these
// two.
bool is_legacy_prefix_kind(u32 kind) { return kind >= prefix_operand_size && kind <= prefix_address_size; }

void set_byte(instruction_part& part, u32 index, u8 value) {
  // Clears the old byte before storing the new one: value 0x66 with 0xf3 put at index 1 becomes
  // 0xf366. Index must be 0 to 3.
  part.value = (part.value & ~(0xffu << (8 * index))) | (u32{value} << (8 * index));
}

// True for XOP and EVEX too. The lead byte is stored in byte 0 and is not zero, so the whole value
// can serve as the flag.
bool vex_present(const decoded_instruction* insn) { return insn->vex_bytes.value != 0; }

// Recovers the kind from the stored lead byte, so the result means something only when vex_present
// is true.
u32 vex_kind(const decoded_instruction* insn) {
  return insn_prefix_kind_of(insn_primary_table[part_byte(insn->vex_bytes, 0)]);
}

// The table variant chosen by the last legacy prefix, or VEX's pp field.
u32 last_prefix_variant(const decoded_instruction* insn) {
  if (vex_present(insn)) {
    // The pp field sits in the last byte of a two-byte VEX, and in byte 2 of the longer forms.
    u32 index = vex_kind(insn) == prefix_vex2 ? 1 : 2;
    return part_byte(insn->vex_bytes, index) & 3;
  }
  // Slot 3 holds the last prefix only once insn_decode_prefixes has finished; zero means there was
  // none.
  u8 last = part_byte(insn->legacy_prefixes, 3);
  return last ? insn_variant_from_prefix(last) : 0;
}

// Reads count bytes little-endian at the cursor.
bool take_bytes(decoded_instruction* insn, u32 count, u32* value) {
  // On failure neither the cursor nor *value changes.
  if (bytes_left(insn) < count) return false;
  u32 v = 0;
  for (u32 i = 0; i < count; ++i) v |= u32{insn->cursor[i]} << (8 * i);
  insn->cursor += count;
  *value = v;
  return true;
}

// Reads a part of count bytes (1, 2 or 4), sign-extending 1 and 2 to 32 bits.
bool take_signed(decoded_instruction* insn, instruction_part& part, u32 count) {
  u32 v;
  if (!take_bytes(insn, count, &v)) return false;
  // Byte 0xf0 becomes 0xfffffff0. byte_count below still records the encoded width of 1, not the
  // widened one.
  if (count == 1) v = static_cast<u32>(static_cast<s32>(static_cast<s8>(v)));
  if (count == 2) v = static_cast<u32>(static_cast<s32>(static_cast<s16>(v)));
  part.value = v;
  part.byte_count = static_cast<u8>(count);
  return true;
}

// An eight-byte value split over the two immediate parts.
bool take_split_qword(decoded_instruction* insn) {
  // The low half comes first and goes to immediate_1. If only the second read fails, the first
  // four bytes have already been consumed.
  return take_signed(insn, insn->immediate_1, 4) && take_signed(insn, insn->immediate_2, 4);
}

u8 modrm_mod(const decoded_instruction* insn) { return static_cast<u8>(insn->modrm_byte.value >> 6); }
u8 modrm_reg(u8 modrm) { return (modrm >> 3) & 7; }
u8 modrm_rm(const decoded_instruction* insn) { return insn->modrm_byte.value & 7; }

// Legacy prefixes (step 2 of the prefix decoding). A REX that another REX or
// a legacy prefix follows is ignored by the processor: it is dropped, its W
// bit included, and the scan goes on. Its byte counts only in the length.
int scan_legacy_prefixes(decoded_instruction* insn, u8* last) {
  instruction_part& prefixes = insn->legacy_prefixes;
  for (;;) {
    const u8 byte = *insn->cursor;
    const u32 kind = prefix_kind_at(insn->cursor);
    // Outside 64-bit mode the REX byte values are ordinary opcodes, so they end the scan there.
    if (insn->long_mode && kind == prefix_rex) {
      if (bytes_left(insn) < 2) return insn_out_of_bytes;
      const u32 next = prefix_kind_at(insn->cursor + 1);
      // A REX right before the opcode stays unread, for insn_decode_prefixes to record.
      if (!is_legacy_prefix_kind(next) && next != prefix_rex) return 0;
      ++insn->cursor;
      continue;
    }
    if (!is_legacy_prefix_kind(kind)) return 0;
    u32 stored = 0;
    bool seen = false;
    // Slots fill from 0 upwards without gaps during the scan, so the number of used slots is also
    // the index of the next free one.
    for (u32 i = 0; i < max_legacy_prefixes; ++i) {
      u8 b = part_byte(prefixes, i);
      if (b == byte) seen = true;
      if (b) ++stored;
    }
    // Size changes happen on the first sight of a prefix only. The bytes 66 66 set operand size 2
    // once, instead of switching it back to 4, yet both add to byte_count.
    if (!seen) {
      if (stored == max_legacy_prefixes) return 0;  // a fifth distinct prefix: not consumed
      set_byte(prefixes, stored, byte);
      if (kind == prefix_address_size) {
        if (insn->long_mode)
          insn->address_size = insn->address_size == 8 ? 4 : 8;
        else
          insn->address_size = insn->address_size == 4 ? 2 : 4;
      } else if (kind == prefix_operand_size) {
        insn->operand_size = insn->operand_size == 4 ? 2 : 4;
      }
    }
    ++prefixes.byte_count;
    ++insn->cursor;
    *last = byte;
    // Prefixes alone are no instruction. This check also makes the unchecked read at the top of
    // the next round valid.
    if (bytes_left(insn) < 1) return insn_out_of_bytes;
  }
}

// VEX2, VEX3 and EVEX (step 5) and XOP (step 6). Returns 0 also when the
// byte stays an opcode.
int decode_vex_family(decoded_instruction* insn) {
  const u8* p = insn->cursor;
  const u32 kind = prefix_kind_at(p);
  instruction_part& vex = insn->vex_bytes;
  if (kind == prefix_vex2 || kind == prefix_vex3 || kind == prefix_evex) {
    if (bytes_left(insn) < 2) return insn_out_of_bytes;
    // Without both top bits set, the second byte is the ModRM of a memory operand and the first is
    // a real opcode. The cursor has not moved, so the opcode stage reads it again.
    if (!insn->long_mode && (p[1] & vex_32bit_marker) != vex_32bit_marker) return 0;
    u32 count = kind == prefix_vex2 ? 2 : kind == prefix_vex3 ? 3 : 4;
    if (bytes_left(insn) < count) return insn_out_of_bytes;
    set_byte(vex, 0, p[0]);
    set_byte(vex, 1, p[1]);
    if (kind == prefix_vex2) {
      // The top bit of this byte is the inverted R bit and not W, so it is cleared in the copy
      // that later code tests for W. 0xf8 is stored as 0x78.
      set_byte(vex, 2, p[1] & 0x7f);  // W reads 0
    } else {
      for (u32 i = 2; i < count; ++i) set_byte(vex, i, p[i]);
      // W widens the operand only in 64-bit mode; elsewhere the size set by the prefixes stands.
      if (insn->long_mode && (p[2] & vex_w)) insn->operand_size = 8;
    }
    vex.byte_count = static_cast<u8>(count);
    insn->cursor += count;
    return 0;
  }
  if (kind == prefix_xop) {
    if (bytes_left(insn) < 2) return insn_out_of_bytes;
    // The same lead byte is POP when the reg field of the next byte is zero; it is then left for
    // the opcode stage.
    if ((p[1] & xop_map_select) == 0) return 0;
    if (!insn->long_mode && (p[1] & vex_32bit_marker) != vex_32bit_marker) return 0;
    if (bytes_left(insn) < 3) return insn_out_of_bytes;
    for (u32 i = 0; i < 3; ++i) set_byte(vex, i, p[i]);
    if (insn->long_mode && (p[2] & vex_w)) insn->operand_size = 8;
    vex.byte_count = 3;
    insn->cursor += 3;
  }
  return 0;
}

// The attribute of an opcode under VEX, EVEX or XOP, or 0 when invalid.
u32 vex_opcode_attr(decoded_instruction* insn, u8 opcode) {
  const u32 kind = vex_kind(insn);
  const u8 byte1 = part_byte(insn->vex_bytes, 1);
  const u8 byte2 = part_byte(insn->vex_bytes, 2);
  if (kind == prefix_xop) {
    const u32 map = byte1 & 0x1f;
    // The lower bound is tested first, as map - 8 would wrap for smaller maps. The five-bit mask
    // keeps the index at 23 or below.
    if (map < 8 || !insn_xop_tables[map - 8] || insn->vex_bytes.byte_count != 3) return 0;
    const u32 attr = insn_xop_tables[map - 8][opcode];
    return attr & insn_attr::vex_valid ? attr : 0;
  }
  // Two-byte VEX has no map field and implies map 1, the 0F map.
  const u32 map = kind == prefix_vex2 ? 1 : kind == prefix_vex3 ? byte1 & 0x1f : byte1 & 0x07;
  const u32 pp = (kind == prefix_vex2 ? byte1 : byte2) & 3;
  const u32 attr = insn_vex_attr(opcode, map, pp);
  if ((attr & insn_attr::evex_scalable) && !(byte2 & vex_w) && pp == prefix_operand_size)
    insn->operand_size = 2;
  if ((attr & insn_attr::evex_required) && kind != prefix_evex) return 0;
  // A group opcode passes even without vex_valid, because its validity depends on the ModRM reg
  // field; insn_decode_modrm makes that test.
  if (!(attr & insn_attr::vex_valid) && !insn_group_of(attr)) return 0;
  return attr;
}

}  // namespace

u32 insn_primary_attr(u8 opcode) { return insn_primary_table[opcode]; }

u32 insn_variant_from_prefix(u8 prefix) {
  u32 kind = insn_prefix_kind_of(insn_primary_table[prefix]);
  // The kind itself serves as the variant index, and prefixes that select no table give 0.
  return kind >= prefix_operand_size && kind <= prefix_repne ? kind : 0;
}

u32 insn_escape_attr(u8 opcode, u32 variant, u32 escape_attribute) {
  const u32 escape = insn_escape_of(escape_attribute);
  const u32* table = insn_escape_tables[escape][0];
  // A null pointer means an unknown map or tables not yet set up; both read as attribute 0.
  if (!table) return 0;
  const u32 attr = table[opcode];
  // Opcodes without has_variants ignore the prefix. For the others a missing variant table gives
  // 0, not the attribute of the plain table.
  if ((attr & insn_attr::has_variants) && variant != 0 && variant < 4) {
    const u32* variant_table = insn_escape_tables[escape][variant];
    return variant_table ? variant_table[opcode] : 0;
  }
  return attr;
}

u32 insn_group_attr(u8 modrm, u32 variant, u32 attribute) {
  // The group number is removed and the other attributes of the opcode are kept, to be joined with
  // those of the member.
  const u32 common = attribute & ~insn_attr::group_mask;
  const u32 group = insn_group_of(attribute);
  const u32* table = insn_group_tables[group][0];
  if (!table) return common;
  // The reg field picks the member: ModRM 0xd8 has reg 3 and so reads entry 3.
  u32 member = table[modrm_reg(modrm)];
  if ((member & insn_attr::has_variants) && variant != 0 && variant < 4) {
    const u32* variant_table = insn_group_tables[group][variant];
    if (!variant_table) return common;
    member = variant_table[modrm_reg(modrm)];
  }
  return common | member;
}

u32 insn_vex_attr(u8 opcode, u32 map, u32 pp) {
  if (map > 31 || pp > 3) return 0;
  const u32* table = insn_vex_tables[map][0];
  if (!table) return 0;
  const u32 attr = table[opcode];
  // Group opcodes return their main entry whatever pp is, since the prefix selects among the
  // group's own tables later. Other opcodes with a prefix depend on the pp table alone.
  if (insn_group_of(attr) || pp == 0) return attr;
  const u32* pp_table = insn_vex_tables[map][pp];
  return pp_table ? pp_table[opcode] : 0;
}

u32 insn_xop_attr(u8 opcode, u32 map) {
  if (map < 8 || map > 31) return 0;
  const u32* table = insn_xop_tables[map - 8];
  return table ? table[opcode] : 0;
}

// Call this before decoding: until then the escape, VEX, XOP and group lookups find null pointers.
// Slots that the generated lists do not name stay null, which marks those maps as unknown. Running
// it again stores the same pointers.
void init_insn_attr_table_ptrs() {
  for (const insn_table_slot& s : insn_escape_slots) insn_escape_tables[s.first][s.second] = insn_map_rows[s.row];
  for (const insn_table_slot& s : insn_vex_slots) insn_vex_tables[s.first][s.second] = insn_map_rows[s.row];
  for (const insn_table_slot& s : insn_xop_slots) insn_xop_tables[s.first] = insn_map_rows[s.row];
  for (const insn_table_slot& s : insn_group_slots) insn_group_tables[s.first][s.second] = insn_group_rows[s.row];
}

// Only pointers into buffer are kept, so it must outlive the decoding. Any state from an earlier
// decode is wiped, complete flags included.
void insn_setup_record(decoded_instruction* insn, const u8* buffer, int buffer_length, bool long_mode) {
  *insn = decoded_instruction{};
  u32 length = buffer_length < 0 ? 0 : static_cast<u32>(buffer_length);
  // With the cap, an encoding longer than the limit runs out of bytes even when the buffer holds
  // more.
  if (length > insn_max_length) length = insn_max_length;
  insn->start = insn->cursor = buffer;
  insn->end = buffer + length;
  insn->long_mode = long_mode;
  // The default is 4 in 64-bit mode as well; only a W bit or a force64 opcode raises it to 8.
  insn->operand_size = 4;
  insn->address_size = long_mode ? 8 : 4;
}

int insn_decode_prefixes(decoded_instruction* insn) {
  if (insn->legacy_prefixes.complete) return 0;
  if (bytes_left(insn) >= forced_prefix_bytes) {
    for (const auto& forced : forced_prefixes) {
      bool match = true;
      for (u32 i = 0; i < forced_prefix_bytes; ++i) match = match && insn->cursor[i] == forced[i];
      if (match) {
        // start does not move, so the marker counts in the length: 0f 0b 78 65 6e 0f a2 is decoded
        // as CPUID with length 7.
        insn->cursor += forced_prefix_bytes;
        insn->forced_prefix_length = forced_prefix_bytes;
        break;
      }
    }
  }
  if (bytes_left(insn) < 1) return insn_out_of_bytes;
  u8 last = 0;
  if (int r = scan_legacy_prefixes(insn, &last)) return r;

  // Byte 3 holds the last prefix read; the slot that held it takes byte 3's
  // old value when four prefixes fill the slots.
  instruction_part& prefixes = insn->legacy_prefixes;
  const u8 slot3 = part_byte(prefixes, 3);
  // After 66 2e f3 67 66 the last prefix is 66 while slot 3 holds 67, so slot 0 becomes 67 and
  // slot 3 becomes 66.
  if (last && last != slot3) {
    if (slot3)
      for (u32 i = 0; i < 3; ++i)
        if (part_byte(prefixes, i) == last) set_byte(prefixes, i, slot3);
    set_byte(prefixes, 3, last);
  }

  const u32 kind = prefix_kind_at(insn->cursor);
  if (insn->long_mode && kind == prefix_rex) {
    insn->rex_bytes.value = *insn->cursor;
    insn->rex_bytes.byte_count = 1;
    if (*insn->cursor & rex_w) insn->operand_size = 8;
    ++insn->cursor;
    // An opcode must still follow the prefix.
    if (bytes_left(insn) < 1) return insn_out_of_bytes;
  } else if (insn->long_mode && kind == prefix_rex2) {
    if (bytes_left(insn) < 2) return insn_out_of_bytes;
    // Byte 1 keeps the payload, which the opcode stage needs to choose the map.
    insn->rex_bytes.value = insn->cursor[0] | (u32{insn->cursor[1]} << 8);
    insn->rex_bytes.byte_count = 2;
    if (insn->cursor[1] & rex_w) insn->operand_size = 8;
    insn->cursor += 2;
  } else if (int r = decode_vex_family(insn)) {
    return r;
  }
  // Set together and only on success; the first of them is the one tested on entry.
  insn->legacy_prefixes.complete = 1;
  insn->rex_bytes.complete = 1;
  insn->vex_bytes.complete = 1;
  return 0;
}

int insn_decode_opcode(decoded_instruction* insn) {
  if (insn->opcode_bytes.complete) return 0;
  if (insn_decode_prefixes(insn)) return insn_out_of_bytes;
  if (bytes_left(insn) < 1) return insn_out_of_bytes;
  instruction_part& opcode = insn->opcode_bytes;
  const u8 first = *insn->cursor++;
  opcode.value = first;
  opcode.byte_count = 1;

  u32 attr;
  if (vex_present(insn)) {
    // Zero stands for an invalid opcode here, and the attributes are cleared before the error is
    // returned.
    attr = vex_opcode_attr(insn, first);
    if (!attr) {
      insn->attributes = 0;
      return insn_invalid;
    }
  } else if (insn->rex_bytes.byte_count == 2) {
    // The payload bit replaces the 0F byte, so an attribute with escape number 1 is made up for
    // the lookup.
    if (part_byte(insn->rex_bytes, 1) & rex2_m0)
      attr = insn_escape_attr(first, last_prefix_variant(insn), 1u << insn_attr::escape_shift);
    else
      attr = insn_primary_table[first];
  } else {
    attr = insn_primary_table[first];
    if (insn->long_mode && (attr & insn_attr::invalid_64)) {
      // The other attributes are dropped, so no ModRM byte is read. The stage still returns 0, and
      // callers that care must test the flag.
      attr = insn_attr::invalid_64;
    } else {
      // Each escape byte names the map for the next byte. For 0f 38 f0 the loop runs twice and
      // leaves opcode value 0xf0380f with byte_count 3.
      while (insn_escape_of(attr)) {
        if (bytes_left(insn) < 1) return insn_out_of_bytes;
        const u8 next = *insn->cursor++;
        set_byte(opcode, opcode.byte_count, next);
        ++opcode.byte_count;
        attr = insn_escape_attr(next, last_prefix_variant(insn), attr);
      }
      // Such an opcode exists only behind a VEX or EVEX prefix, and none was found.
      if (attr & (insn_attr::vex_required | insn_attr::evex_required)) {
        insn->attributes = 0;
        return insn_invalid;
      }
    }
  }
  insn->attributes = attr;
  opcode.complete = 1;
  return 0;
}

int insn_decode_modrm(decoded_instruction* insn) {
  if (insn->modrm_byte.complete) return 0;
  if (int r = insn_decode_opcode(insn)) return r;
  if (insn->attributes & insn_attr::modrm) {
    if (bytes_left(insn) < 1) return insn_out_of_bytes;
    const u8 modrm = *insn->cursor++;
    insn->modrm_byte.value = modrm;
    insn->modrm_byte.byte_count = 1;
    if (insn_group_of(insn->attributes)) {
      const u32 merged = insn_group_attr(modrm, last_prefix_variant(insn), insn->attributes);
      // This is the validity test put off by vex_opcode_attr, now that the group member is known.
      if (vex_present(insn) && !(merged & insn_attr::vex_valid)) {
        insn->attributes = 0;
        return insn_invalid;
      }
      insn->attributes = merged;
    }
  }
  // A 64-bit default operand size yields to a 66 prefix (operand size 2);
  // REX.W has already made it 8.
  if (insn->long_mode && (insn->attributes & insn_attr::force64) && insn->operand_size != 2)
    insn->operand_size = 8;
  // Complete means decided, not present: without a ModRM byte, byte_count stays 0, and the later
  // stages test that.
  insn->modrm_byte.complete = 1;
  return 0;
}

int insn_decode_sib(decoded_instruction* insn) {
  if (insn->sib_byte.complete) return 0;
  if (int r = insn_decode_modrm(insn)) return r;
  // A SIB byte follows only a memory form with rm 4, and 16-bit addressing has none. ModRM 0x44
  // (mod 1, rm 4) has one; 0xc4 (mod 3) does not.
  if (insn->modrm_byte.byte_count && insn->address_size != 2 && modrm_mod(insn) != 3 && modrm_rm(insn) == 4) {
    if (bytes_left(insn) < 1) return insn_out_of_bytes;
    insn->sib_byte.value = *insn->cursor++;
    insn->sib_byte.byte_count = 1;
  }
  insn->sib_byte.complete = 1;
  return 0;
}

int insn_decode_displacement(decoded_instruction* insn) {
  if (insn->displacement.complete) return 0;
  if (int r = insn_decode_sib(insn)) return r;
  if (insn->modrm_byte.byte_count && modrm_mod(insn) != 3) {
    const u8 mod = modrm_mod(insn), rm = modrm_rm(insn);
    // Without a SIB byte the base reads 0, which cannot match the value 5 tested below. With mod
    // 0, base 5 means a four-byte displacement and no base register.
    const u8 sib_base = insn->sib_byte.byte_count ? insn->sib_byte.value & 7 : 0;
    u32 count = 0;
    if (mod == 1)
      count = 1;
    else if (insn->address_size == 2)
      count = mod == 2 || (mod == 0 && rm == 6) ? 2 : 0;
    else if (mod == 2 || (mod == 0 && rm == 5) || sib_base == 5)
      count = 4;
    if (count && !take_signed(insn, insn->displacement, count)) return insn_out_of_bytes;
  }
  insn->displacement.complete = 1;
  return 0;
}

int insn_decode_immediates(decoded_instruction* insn) {
  if (insn->immediate_1.complete) return 0;
  if (int r = insn_decode_displacement(insn)) return r;
  const u32 attr = insn->attributes;
  bool ok = true;
  if (attr & insn_attr::memory_offset) {
    // The width of a direct memory offset follows the address size, not the operand size: 8 bytes
    // by default in 64-bit mode, 4 after a 67 prefix.
    switch (insn->address_size) {
      case 2: ok = take_signed(insn, insn->immediate_1, 2); break;
      case 4: ok = take_signed(insn, insn->immediate_1, 4); break;
      case 8: ok = take_split_qword(insn); break;
      default: ok = false;
    }
  } else {
    switch (insn_immediate_of(attr)) {
      case imm_byte: ok = take_signed(insn, insn->immediate_1, 1); break;
      case imm_word: ok = take_signed(insn, insn->immediate_1, 2); break;
      case imm_dword: ok = take_signed(insn, insn->immediate_1, 4); break;
      case imm_qword: ok = take_split_qword(insn); break;
      case imm_far_pointer:
        // Only 2 and 4 are valid offset widths here. The two-byte selector follows and is read
        // without sign extension.
        if (insn->operand_size != 2 && insn->operand_size != 4) return insn_out_of_bytes;
        ok = take_signed(insn, insn->immediate_1, insn->operand_size) &&
             take_bytes(insn, 2, &insn->immediate_2.value);
        if (ok) insn->immediate_2.byte_count = 2;
        break;
      // An operand size of 8 still takes four bytes, which are sign-extended to 32 bits in the
      // part.
      case imm_word_or_dword: ok = take_signed(insn, insn->immediate_1, insn->operand_size == 2 ? 2 : 4); break;
      case imm_operand_size:
        // Unlike the case above, an operand size of 8 takes a full eight-byte immediate.
        ok = insn->operand_size == 8 ? take_split_qword(insn) : take_signed(insn, insn->immediate_1, insn->operand_size);
        break;
      default: break;
    }
  }
  // Skipped after a failed read, so the second immediate is not taken from the wrong place.
  if (ok && (attr & insn_attr::second_imm8)) ok = take_signed(insn, insn->immediate_2, 1);
  if (!ok) return insn_out_of_bytes;
  insn->immediate_1.complete = 1;
  insn->immediate_2.complete = 1;
  return 0;
}

int insn_decode_length(decoded_instruction* insn) {
  if (int r = insn_decode_immediates(insn)) return r;
  // Measured from start, so dropped REX bytes and a forced prefix are included. After a failed
  // decode the length stays 0.
  if (!insn->length) insn->length = static_cast<u8>(insn->cursor - insn->start);
  return 0;
}

bool insn_parts_complete(const decoded_instruction& insn) {
  // The prefix parts need no test, since the opcode cannot complete before them.
  return insn.opcode_bytes.complete && insn.modrm_byte.complete && insn.sib_byte.complete &&
         insn.displacement.complete && insn.immediate_1.complete && insn.immediate_2.complete;
}

int insn_decode_full(decoded_instruction* insn, const u8* buffer, int buffer_length, int mode) {
  // Any mode value other than insn_mode_32 is decoded as 64-bit code.
  insn_setup_record(insn, buffer, buffer_length, mode != insn_mode_32);
  if (int r = insn_decode_length(insn)) return r;
  return insn_parts_complete(*insn) ? 0 : insn_invalid;
}

bool insn_is_rip_relative(decoded_instruction* insn) {
  // Decodes as far as ModRM if that has not happened yet; bytes that cannot be decoded give false.
  if (insn_decode_modrm(insn)) return false;
  // ModRM 0x0d (mod 0, rm 5) matches. Outside 64-bit mode the same form is a plain absolute
  // address.
  return insn->long_mode && insn->modrm_byte.byte_count && modrm_mod(insn) == 0 && modrm_rm(insn) == 5;
}

bool insn_rep_prefix_present(decoded_instruction* insn) {
  if (insn_decode_prefixes(insn)) return false;
  for (u32 i = 0; i < max_legacy_prefixes; ++i) {
    const u8 b = part_byte(insn->legacy_prefixes, i);
    // Stopping at an empty slot before slot 3 misses nothing, because slot 3 then only repeats an
    // earlier one.
    if (!b) break;
    // Also true where the prefix selects an opcode variant instead of repeating, as in f3 0f 10.
    if (b == 0xf2 || b == 0xf3) return true;
  }
  return false;
}
