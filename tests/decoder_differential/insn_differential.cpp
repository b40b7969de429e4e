// Differential test of the instruction decoder's lengths against two
// independent decoders, Zydis and Capstone, in 64-bit mode.
//
//   insn_differential [--random N] [--vex-tries N] [--seed S] [--show N]
//
// It decodes random 15-byte strings (N, 1,000,000 by default) and structured
// ones (--vex-tries payloads, 4 by default, per VEX map, pp and opcode): every
// sequence of up to four distinct legacy prefixes before a set of instruction
// bodies, five or six distinct prefixes, REX before every opcode and before
// legacy prefixes, VEX2/VEX3/EVEX/XOP with every map, pp and opcode, every
// opcode of the one-byte, 0F, 0F 38 and 0F 3A maps with every ModRM byte. A
// string is compared where both decoders accept it and agree on its length,
// except for the decoder's deliberate departures (a fifth distinct prefix,
// the forced-emulation prefixes, opcodes invalid in 64-bit mode, REX2) and
// MOV to or from CR/DR with a memory-form ModRM, whose mod the processor
// ignores. Our decoder must then give the same length, and -61 for the
// string cut one byte short. Any disagreement fails the run, printing the
// bytes. --decode HEX shows what each decoder makes of one string.
#include <Zydis/Zydis.h>
#include <capstone/capstone.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "confidential/insn_decoder.h"

namespace {

struct rng {
  u64 state;
  u64 next() {
    u64 z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  u8 byte() { return static_cast<u8>(next()); }
};

enum reason { fifth_prefix, forced_prefix, invalid_in_64bit, rex2, mov_cr_dr_memory_form, reason_count };
const char* const reason_names[reason_count] = {
    "fifth distinct legacy prefix",
    "forced-emulation prefix",
    "opcode invalid in 64-bit mode (attribute bit 26)",
    "REX2 prefix",
    "MOV to/from CR or DR with mod != 3 (mod ignored by the processor)",
};

struct tally {
  u64 strings = 0, rejected = 0, oracles_disagree = 0, compared = 0, disagreed = 0;
  u64 left_out[reason_count] = {};
};

class oracles {
 public:
  oracles() {
    ZydisDecoderInit(&zydis_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecoderEnableMode(&zydis_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
    // AMD's reading of a 66 prefix on near branches, as our decoder does.
    ZydisDecoderEnableMode(&zydis_, ZYDIS_DECODER_MODE_AMD_BRANCHES, ZYAN_TRUE);
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &capstone_) != CS_ERR_OK) {
      std::fprintf(stderr, "capstone: cs_open failed\n");
      std::exit(2);
    }
    cs_option(capstone_, CS_OPT_DETAIL, CS_OPT_OFF);
    insn_ = cs_malloc(capstone_);
  }
  ~oracles() {
    cs_free(insn_, 1);
    cs_close(&capstone_);
  }
  int zydis(const u8* code, size_t n) {
    ZydisDecodedInstruction insn;
    return ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zydis_, nullptr, code, n, &insn)) ? insn.length : 0;
  }
  int capstone(const u8* code, size_t n) {
    const u8* p = code;
    u64 address = 0x100000;
    return cs_disasm_iter(capstone_, &p, &n, &address, insn_) ? insn_->size : 0;
  }
  std::string capstone_text(const u8* code, size_t n) {
    return capstone(code, n) ? std::string(insn_->mnemonic) + " " + insn_->op_str : "-";
  }

 private:
  ZydisDecoder zydis_;
  csh capstone_ = 0;
  cs_insn* insn_ = nullptr;
};

class differential {
 public:
  explicit differential(u64 show) : show_(show) {}

  void check(const u8* code) {
    ++t.strings;
    decoded_instruction d;
    const int r = insn_decode_full(&d, code, insn_max_length, insn_mode_64);
    if (int why = departure(d, code); why >= 0) {
      ++t.left_out[why];
      return;
    }
    const int z = oracle.zydis(code, insn_max_length);
    const int c = oracle.capstone(code, insn_max_length);
    if (!z || !c) {
      ++t.rejected;
      return;
    }
    if (z != c) {
      ++t.oracles_disagree;
      return;
    }
    ++t.compared;
    bool ok = r == 0 && d.length == z;
    if (ok) {
      decoded_instruction cut;
      ok = insn_decode_full(&cut, code, z - 1, insn_mode_64) == insn_out_of_bytes;
    }
    if (!ok) report(code, r, d, z);
  }

