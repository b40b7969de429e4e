// Processor features by number, probed once on the first question. Feature
// n is bit n % 32 of feature word n / 32; the words hold CPUID leaf 1 EDX
// (0), leaf 0x80000001 EDX (1), leaf 1 ECX (4), leaf 0x80000001 ECX (6) and
// leaf 7 subleaf 0 ECX (16). Every other word stays 0.
#pragma once

#include "types.h"

inline constexpr u32 cpu_feature_word_count = 22;

struct cpu_feature_record {
  u32 vendor_words[3];  // leaf 0 EBX, EDX, ECX: the vendor text
  u32 level;            // family from leaf 1
  u32 family;
  u32 model;            // with the extended model from family 6 on
  u32 feature_words[cpu_feature_word_count];
  u8 probed;            // set before the probe's first CPUID
};
CHECK_FIELD(cpu_feature_record, vendor_words, 0x00, 12);
CHECK_FIELD(cpu_feature_record, level, 0x0c, 4);
CHECK_FIELD(cpu_feature_record, family, 0x10, 4);
CHECK_FIELD(cpu_feature_record, model, 0x14, 4);
CHECK_FIELD(cpu_feature_record, feature_words, 0x18, 88);
CHECK_FIELD(cpu_feature_record, probed, 0x70, 1);
static_assert(sizeof(cpu_feature_record) == 0x74);

extern cpu_feature_record cpu_features;

inline constexpr u32 cpu_feature_fpu = 0;            // word 0 bit 0
inline constexpr u32 cpu_feature_tsc = 4;            // word 0 bit 4
inline constexpr u32 cpu_feature_rdrand = 158;       // word 4 bit 30
inline constexpr u32 cpu_feature_shadow_stack = 519; // word 16 bit 7 (leaf 7 ECX bit 7)

// True when the feature's bit is set; probes first when nothing has been
// probed yet. Numbers from cpu_feature_word_count * 32 on answer false.
bool cpu_feature_present(u32 feature);
// Fills cpu_features.
void probe_cpu_features();
// Probes unless a probe has already started.
void ensure_cpu_features();
// CPUID with EAX = leaf and ECX = subleaf.
void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
