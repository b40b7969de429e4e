// The CPU level check: long mode and every required feature, with the three
// vendor fix-ups that unmask a feature through an MSR. A processor without
// CPUID (EFLAGS.ID fixed) is taken as level 4 with nothing probed.
#include "realmode-setup/setup.h"

namespace {

// Feature words: word 0 leaf 1 EDX, 1 leaf 0x80000001 EDX, 4 leaf 1 ECX,
// 6 leaf 0x80000001 ECX, 16 leaf 7 ECX.
constexpr int word_leaf1_edx = 0;
constexpr int word_ext1_edx = 1;
constexpr int word_leaf1_ecx = 4;
constexpr int word_ext1_ecx = 6;
constexpr int word_leaf7_ecx = 16;

constexpr u32 feature_fpu = 1u << 0;
constexpr u32 feature_cx8 = 1u << 8;
constexpr u32 feature_sse = 1u << 25;
constexpr u32 feature_sse2 = 1u << 26;
constexpr u32 feature_lm = 1u << 29;

// With EM or TS set, an x87 instruction raises a device-not-available fault, so both bits must be
// clear before the coprocessor is tried.
constexpr u32 cr0_em = 1u << 2;
constexpr u32 cr0_ts = 1u << 3;
// The x87 reset value of the control word is 0x037f; masked with 0x103f it gives 0x003f, the value
// compared against.
constexpr u16 fpu_control_mask = 0x103f;
constexpr u16 fpu_control_after_init = 0x003f;

constexpr u32 leaf_extended_max = 0x80000000;
constexpr u32 leaf_extended_features = 0x80000001;

// Vendor fix-ups.
constexpr u32 amd_hwcr_msr = 0xc0010015;
// Kept as 64 bits so that its complement preserves the upper half of the MSR; the complement of a
// 32-bit value would widen with zeros and clear bits 32 to 63.
constexpr u64 amd_hwcr_sse_disable = 1u << 15;
constexpr u32 centaur_fcr_msr = 0x1107;
constexpr u64 centaur_fcr_cx8_enable = 0x82;
constexpr u32 transmeta_feature_mask_msr = 0x80860004;

// "AuthenticAMD", "CentaurHauls", "GenuineTMx86" as leaf 0 EBX, EDX, ECX.
constexpr u32 vendor_amd[3] = {0x68747541, 0x69746e65, 0x444d4163};
constexpr u32 vendor_centaur[3] = {0x746e6543, 0x48727561, 0x736c7561};
constexpr u32 vendor_transmeta[3] = {0x756e6547, 0x54656e69, 0x3638784d};

// The name field holds five characters and a null, just enough for "cpuid". An empty name marks
// the closing entry, which stops the table walk.
struct feature_name {
  u8 word;
  u8 bit;
  char name[6];
};
// Sorted by word, then bit, like the scan of the missing words.
constexpr feature_name feature_name_table[] = {
    {0, 0, "fpu"},   {0, 3, "pse"},   {0, 5, "msr"},   {0, 6, "pae"},  {0, 8, "cx8"},
    {0, 13, "pge"},  {0, 15, "cmov"}, {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"},
    {1, 29, "lm"},   {3, 20, "nopl"}, {3, 25, "cpuid"}, {21, 31, ""},
};

bool vendor_is(const u32 (&vendor)[3]) {
  const u32* v = setup_data.cpu.vendor_words;
  return v[0] == vendor[0] && v[1] == vendor[1] && v[2] == vendor[2];
}

// Replaces the whole of word 0, because CPUID reports a feature as present once the MSR no longer
// hides it.
void reread_leaf1_edx() {
  setup_data.cpu.feature_words[word_leaf1_edx] = machine::cpuid(1, 0).edx;
}

}  // namespace

// Indexed like the probed feature words. Entries without an initializer are 0 and so require
// nothing.
const u32 required_feature_words[feature_word_count] = {
    0x0700a169,  // fpu pse msr pae cx8 pge cmov fxsr sse sse2
    0x20000000,  // lm
};

void probe_cpu_features_16() {
  cpu_feature_record& cpu = setup_data.cpu;
  if (cpu.probed) return;
  cpu.probed = 1;

  const u32 cr0 = machine::read_cr0();
  if (cr0 & (cr0_em | cr0_ts)) machine::write_cr0(cr0 & ~(cr0_em | cr0_ts));
  // Preset to values that fail the test below, so a missing coprocessor that stores nothing is not
  // taken for a working one.
  u16 status = 0xffff, control = 0xffff;
  machine::fpu_init_and_store(&status, &control);
  if (status == 0 && (control & fpu_control_mask) == fpu_control_after_init)
    cpu.feature_words[word_leaf1_edx] |= feature_fpu;

  // Without CPUID the instruction would fault (#UD) with nothing printed.
  if (!machine::cpuid_instruction_present()) return;

  const cpuid_result leaf0 = machine::cpuid(0, 0);
  const u32 max = leaf0.eax;
  cpu.vendor_words[0] = leaf0.ebx;
  cpu.vendor_words[1] = leaf0.edx;
  cpu.vendor_words[2] = leaf0.ecx;

  // A highest leaf of 0 or above 0xffff is not believed; family and level then keep their earlier
  // values.
  if (max >= 1 && max <= 0xffff) {
    const cpuid_result leaf1 = machine::cpuid(1, 0);
    cpu.feature_words[word_leaf1_ecx] = leaf1.ecx;
    // An assignment, not an OR: where leaf 1 is read, its own FPU bit replaces the result of the
    // coprocessor test.
    cpu.feature_words[word_leaf1_edx] = leaf1.edx;
    // For example, EAX 0x000306a9 gives family 6 and model 0xa + (3 << 4) = 0x3a. The extended
    // family is not added, so family 15 stays 15.
    cpu.family = (leaf1.eax >> 8) & 0xf;
    cpu.level = cpu.family;
    cpu.model = (leaf1.eax >> 4) & 0xf;
    if (cpu.family >= 6) cpu.model += ((leaf1.eax >> 16) & 0xf) << 4;
  }
  if (max >= 7 && max <= 0xffff) cpu.feature_words[word_leaf7_ecx] = machine::cpuid(7, 0).ecx;

  // The range test filters out replies from processors that have no extended leaves and return
  // unrelated data here.
  const u32 ext_max = machine::cpuid(leaf_extended_max, 0).eax;
  if (ext_max >= leaf_extended_features && ext_max <= 0x8000ffff) {
    const cpuid_result ext1 = machine::cpuid(leaf_extended_features, 0);
    cpu.feature_words[word_ext1_ecx] = ext1.ecx;
    cpu.feature_words[word_ext1_edx] = ext1.edx;
  }
}

// Refreshes the missing words and returns one bit per word that lacks something. If SSE alone is
// absent, word 0 becomes 0x02000000 and the result is 1. It must run again after a fix-up changes
// the feature words.
u32 cpu_features_missing() {
  u32 mask = 0;
  for (int i = 0; i < feature_word_count; ++i) {
    setup_data.missing_feature_words[i] = required_feature_words[i] & ~setup_data.cpu.feature_words[i];
    if (setup_data.missing_feature_words[i]) mask |= 1u << i;
  }
  return mask;
}

int cpu_level_check(int* level_out, int* required_out, u32** missing_out) {
  cpu_feature_record& cpu = setup_data.cpu;
  for (u32& w : cpu.feature_words) w = 0;
  cpu.level = 4;
  probe_cpu_features_16();
  u32 mask = cpu_features_missing();
  // Long mode overrides the family number taken from leaf 1.
  if (cpu.feature_words[word_ext1_edx] & feature_lm) cpu.level = 64;

  // The fix-ups can repair word 0 alone. If long mode is missing too, the mask is 3 and no MSR is
  // touched.
  if (mask == 1) {
    const u32 m = setup_data.missing_feature_words[0];
    if ((m & ~(feature_sse | feature_sse2)) == 0 && vendor_is(vendor_amd)) {
      machine::write_msr(amd_hwcr_msr, machine::read_msr(amd_hwcr_msr) & ~amd_hwcr_sse_disable);
      reread_leaf1_edx();
      mask = cpu_features_missing();
    } else if ((m & ~feature_cx8) == 0 && vendor_is(vendor_centaur) && cpu.model > 5) {
      machine::write_msr(centaur_fcr_msr, machine::read_msr(centaur_fcr_msr) | centaur_fcr_cx8_enable);
      // Set by hand after the MSR write; CPUID is not read again on this path.
      cpu.feature_words[word_leaf1_edx] |= feature_cx8;
      mask = cpu_features_missing();
    } else if (vendor_is(vendor_transmeta)) {
      // The mask is opened just long enough to read CPUID, then restored. Reading after the
      // restore would show the masked features again.
      const u64 saved = machine::read_msr(transmeta_feature_mask_msr);
      machine::write_msr(transmeta_feature_mask_msr, saved | 0xffffffffu);
      reread_leaf1_edx();
      machine::write_msr(transmeta_feature_mask_msr, saved);
      mask = cpu_features_missing();
    }
  }

  // The caller gets a pointer into setup_data, not a copy, so a later cpu_features_missing call
  // changes what it sees.
  if (missing_out) *missing_out = mask ? setup_data.missing_feature_words : nullptr;
  if (level_out) *level_out = static_cast<int>(cpu.level);
  if (required_out) *required_out = required_cpu_level;
  return (cpu.level < static_cast<u32>(required_cpu_level) || mask) ? -1 : 0;
}

int cpu_requirements_verify() {
  int level, required;
  u32* missing;
  cpu_level_check(&level, &required, &missing);
  // A level that is too low is reported first, without a feature list.
  if (level < required) {
    char name[16];
    // The 7 bytes copied include the null. Otherwise level 4 prints as "i486", and level 15 is
    // shown as "i686".
    if (level == 64)
      copy_bytes_forward(name, "x86-64", 7);
    else
      format_to_buffer_varargs_16(name, "i%d86", level == 15 ? 6 : level);
    print_formatted("This kernel requires an %s CPU, ", "x86-64");
    print_formatted("but only detected an %s CPU.\n", name);
    return -1;
  }
  if (missing) {
    print_formatted("This kernel requires the following features not present on the CPU:\n");
    // The cursor moves forward only, and it moves for present features too, so it keeps pace with
    // the scan. Missing word 0 bit 25 prints "sse", while bit 4, which has no entry, prints "0:4".
    const feature_name* entry = feature_name_table;
    for (int i = 0; i < feature_word_count; ++i) {
      for (int b = 0; b < 32; ++b) {
        // The table is sorted like this scan: step it along.
        while (entry->word < i || (entry->word == i && entry->bit < b)) {
          // The closing entry holds the cursor inside the table.
          if (entry->word == 21 && entry->bit == 31) break;
          ++entry;
        }
        if (!(missing[i] & (1u << b))) continue;
        if (entry->word == i && entry->bit == b && entry->name[0])
          print_formatted("%s ", entry->name);
        else
          print_formatted("%d:%d ", i, b);
      }
    }
    print_formatted("\n");
    return -1;
  }
  return 0;
}