  tally t;

 private:
  // Which of the decoder's deliberate departures this string meets, or -1.
  static int departure(const decoded_instruction& d, const u8* code) {
    if (d.forced_prefix_length) return forced_prefix;
    if (d.rex_bytes.byte_count == 2) return rex2;
    if (d.opcode_bytes.complete && d.attributes == insn_attr::invalid_64) return invalid_in_64bit;
    if (part_byte(d.legacy_prefixes, 0) && part_byte(d.legacy_prefixes, 1) && part_byte(d.legacy_prefixes, 2) &&
        part_byte(d.legacy_prefixes, 3) && d.opcode_bytes.byte_count == 1 && !d.vex_bytes.byte_count &&
        !d.rex_bytes.byte_count) {
      const u32 kind = insn_prefix_kind_of(insn_primary_attr(part_byte(d.opcode_bytes, 0)));
      if (kind >= prefix_operand_size && kind <= prefix_address_size) return fifth_prefix;
    }
    (void)code;
    const u32 op = d.opcode_bytes.value;
    if (d.opcode_bytes.byte_count == 2 && (op & 0xff) == 0x0f && (op >> 8) >= 0x20 && (op >> 8) <= 0x23 &&
        d.modrm_byte.byte_count && (d.modrm_byte.value >> 6) != 3)
      return mov_cr_dr_memory_form;
    return -1;
  }

  void report(const u8* code, int r, const decoded_instruction& d, int expected) {
    ++t.disagreed;
    if (t.disagreed > show_) return;
    std::printf("DISAGREE:");
    for (u32 i = 0; i < insn_max_length; ++i) std::printf(" %02x", code[i]);
    std::printf("  ours %d (result %d, attributes 0x%x), zydis and capstone %d: %s\n", r == 0 ? d.length : 0, r,
                d.attributes, expected, oracle.capstone_text(code, insn_max_length).c_str());
  }

  oracles oracle;
  u64 show_;
};

void fill_random(rng& g, u8* out, u32 from) {
  for (u32 i = from; i < insn_max_length; ++i) out[i] = g.byte();
}

// Writes the pieces, then random bytes to 15.
struct builder {
  u8 buf[insn_max_length];
  u32 n = 0;
  builder& add(u8 b) {
    if (n < insn_max_length) buf[n++] = b;
    return *this;
  }
  const u8* finish(rng& g) {
    fill_random(g, buf, n);
    return buf;
  }
};

constexpr u8 legacy_prefixes[] = {0x66, 0xf3, 0xf2, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36, 0x67};

// Instruction bodies the prefix sequences go before.
const std::vector<std::vector<u8>> prefix_bodies = {
    {0xb8}, {0xe8}, {0xe9}, {0x68}, {0x0f, 0x80}, {0xc7, 0xc0}, {0xc7, 0x05}, {0xa1}, {0xf7, 0x00},
    {0x0f, 0x10}, {0x0f, 0x38, 0x00}, {0x0f, 0x3a, 0x0f}, {0x0f, 0xb8}, {0x0f, 0x78}, {0x90}, {0x6d},
    {0xc2}, {0x8b, 0x04}, {0x0f, 0x01}, {0xff, 0x15}, {0x0f, 0xc7}, {0x0f, 0xae}, {0x0f, 0x1e},
};

void run_prefix_sequences(differential& diff, rng& g) {
  std::vector<u8> seq;
  auto emit = [&](auto&& self, u32 depth) -> void {
    for (const auto& body : prefix_bodies) {
      builder b;
      for (u8 p : seq) b.add(p);
      for (u8 x : body) b.add(x);
      diff.check(b.finish(g));
    }
    if (depth == 4) return;
    for (u8 p : legacy_prefixes) {
      bool used = false;
      for (u8 q : seq) used = used || q == p;
      if (used) continue;
      seq.push_back(p);
      self(self, depth + 1);
      seq.pop_back();
    }
  };
  emit(emit, 0);
}

