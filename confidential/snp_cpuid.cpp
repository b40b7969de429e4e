// CPUID answered from the SEV-SNP CPUID table, and the first-stage #VC
// handler that uses it.
#include "confidential/snp_cpuid.h"

#include "confidential/confidential_state.h"
#include "confidential/sev_guest.h"
#include "loader/exception_tables.h"
#include "loader/guest_hooks.h"
#include "physical_memory.h"
#include "processor.h"

// Written once by setup_sev_guest; initialised data, so that the copy
// travels with the self-copy on the legacy road.
__attribute__((section(".data.boot_state"))) constinit snp_leaf_table snp_leaf_table_copy{};

namespace {

constexpr u32 cpuid_leaf_features = 0x1;
constexpr u32 cpuid_leaf_structured_features = 0x7;
constexpr u32 cpuid_leaf_x2apic_topology = 0xb;
constexpr u32 cpuid_leaf_xsave = 0xd;
constexpr u32 cpuid_leaf_amd_topology = 0x8000001e;

// CR4 bits that CPUID mirrors back to software: OSXSAVE shows up in leaf 1 ECX and PKE in leaf 7
// ECX (as OSPKE). A stored table cannot know their current state, so the lookup patches both from
// the live register.
constexpr u64 cr4_osxsave = u64{1} << 18;
constexpr u64 cr4_pke = u64{1} << 22;
constexpr u32 leaf1_ebx_apic_id = 0xff000000;
constexpr u32 leaf1_edx_apic = u32{1} << 9;
constexpr u32 leaf1_ecx_osxsave = u32{1} << 27;
constexpr u32 leaf7_ecx_ospke = u32{1} << 4;
constexpr u32 xsave_eax_xsavec = u32{1} << 1;
constexpr u32 xsave_eax_xsaves = u32{1} << 3;
constexpr u32 msr_xss = 0xda0;
// 512 bytes of legacy x87/SSE state plus the 64-byte XSAVE header: the smallest area either format
// can have.
constexpr u32 xsave_legacy_and_header_bytes = 0x240;
constexpr u32 xsave_first_extended_component = 2;
constexpr u32 xsave_last_component = 63;
constexpr u64 xsave_legacy_components = 0x3;  // x87 and SSE live in the legacy area
constexpr u64 xcr0_x87 = 1;

const u8 cpuid_opcode[2] = {0x0f, 0xa2};

// The parameter is a bool so that a masked 64-bit register value can be passed directly: a
// non-zero value becomes true, with no truncation.
u32 set_bit_if(u32 value, u32 bit, bool on) { return on ? value | bit : value & ~bit; }

// An entry answers for leaf 0xD subleaves 0 and 1 only when it describes
// the x87-only (SSE ignored) XCR0 and no supervisor state.
bool xsave_base_entry_applies(const snp_leaf_entry& e) {
  // Clearing bit 1 makes XCR0 inputs 1 and 3 both pass; 7 (with AVX) does not.
  return (e.xcr0_input & ~u64{2}) == xcr0_x87 && e.xss_input == 0;
}

// Returns the first matching entry, as a pointer into the table copy, or null. The count is
// clamped so that an oversized entry_count cannot run the loop past the array.
const snp_leaf_entry* find_entry(const cpuid_request& request) {
  const u32 count = snp_leaf_table_copy.entry_count < snp_leaf_table_max_entries
                        ? snp_leaf_table_copy.entry_count
                        : snp_leaf_table_max_entries;
  for (u32 i = 0; i < count; ++i) {
    const snp_leaf_entry& e = snp_leaf_table_copy.entries[i];
    if (e.leaf != request.leaf) continue;
    // For leaves without subleaves ECX is ignored, so whatever the caller left there must not
    // prevent a match.
    if (cpuid_leaf_uses_subleaf(request.leaf) && e.subleaf != request.subleaf) continue;
    if (request.leaf == cpuid_leaf_xsave && e.subleaf <= 1 && !xsave_base_entry_applies(e)) continue;
    return &e;
  }
  return nullptr;
}

// Separates a leaf that is merely absent from the table (inside one of the three ranges, so still
// fixed up) from one beyond the limits, which reads as plain zeros.
bool in_table_range(u32 leaf) {
  if (leaf <= confidential_data.cpuid_std_max_leaf) return true;
  if (leaf >= cpuid_leaf_hypervisor_base && leaf <= confidential_data.cpuid_hyp_max_leaf) return true;
  return leaf >= cpuid_leaf_ext_max && leaf <= confidential_data.cpuid_ext_max_leaf;
}

// The XSAVE area size for the enabled components: standard format (the end
// of the highest component) for subleaf 0, compacted (the sum) for subleaf
// 1. Component masks are 64 bits wide: XCR0 and IA32_XSS reach bit 63.
int xsave_area_size(const cpuid_request& request, u32* size_out) {
  // XGETBV raises #UD while CR4.OSXSAVE is clear, so x87 alone is assumed then.
  u64 enabled = (cpu::read_cr4() & cr4_osxsave) ? cpu::xgetbv(0) : xcr0_x87;
  bool compacted = false;
  if (request.subleaf == 1) {
    if (request.eax & xsave_eax_xsaves) {
      // XSAVES also saves the supervisor components enabled in IA32_XSS, so they count towards the
      // size. The MSR is read only when the table's EAX reports XSAVES.
      enabled |= cpu::read_msr(msr_xss);
      compacted = true;
    } else if (request.eax & xsave_eax_xsavec) {
      compacted = true;
    } else {
      return error_invalid;
    }
  }
  u32 size = xsave_legacy_and_header_bytes;
  u64 found = 0;
  for (u32 i = 0; i < snp_leaf_table_copy.entry_count && i < snp_leaf_table_max_entries; ++i) {
    const snp_leaf_entry& e = snp_leaf_table_copy.entries[i];
    if (e.leaf != cpuid_leaf_xsave || e.subleaf < xsave_first_extended_component ||
        e.subleaf > xsave_last_component)
      continue;
    const u64 bit = u64{1} << e.subleaf;
    // Skips disabled components and repeated entries; a duplicate would be added twice in the
    // compacted sum.
    if (!(enabled & bit) || (found & bit)) continue;
    found |= bit;
    // In subleaves 2 and up EAX is the component's size and EBX its standard-format offset. With
    // component 2 (size 0x100, offset 0x240) and component 9 (size 8, offset 0xa80), the standard
    // size is 0xa88 and the compacted one 0x240 + 0x100 + 8 = 0x348.
    if (compacted) {
      size += e.eax;
    } else if (e.eax + e.ebx > size) {
      size = e.eax + e.ebx;
    }
  }
  // Each enabled component above SSE must have been found: XCR0 = 7 requires found = 4. A missing
  // entry fails the lookup rather than giving a size too small for the state saved there.
  if (found != (enabled & ~xsave_legacy_components) || size == 0) return error_invalid;
  *size_out = size;
  return 0;
}

}  // namespace

