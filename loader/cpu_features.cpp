#include "loader/cpu_features.h"

#include "processor.h"

constinit cpu_feature_record cpu_features = {};

namespace {

constexpr u64 cr0_emulate_fpu = u64{1} << 2;  // CR0.EM
constexpr u64 cr0_task_switched = u64{1} << 3;  // CR0.TS

// Largest leaf numbers that can be genuine; anything else is what an old
// processor returns for a leaf it does not implement.
constexpr u32 basic_leaf_ceiling = 0xffff;
constexpr u32 extended_leaf_floor = 0x80000001;
constexpr u32 extended_leaf_ceiling = 0x8000ffff;

// FNINIT leaves a status word of 0 and a control word of 0x037f; without an
// FPU the stores do not happen and the presets remain.
bool fpu_answers() {
  u64 cr0 = cpu::read_cr0();
  if (cr0 & (cr0_emulate_fpu | cr0_task_switched))
    cpu::write_cr0(cr0 & ~(cr0_emulate_fpu | cr0_task_switched));
  u16 status_word = 0xffff;
  u16 control_word = 0xffff;
  cpu::fpu_init_and_store(&status_word, &control_word);
  return status_word == 0 && (control_word & 0x103f) == 0x003f;
}

}  // namespace

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
  // In an SEV-ES guest CPUID enters the #VC handler, which may ask for a
  // feature: everything stored so far must be in memory by then.
  asm volatile("" ::: "memory");
  cpuid_result r = cpu::cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

void probe_cpu_features() {
  cpu_feature_record& rec = cpu_features;
  rec.probed = 1;

  if (fpu_answers()) rec.feature_words[0] |= 1;

  u32 eax, ebx, ecx, edx;
  cpuid_query(0, 0, &eax, &ebx, &ecx, &edx);
  const u32 max_basic_leaf = eax;
  rec.vendor_words[0] = ebx;
  rec.vendor_words[1] = edx;
  rec.vendor_words[2] = ecx;
  const bool basic_max_plausible = max_basic_leaf <= basic_leaf_ceiling;

  if (basic_max_plausible && max_basic_leaf >= 1) {
    cpuid_query(1, 0, &eax, &ebx, &ecx, &edx);
    rec.feature_words[0] = edx;
    rec.feature_words[4] = ecx;
    rec.level = rec.family = (eax >> 8) & 0xf;
    rec.model = (eax >> 4) & 0xf;
    if (rec.family >= 6) rec.model += ((eax >> 16) & 0xf) << 4;
  }

  // A garbage largest leaf must not send us to leaf 7.
  if (basic_max_plausible && max_basic_leaf >= 7) {
    cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
    rec.feature_words[16] = ecx;
  }

  cpuid_query(0x80000000, 0, &eax, &ebx, &ecx, &edx);
  if (eax >= extended_leaf_floor && eax <= extended_leaf_ceiling) {
    cpuid_query(0x80000001, 0, &eax, &ebx, &ecx, &edx);
    rec.feature_words[6] = ecx;
    rec.feature_words[1] = edx;
  }
}

void ensure_cpu_features() {
  if (!cpu_features.probed) probe_cpu_features();
}

bool cpu_feature_present(u32 feature) {
  ensure_cpu_features();
  if (feature >= cpu_feature_word_count * 32) return false;
  return (cpu_features.feature_words[feature / 32] >> (feature % 32)) & 1;
}