// Five or six distinct legacy prefixes: the fifth stops our scan (left out).
void run_fifth_prefix(differential& diff, rng& g) {
  for (int k = 0; k < 4000; ++k) {
    u8 order[sizeof legacy_prefixes];
    std::memcpy(order, legacy_prefixes, sizeof order);
    for (u32 i = sizeof order - 1; i > 0; --i) std::swap(order[i], order[g.next() % (i + 1)]);
    builder b;
    for (int i = 0; i < 5 + (k & 1); ++i) b.add(order[i]);
    for (u8 x : prefix_bodies[g.next() % prefix_bodies.size()]) b.add(x);
    diff.check(b.finish(g));
  }
}

void run_rex(differential& diff, rng& g) {
  for (u32 rex = 0x40; rex <= 0x4f; ++rex)
    for (u32 op = 0; op < 256; ++op)
      for (int k = 0; k < 2; ++k) {
        builder b;
        b.add(static_cast<u8>(rex)).add(static_cast<u8>(op));
        diff.check(b.finish(g));
        // REX before a legacy prefix or another REX is ignored.
        builder c;
        c.add(static_cast<u8>(rex)).add(k ? 0x66 : static_cast<u8>(0x40 | (g.byte() & 0xf))).add(static_cast<u8>(op));
        diff.check(c.finish(g));
      }
}

// The forced-emulation prefixes before every one-byte opcode: left out.
void run_forced_prefixes(differential& diff, rng& g) {
  const char* const letters[] = {"xen", "kvm"};
  for (const char* l : letters)
    for (u32 op = 0; op < 256; ++op) {
      builder b;
      b.add(0x0f).add(0x0b).add(static_cast<u8>(l[0])).add(static_cast<u8>(l[1])).add(static_cast<u8>(l[2]));
      diff.check(b.add(static_cast<u8>(op)).finish(g));
    }
}

void run_vex_family(differential& diff, rng& g, int tries) {
  for (u32 op = 0; op < 256; ++op)
    for (u32 pp = 0; pp < 4; ++pp) {
      for (int k = 0; k < tries; ++k) {
        builder b;  // VEX2: R vvvv L pp
        b.add(0xc5).add(static_cast<u8>((g.byte() & 0xfc) | pp)).add(static_cast<u8>(op));
        diff.check(b.finish(g));
      }
      for (u32 map = 0; map < 32; ++map)
        for (int k = 0; k < tries; ++k) {
          builder b;  // VEX3 and XOP: RXB mmmmm, W vvvv L pp
          b.add(k & 1 ? 0x8f : 0xc4).add(static_cast<u8>((g.byte() & 0xe0) | map));
          b.add(static_cast<u8>((g.byte() & 0xfc) | pp)).add(static_cast<u8>(op));
          diff.check(b.finish(g));
        }
      for (u32 map = 0; map < 8; ++map)
        for (int k = 0; k < 2 * tries; ++k) {
          builder b;  // EVEX: RXBR' 0 mmm, W vvvv 1 pp, z L'L b V' aaa
          b.add(0x62).add(static_cast<u8>((g.byte() & 0xf0) | map));
          b.add(static_cast<u8>((g.byte() & 0xf8) | 0x04 | pp));
          b.add(static_cast<u8>(k & 1 ? g.byte() : (g.byte() & 0x67) | 0x08)).add(static_cast<u8>(op));
          diff.check(b.finish(g));
        }
    }
}

void run_maps_with_modrm(differential& diff, rng& g) {
  const std::vector<std::vector<u8>> maps = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
  const std::vector<std::vector<u8>> prefix_sets = {{}, {0x66}, {0xf3}, {0xf2}, {0x67}, {0x48}, {0x66, 0xf2}, {0xf3, 0x66}};
  for (const auto& map : maps)
    for (u32 op = 0; op < 256; ++op)
      for (u32 modrm = 0; modrm < 256; ++modrm) {
        const auto& prefixes = prefix_sets[g.next() % prefix_sets.size()];
        builder b;
        for (u8 p : prefixes) b.add(p);
        for (u8 m : map) b.add(m);
        b.add(static_cast<u8>(op)).add(static_cast<u8>(modrm));
        diff.check(b.finish(g));
      }
}