int cpuid_table_lookup(cpuid_callback callback, void* context, cpuid_request* request) {
  // Tested before anything is written, because the #VC handler reuses the same request for its
  // fallback.
  if (snp_leaf_table_copy.entry_count == 0) return error_no_cpuid_table;

  if (const snp_leaf_entry* e = find_entry(*request)) {
    request->eax = e->eax;
    request->ebx = e->ebx;
    request->ecx = e->ecx;
    request->edx = e->edx;
  } else {
    request->eax = request->ebx = request->ecx = request->edx = 0;
    if (!in_table_range(request->leaf)) return 0;
  }

  // The hypervisor's answer lands in this copy, so only the fields picked out below reach the
  // result; the other table values stay as they are.
  cpuid_request scratch = *request;
  switch (request->leaf) {
    // The initial APIC ID differs per processor and the APIC bit can change at run time, so both
    // come from the callback.
    case cpuid_leaf_features: {
      callback(context, &scratch);
      request->ebx = (request->ebx & ~leaf1_ebx_apic_id) | (scratch.ebx & leaf1_ebx_apic_id);
      request->edx = (request->edx & ~leaf1_edx_apic) | (scratch.edx & leaf1_edx_apic);
      // OSXSAVE follows CR4, whatever the table says.
      request->ecx = set_bit_if(request->ecx, leaf1_ecx_osxsave, cpu::read_cr4() & cr4_osxsave);
      break;
    }
    case cpuid_leaf_structured_features:
      request->ecx = set_bit_if(request->ecx, leaf7_ecx_ospke, cpu::read_cr4() & cr4_pke);
      break;
    case cpuid_leaf_x2apic_topology:
      // EDX holds the x2APIC ID whichever subleaf was asked for, so subleaf 0 is enough.
      scratch.subleaf = 0;
      callback(context, &scratch);
      request->edx = scratch.edx;
      break;
    case cpuid_leaf_xsave:
      if (request->subleaf <= 1) {
        u32 size;
        // Relies on request->eax already holding the table's value: for subleaf 1 its XSAVEC and
        // XSAVES bits select the format.
        if (xsave_area_size(*request, &size) != 0) return error_invalid;
        request->ebx = size;
      }
      break;
    // The extended APIC ID, and the core and node IDs in the low bytes of EBX and ECX, are per
    // processor; the upper bits stay from the table.
    case cpuid_leaf_amd_topology:
      callback(context, &scratch);
      request->eax = scratch.eax;
      request->ebx = (request->ebx & ~0xffu) | (scratch.ebx & 0xff);
      request->ecx = (request->ecx & ~0xffu) | (scratch.ecx & 0xff);
      break;
    default:
      break;
  }
  return 0;
}

extern "C" void early_vc_cpuid_handler(saved_register_frame* frame, u64 exit_code) {
  // Only CPUID exits are handled at this stage; other exit codes end the guest.
  if (exit_code != ghcb_exit_cpuid) ghcb_msr_terminate(reason_set_general, reason_general_vc_failure);
  const u8* instruction = phys_to_pointer<const u8>(frame->rip);
  // The exit code comes from outside the guest, so the bytes at RIP must confirm that a CPUID
  // really was interrupted.
  if (instruction[0] != cpuid_opcode[0] || instruction[1] != cpuid_opcode[1])
    ghcb_msr_terminate(reason_set_general, reason_general_vc_failure);

  cpuid_request request{};
  request.leaf = static_cast<u32>(frame->rax);
  request.subleaf = static_cast<u32>(frame->rcx);
  int result = cpuid_table_lookup(cpuid_via_msr_or_terminate, nullptr, &request);
  // Without a table the hypervisor answers the whole leaf.
  if (result == error_no_cpuid_table) result = ghcb_msr_cpuid(&request);
  if (result != 0) ghcb_msr_terminate(reason_set_general, reason_general_vc_failure);

  frame->rax = request.eax;
  frame->rbx = request.ebx;
  frame->rcx = request.ecx;
  frame->rdx = request.edx;

  // The answers the SEV set-up depends on must report SEV.
  if ((request.leaf == cpuid_leaf_ext_max && request.eax <= cpuid_leaf_memory_encryption - 1) ||
      (request.leaf == cpuid_leaf_memory_encryption && !(request.eax & mem_encrypt_eax_sev)))
    ghcb_msr_terminate(reason_set_general, reason_general_vc_failure);
  // Steps over the two-byte instruction; otherwise returning would execute CPUID again and raise
  // the same exception.
  frame->rip += sizeof(cpuid_opcode);
}
