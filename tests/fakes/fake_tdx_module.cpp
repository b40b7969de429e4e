/*
 * Plays the TDX module for a test. Installing it sets the CPUID signature and hooks TDCALL; each
 * call is logged, then fails outright, goes to page acceptance or port I/O by its leaf, or is
 * refused as an invalid operand. What was accepted or transferred stays in the module's logs,
 * which a test reads afterwards.
 */
#include "fakes/fake_tdx_module.h"

#include "confidential/tdx.h"

namespace {

constexpr u64 tdx_operand_invalid = 0xc000010000000000;
constexpr u64 tdx_page_size_mismatch = 0xc0000b0b00000001;
constexpr u64 tdvmcall_invalid_operand = 0x8000000000000000;

u64 page_accept(fake_tdx_module& m, const tdx_register_block& r) {
  const u64 level = r.rcx & 7;
  if (level > tdx_page_level_1g) return tdx_operand_invalid;
  const u64 bytes = u64{0x1000} << (9 * level);
  const u64 address = r.rcx & ~u64{0xfff};
  if (address & (bytes - 1)) return tdx_operand_invalid;
  // The whole RCX is looked up, level bits included: 0x200001 refuses the page at 0x200000 for
  // level 1 (0x1000 << 9, 2 MiB) but not for level 0. A refused page is not recorded.
  if (m.refused.count(r.rcx) || m.refused_levels.count(level)) return tdx_page_size_mismatch;
  m.accepted.push_back({address, bytes});
  return 0;
}

void port_io(fake_tdx_module& m, tdx_register_block& r) {
  const u16 port = static_cast<u16>(r.r14);
  auto status = m.port_status.find(port);
  if (r.r10 != tdvmcall_standard || r.r11 != tdvmcall_io_instruction ||
      (r.r12 != 1 && r.r12 != 2 && r.r12 != 4) || r.r13 > tdvmcall_io_out) {
    r.r10 = tdvmcall_invalid_operand;
    return;
  }
  r.r10 = status == m.port_status.end() ? 0 : status->second;
  // A scripted failure ends here, so the port is neither touched nor logged.
  if (r.r10 != 0) return;
  fake_processor& cpu = fake_cpu();
  if (r.r13 == tdvmcall_io_in) {
    const u8 value = cpu.on_read8(port);
    m.port_log.push_back({port_access::read8, port, value});
    r.r11 = value;
    return;
  }
  const bool word = r.r12 == 2;
  const u16 value = static_cast<u16>(r.r15 & (word ? 0xffff : 0xff));
  m.port_log.push_back({word ? port_access::write16 : port_access::write8, port, value});
  if (cpu.on_write) cpu.on_write(port, value, word);
}

}  // namespace

cpuid_result tdx_leaf_spelling(const char (&letters)[13]) {
  // The first letter lands in the lowest byte: "Inte" gives 0x65746e49.
  const auto word = [&](int first) {
    u32 value = 0;
    for (int i = 0; i < 4; ++i) value |= u32{static_cast<u8>(letters[first + i])} << (8 * i);
    return value;
  };
  return {0, word(0), word(8), word(4)};
}

void fake_tdx_module::install() {
  fake_processor& cpu = fake_cpu();
  cpu.set_cpuid(0x21, tdx_leaf_spelling("IntelTDX    "));
  cpu.on_tdcall = [this](u64 leaf, tdx_register_block& r) -> u64 {
    // Logged before any status is chosen, so failed calls are counted too.
    calls.push_back({leaf, r.rcx});
    if (tdcall_status != 0) return tdcall_status;
    if (leaf == tdcall_leaf_mem_page_accept) return page_accept(*this, r);
    if (leaf == tdcall_leaf_vp_vmcall && r.rcx == tdvmcall_register_mask) {
      port_io(*this, r);
      return 0;
    }
    return tdx_operand_invalid;
  };
}

bool accepted_exactly(const fake_tdx_module& module, u64 start, u64 end) {
  u64 at = start;
  // Each page must begin where the previous one ended, so a gap, an overlap or a change of order
  // fails. With no pages, only start == end passes.
  for (const auto& [address, bytes] : module.accepted) {
    if (address != at) return false;
    at += bytes;
  }
  return at == end;
}