void run_random(differential& diff, rng& g, u64 count) {
  u8 buf[insn_max_length];
  for (u64 i = 0; i < count; ++i) {
    fill_random(g, buf, 0);
    diff.check(buf);
  }
}

void print(const char* what, const tally& t) {
  std::printf("%-28s %10" PRIu64 " strings, %9" PRIu64 " compared, %8" PRIu64 " rejected by an oracle, %7" PRIu64
              " oracles disagree, %" PRIu64 " disagreed\n",
              what, t.strings, t.compared, t.rejected, t.oracles_disagree, t.disagreed);
}

}  // namespace

int main(int argc, char** argv) {
  u64 random_count = 1000000, seed = 0x5eed2107, show = 40, vex_tries = 4;
  for (int i = 1; i < argc; ++i) {
    auto value = [&]() -> u64 {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return std::strtoull(argv[++i], nullptr, 0);
    };
    if (!std::strcmp(argv[i], "--random"))
      random_count = value();
    else if (!std::strcmp(argv[i], "--seed"))
      seed = value();
    else if (!std::strcmp(argv[i], "--show"))
      show = value();
    else if (!std::strcmp(argv[i], "--vex-tries"))
      vex_tries = value();
    else if (!std::strcmp(argv[i], "--decode") && i + 1 < argc) {
      // One instruction in hex, e.g. --decode 66e83412: what each decoder makes of it.
      init_insn_attr_table_ptrs();
      u8 code[insn_max_length] = {};
      const char* hex = argv[++i];
      size_t n = 0;
      for (; n < insn_max_length && hex[2 * n] && hex[2 * n + 1]; ++n) {
        char pair[3] = {hex[2 * n], hex[2 * n + 1], 0};
        code[n] = static_cast<u8>(std::strtoul(pair, nullptr, 16));
      }
      decoded_instruction d;
      const int r = insn_decode_full(&d, code, static_cast<int>(n), insn_mode_64);
      oracles o;
      std::printf("ours %d (result %d, attributes 0x%x), zydis %d, capstone %d: %s\n", r ? 0 : d.length, r,
                  d.attributes, o.zydis(code, n), o.capstone(code, n), o.capstone_text(code, n).c_str());
      return 0;
    } else {
      std::fprintf(stderr, "usage: %s [--random N] [--vex-tries N] [--seed S] [--show N] | --decode HEX\n", argv[0]);
      return 2;
    }
  }
  init_insn_attr_table_ptrs();
  differential diff(show);
  rng g{seed};
  tally before{};
  auto stage = [&](const char* name, auto&& run) {
    before = diff.t;
    run();
    tally now = diff.t, delta{};
    delta.strings = now.strings - before.strings;
    delta.compared = now.compared - before.compared;
    delta.rejected = now.rejected - before.rejected;
    delta.oracles_disagree = now.oracles_disagree - before.oracles_disagree;
    delta.disagreed = now.disagreed - before.disagreed;
    print(name, delta);
  };
  std::printf("seed 0x%" PRIx64 "\n", seed);
  stage("legacy-prefix sequences", [&] { run_prefix_sequences(diff, g); });
  stage("five or six prefixes", [&] { run_fifth_prefix(diff, g); });
  stage("REX", [&] { run_rex(diff, g); });
  stage("forced-emulation prefixes", [&] { run_forced_prefixes(diff, g); });
  stage("VEX2/VEX3/EVEX/XOP", [&] { run_vex_family(diff, g, static_cast<int>(vex_tries)); });
  stage("maps x ModRM", [&] { run_maps_with_modrm(diff, g); });
  stage("random 15-byte strings", [&] { run_random(diff, g, random_count); });
  print("total", diff.t);
  std::printf("left out:\n");
  for (int r = 0; r < reason_count; ++r) std::printf("  %10" PRIu64 "  %s\n", diff.t.left_out[r], reason_names[r]);
  if (diff.t.disagreed) {
    std::printf("FAIL: %" PRIu64 " strings disagreed\n", diff.t.disagreed);
    return 1;
  }
  std::printf("PASS\n");
  return 0;
}
