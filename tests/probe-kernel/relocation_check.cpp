// Compares every absolute reference of relocation_tables.S with where its
// target really is, and reports the result. Built position-independent (see
// runtime.h), so the report stays readable even when the absolute references
// of the rest of the kernel are wrong.
#include "runtime.h"

extern "C" {
void probe_reloc_expected(u64* out);
void probe_abs64_text(u64* out);
void probe_abs32s_text(u64* out);
extern const u64 probe_abs64_rodata[];
extern const u32 probe_abs32s_data[];
}

namespace probe {
namespace {

#define COUNT_TARGET(symbol, addend) +1
constexpr unsigned target_count = 0 PROBE_RELOCATION_TARGETS(COUNT_TARGET);

// The target names one after the other, each ended by a NUL: a table of
// pointers would itself need relocating.
#define TARGET_NAME(symbol, addend) #symbol "+" #addend "\0"
constexpr char target_names[] = PROBE_RELOCATION_TARGETS(TARGET_NAME);

const char* target_name(unsigned index) {
  const char* p = target_names;
  for (unsigned i = 0; i < index; ++i)
    while (*p++) {
    }
  return p;
}

enum class reference_kind { abs64_data, abs64_rodata, abs64_text, abs32s_data, abs32s_text };
constexpr unsigned kind_count = 5;

void read_references(reference_kind kind, u64* out) {
  switch (kind) {
    case reference_kind::abs64_data:
      for (unsigned i = 0; i < target_count; ++i) out[i] = probe_abs64_data[i];
      break;
    case reference_kind::abs64_rodata:
      for (unsigned i = 0; i < target_count; ++i) out[i] = probe_abs64_rodata[i];
      break;
    case reference_kind::abs64_text:
      probe_abs64_text(out);
      break;
    case reference_kind::abs32s_data:
      for (unsigned i = 0; i < target_count; ++i) out[i] = u64(s64(s32(probe_abs32s_data[i])));
      break;
    case reference_kind::abs32s_text:
      probe_abs32s_text(out);
      break;
  }
}

const char* kind_key(reference_kind kind) {
  switch (kind) {
    case reference_kind::abs64_data: return "reloc_abs64_data";
    case reference_kind::abs64_rodata: return "reloc_abs64_rodata";
    case reference_kind::abs64_text: return "reloc_abs64_text";
    case reference_kind::abs32s_data: return "reloc_abs32s_data";
    case reference_kind::abs32s_text: return "reloc_abs32s_text";
  }
  return "reloc_unknown";
}

}  // namespace

u64 running_text_address() { return reinterpret_cast<u64>(probe_text_start); }

void report_begin() {
  put_char('\n');
  put_line_text("probe_report", "begin");
  put_line_decimal("probe_report_version", 1);
}

void stop_after_relocation_failure() {
  put_line_text("probe_failures", "relocation");
  put_line_text("probe_verdict", "fail");
  probe_exit(PROBE_EXIT_FAIL);
}

bool report_relocation_checks() {
  u64 expected[target_count], found[target_count];
  probe_reloc_expected(expected);
  unsigned failures = 0;
  for (unsigned k = 0; k < kind_count; ++k) {
    const auto kind = reference_kind(k);
    read_references(kind, found);
    bool kind_ok = true;
    for (unsigned i = 0; i < target_count; ++i) {
      if (found[i] == expected[i]) continue;
      kind_ok = false;
      put_key_index("reloc_mismatch_", failures++);
      put_text(kind_key(kind) + 6);  // without "reloc_"
      put_char(' ');
      put_text(target_name(i));
      put_char(' ');
      put_hex(found[i]);
      put_char(' ');
      put_hex(expected[i]);
      end_line();
    }
    put_line_text(kind_key(kind), kind_ok ? "ok" : "bad");
  }
  put_line_decimal("reloc_checks", kind_count * target_count);
  put_line_decimal("reloc_failures", failures);
  return failures == 0;
}

}  // namespace probe
