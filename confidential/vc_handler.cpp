// #VC emulation through the boot GHCB page. Between the first write of an
// exit's fields and its VMGEXIT nothing runs that the hypervisor intercepts:
// a nested #VC would clear and refill the same page. So every feature query,
// MSR and XCR read of an exit comes before its fields are written.
#include "confidential/vc_handler.h"

#include "confidential/confidential_state.h"
#include "confidential/sev_guest.h"
#include "confidential/snp_cpuid.h"
#include "loader/cpu_features.h"
#include "loader/guest_hooks.h"
#include "physical_memory.h"
#include "processor.h"

namespace {

constexpr u64 cr4_osxsave = u64{1} << 18;
constexpr u64 rflags_df = u64{1} << 10;
constexpr u32 msr_ia32_xss = 0xda0;
constexpr u32 cpuid_leaf_xsave = 0xd;
constexpr u32 cpuid_subleaf_xsave_supervisor = 1;
constexpr u64 xcr0_without_osxsave = 1;  // x87 only

// The event a hypervisor may ask to have raised (SW_EXITINFO2): valid in
// bit 31, vector bits 0-7, type bits 8-10 (3 = hardware exception), error
// code valid in bit 11 with the code in bits 32-63.
constexpr u64 event_valid_above = 0x7fffffff;
constexpr u64 event_vector_mask = 0xff;
constexpr u32 event_type_shift = 8;
constexpr u64 event_type_mask = 0x7;
constexpr u64 event_type_exception = 3;
constexpr u64 event_error_code_valid = u64{1} << 11;
constexpr u32 event_error_code_shift = 32;
constexpr u64 vector_invalid_opcode = 6;
constexpr u64 vector_general_protection = 13;
constexpr u64 exit_info_done = 0;
constexpr u64 exit_info_exception = 1;

constexpr u32 low32_mask = 0xffffffff;
// Opcode bytes are stored lowest first, so 0F A2 reads as 0xa20f; opcode_is compares the byte
// count as well, which keeps a shorter opcode of equal value apart.
constexpr u32 opcode_cpuid = 0xa20f;   // 0F A2, bytes in order
constexpr u32 opcode_rdtsc = 0x310f;   // 0F 31
constexpr u32 opcode_group_11 = 0x010f;  // 0F 01
constexpr u32 modrm_rdtscp = 0xf9;

[[noreturn]] void terminate_vc() { ghcb_msr_terminate(reason_set_general, reason_general_vc_failure); }

bool rax_valid(const ghcb_page& g) { return ghcb_field_valid(g, offsetof(ghcb_page, rax)); }
bool rbx_valid(const ghcb_page& g) { return ghcb_field_valid(g, offsetof(ghcb_page, rbx)); }
bool rcx_valid(const ghcb_page& g) { return ghcb_field_valid(g, offsetof(ghcb_page, rcx)); }
bool rdx_valid(const ghcb_page& g) { return ghcb_field_valid(g, offsetof(ghcb_page, rdx)); }

// XGETBV raises #UD while CR4.OSXSAVE is clear, so the bit is tested first.
u64 current_xcr0() { return (cpu::read_cr4() & cr4_osxsave) ? cpu::xgetbv(0) : xcr0_without_osxsave; }

bool opcode_is(const decoded_instruction& insn, u32 bytes, u8 count) {
  return insn.opcode_bytes.byte_count == count && insn.opcode_bytes.value == bytes;
}

// CPUID, RDTSC and RDTSCP write 32-bit registers: the upper halves become 0.
u64 zero_extended(u64 value) { return value & low32_mask; }

// Answers from the SNP CPUID table when there is one and asks the hypervisor through the GHCB
// otherwise. The callback gets the page and context because the table lookup may itself need
// hypervisor values.
int emulate_cpuid(ghcb_page& ghcb, vc_exit_context* context) {
  saved_register_frame& frame = *context->frame;
  cpuid_request request{};
  request.leaf = static_cast<u32>(frame.rax);
  request.subleaf = static_cast<u32>(frame.rcx);
  cpuid_callback_context callback{&ghcb, context};
  const int found = cpuid_table_lookup(ghcb_cpuid_callback, &callback, &request);
  if (found == 0) {
    frame.rax = request.eax;
    frame.rbx = request.ebx;
    frame.rcx = request.ecx;
    frame.rdx = request.edx;
    return vc_result_done;
  }
  // Only the missing table leads on to the hypervisor; a lookup that failed for another reason
  // ends the exit. The request is untouched in this case, so leaf and subleaf still hold the
  // guest's inputs.
  if (found != error_no_cpuid_table) return vc_result_bad_response;

  // Everything that may itself be intercepted comes first: the feature
  // query (its first use runs CPUID), IA32_XSS and XCR0.
  const bool shadow_stacks = cpu_feature_present(cpu_feature_shadow_stack);
  // The XSAVE size that leaf 0xd subleaf 1 reports depends on IA32_XSS as well as XCR0, so the
  // hypervisor needs both for it.
  const bool send_xss = shadow_stacks && request.leaf == cpuid_leaf_xsave &&
                        request.subleaf == cpuid_subleaf_xsave_supervisor;
  const u64 xss = send_xss ? cpu::read_msr(msr_ia32_xss) : 0;
  const u64 xcr0 = current_xcr0();

  GHCB_SET_FIELD(ghcb, rax, request.leaf);
  GHCB_SET_FIELD(ghcb, rcx, request.subleaf);
  GHCB_SET_FIELD(ghcb, xcr0, xcr0);
  if (send_xss) GHCB_SET_FIELD(ghcb, xss, xss);
  if (int r = ghcb_hypercall(&ghcb, context, vc_exit_cpuid, 0, 0)) return r;
  if (!rax_valid(ghcb) || !rbx_valid(ghcb) || !rcx_valid(ghcb) || !rdx_valid(ghcb)) return vc_result_bad_response;
  frame.rax = zero_extended(ghcb.rax);
  frame.rbx = zero_extended(ghcb.rbx);
  frame.rcx = zero_extended(ghcb.rcx);
  frame.rdx = zero_extended(ghcb.rdx);
  return vc_result_done;
}

// The IOIO exit information of a port instruction, or 0 when the first
// opcode byte is none.
u64 ioio_exit_info(const decoded_instruction& insn, const saved_register_frame& frame) {
  if (insn.opcode_bytes.byte_count != 1) return 0;
  const u8 opcode = part_byte(insn.opcode_bytes, 0);
  // Port I/O has no 64-bit form, so an operand size other than 2 counts as 32-bit. The byte
  // opcodes ignore this value.
  const u64 wide = insn.operand_size == 2 ? ioio_data_16 : ioio_data_32;
  u64 info;
  bool port_from_dx = true;
  switch (opcode) {
    case 0x6c: info = ioio_type_in | ioio_string | ioio_data_8; break;
    case 0x6d: info = ioio_type_in | ioio_string | wide; break;
    case 0x6e: info = ioio_string | ioio_segment_ds | ioio_data_8; break;
    case 0x6f: info = ioio_string | ioio_segment_ds | wide; break;
    case 0xe4: info = ioio_type_in | ioio_data_8; port_from_dx = false; break;
    case 0xe5: info = ioio_type_in | wide; port_from_dx = false; break;
    case 0xe6: info = ioio_data_8; port_from_dx = false; break;
    case 0xe7: info = wide; port_from_dx = false; break;
    case 0xec: info = ioio_type_in | ioio_data_8; break;
    case 0xed: info = ioio_type_in | wide; break;
    case 0xee: info = ioio_data_8; break;
    case 0xef: info = wide; break;
    default: return 0;
  }
  switch (insn.address_size) {
    case 2: info |= ioio_address_16; break;
    case 4: info |= ioio_address_32; break;
    default: info |= ioio_address_64; break;
  }
  // The first zero byte ends the prefix list. F2 and F3 both count as repeat, since INS and OUTS
  // have no condition to tell them apart by.
  for (u32 i = 0; i < 4; ++i) {
    const u8 prefix = part_byte(insn.legacy_prefixes, i);
    if (!prefix) break;
    if (prefix == 0xf2 || prefix == 0xf3) info |= ioio_repeat;
  }
  // An immediate port is one byte and reaches only 0-0xff; DX gives 16 bits. OUT DX, AL with DX =
  // 0x3f8 yields ioio_data_8, the address-size flag and 0x3f8 shifted to the port field.
  const u64 port = port_from_dx ? frame.rdx & 0xffff : insn.immediate_1.value & 0xff;
  return info | port << ioio_port_shift;
}

u32 ioio_element_bytes(u64 info) { return info & ioio_data_8 ? 1 : info & ioio_data_16 ? 2 : 4; }

// Places the low size bytes of data into RAX; a 32-bit result clears bits
// 32-63, smaller ones leave the rest of RAX as it was.
u64 merge_into_rax(u64 rax, u64 data, u32 size) {
  if (size == 4) return data & low32_mask;
  // Example: RAX 0x11223344 with data 0xab and size 1 gives 0x112233ab.
  const u64 mask = size == 1 ? 0xff : 0xffff;
  return (rax & ~mask) | (data & mask);
}

void copy_bytes(u8* to, const u8* from, u32 count) {
  for (u32 i = 0; i < count; ++i) to[i] = from[i];
}

// Runs one IN, OUT, INS or OUTS as a single hypercall: the plain forms pass data in the GHCB's
// RAX, the string forms through its shared buffer. advance_rip becomes false only when a repeated
// string has elements left.
int emulate_ioio(ghcb_page& ghcb, vc_exit_context* context, bool* advance_rip) {
  saved_register_frame& frame = *context->frame;
  const u64 info = ioio_exit_info(context->instruction, frame);
  if (!info) return vc_result_undecodable;
  const u32 size = ioio_element_bytes(info);
  const bool input = info & ioio_type_in;
  const bool repeat = info & ioio_repeat;
  *advance_rip = true;

  if (!(info & ioio_string)) {
    const u64 mask = size == 1 ? 0xff : size == 2 ? 0xffff : low32_mask;
    GHCB_SET_FIELD(ghcb, rax, input ? 0 : frame.rax & mask);
    if (int r = ghcb_hypercall(&ghcb, context, vc_exit_ioio, info, 0)) return r;
    if (input) {
      if (!rax_valid(ghcb)) return vc_result_bad_response;
      frame.rax = merge_into_rax(frame.rax, ghcb.rax, size);
    }
    return vc_result_done;
  }

  // The shared buffer limits one exchange. If it held 100 elements, RCX = 250 would take three
  // exits of 100, 100 and 50. A repeat with RCX = 0 copies nothing and leaves the index alone.
  const u64 max_count = ioio_string_buffer_bytes / size;
  const u64 count = repeat ? (frame.rcx < max_count ? frame.rcx : max_count) : 1;
  const bool down = frame.rflags & rflags_df;
  u64& index = input ? frame.rdi : frame.rsi;
  // Both directions count away from the same first element: with DF set, size 2 and index 0x1000
  // the elements are at 0x1000, 0xffe, 0xffc.
  auto element_address = [&](u64 i) { return down ? index - i * size : index + i * size; };
  if (!input)
    for (u64 i = 0; i < count; ++i)
      copy_bytes(ghcb.shared_buffer + i * size, phys_to_pointer<u8>(element_address(i)), size);
  GHCB_SET_FIELD(ghcb, sw_scratch, pointer_to_phys(ghcb.shared_buffer));
  if (int r = ghcb_hypercall(&ghcb, context, vc_exit_ioio, info, count)) return r;
  if (input)
    for (u64 i = 0; i < count; ++i)
      copy_bytes(phys_to_pointer<u8>(element_address(i)), ghcb.shared_buffer + i * size, size);
  // Must follow the copy above: element_address reads index through its reference, so moving it
  // earlier would shift every destination.
  index = down ? index - count * size : index + count * size;
  if (repeat) {
    frame.rcx -= count;
    // Elements left: the instruction runs again and raises the next #VC.
    if (frame.rcx != 0) *advance_rip = false;
  }
  return vc_result_done;
}

int emulate_time_stamp(ghcb_page& ghcb, vc_exit_context* context, u64 exit_code) {
  // With Secure TSC the guest reads its counter without the hypervisor, so such an exit is refused
  // rather than answered with a hypervisor value.
  if (memory_encryption_status & sev_status_secure_tsc) return vc_result_bad_response;
  if (int r = ghcb_hypercall(&ghcb, context, exit_code, 0, 0)) return r;
  const bool rdtscp = exit_code == vc_exit_rdtscp;
  if (!rax_valid(ghcb) || !rdx_valid(ghcb) || (rdtscp && !rcx_valid(ghcb))) return vc_result_bad_response;
  saved_register_frame& frame = *context->frame;
  frame.rax = zero_extended(ghcb.rax);
  frame.rdx = zero_extended(ghcb.rdx);
  if (rdtscp) frame.rcx = zero_extended(ghcb.rcx);
  return vc_result_done;
}

}  // namespace

// Turns the hypervisor's reply into a vc_result: 0 in the low half of sw_exit_info_1 is done, 1
// asks for an exception, and the rest is a bad response. Only #GP and #UD of the hardware
// exception type are accepted as exceptions.
int ghcb_check_result(ghcb_page* ghcb, vc_exit_context* context) {
  const u64 info = ghcb->sw_exit_info_1 & low32_mask;
  if (info == exit_info_done) return vc_result_done;
  if (info == exit_info_exception) {
    const u64 event = ghcb->sw_exit_info_2;
    const u64 vector = event & event_vector_mask;
    const u64 type = (event >> event_type_shift) & event_type_mask;
    // Example: 0x80000b0d has bit 31 set, type 3, the error-code bit and vector 13, so it is a #GP
    // with error code 0.
    if (event > event_valid_above && (vector == vector_general_protection || vector == vector_invalid_opcode) &&
        type == event_type_exception) {
      context->exception_vector = vector;
      if (event & event_error_code_valid) context->exception_error_code = event >> event_error_code_shift;
      return vc_result_exception;
    }
  }
  return vc_result_bad_response;
}

int ghcb_hypercall(ghcb_page* ghcb, vc_exit_context* context, u64 exit_code, u64 exit_info_1, u64 exit_info_2) {
  ghcb->ghcb_usage = 0;
  ghcb->protocol_version = confidential_data.ghcb_protocol_version;
  GHCB_SET_FIELD(*ghcb, sw_exit_code, exit_code);
  GHCB_SET_FIELD(*ghcb, sw_exit_info_1, exit_info_1);
  GHCB_SET_FIELD(*ghcb, sw_exit_info_2, exit_info_2);
  cpu::write_msr(msr_ghcb, pointer_to_phys(ghcb));
  cpu::vmgexit();
  return ghcb_check_result(ghcb, context);
}

// Terminates on a failed exchange or an incomplete answer, as the contract of cpuid_callback
// demands, so the lookup does not go on with half-filled registers.
int ghcb_cpuid_callback(void* callback_context, cpuid_request* request) {
  auto* callback = static_cast<cpuid_callback_context*>(callback_context);
  ghcb_page& ghcb = *callback->ghcb;
  const u64 xcr0 = current_xcr0();
  // A lookup may ask more than once: each exchange starts from a clear
  // bitmap, so no answer's valid bits count for the next.
  ghcb_clear_valid_bitmap(ghcb);
  GHCB_SET_FIELD(ghcb, rax, request->leaf);
  GHCB_SET_FIELD(ghcb, rcx, request->subleaf);
  GHCB_SET_FIELD(ghcb, xcr0, xcr0);
  if (ghcb_hypercall(&ghcb, callback->context, vc_exit_cpuid, 0, 0) != vc_result_done ||
      !rax_valid(ghcb) || !rbx_valid(ghcb) || !rcx_valid(ghcb) || !rdx_valid(ghcb))
    ghcb_msr_terminate(reason_set_boot, reason_cpuid_hypervisor);
  request->eax = static_cast<u32>(ghcb.rax);
  request->ebx = static_cast<u32>(ghcb.rbx);
  request->ecx = static_cast<u32>(ghcb.rcx);
  request->edx = static_cast<u32>(ghcb.rdx);
  return 0;
}

int vc_decode_at_rip(vc_exit_context* context) {
  u8 code[insn_max_length];
  copy_bytes(code, phys_to_pointer<const u8>(context->frame->rip), insn_max_length);
  decoded_instruction& insn = context->instruction;
  insn_setup_record(&insn, code, insn_max_length, true);
  const int r = insn_decode_immediates(&insn);
  insn.length = static_cast<u8>(insn.cursor - insn.start);
  // The bytes live on this stack frame: the record keeps only their parts.
  insn.start = insn.end = insn.cursor = nullptr;
  if (r != 0 || !insn_parts_complete(insn)) return vc_result_undecodable;
  return vc_result_done;
}

extern "C" void vc_emulate_via_ghcb(saved_register_frame* frame, u64 exit_code) {
  if (confidential_zeroed.boot_ghcb_address == 0 && !setup_boot_ghcb()) terminate_vc();
  ghcb_page& ghcb = *phys_to_pointer<ghcb_page>(confidential_zeroed.boot_ghcb_address);
  ghcb.sw_exit_code = 0;
  ghcb_clear_valid_bitmap(ghcb);

  vc_exit_context context{};
  context.frame = frame;
  if (exit_code >= vc_exit_exception_first && exit_code <= vc_exit_exception_last) terminate_vc();
  if (vc_decode_at_rip(&context) != vc_result_done) terminate_vc();

  const decoded_instruction& insn = context.instruction;
  bool advance_rip = true;
  int result;
  switch (exit_code) {
    case vc_exit_cpuid:
      if (!opcode_is(insn, opcode_cpuid, 2)) terminate_vc();
      result = emulate_cpuid(ghcb, &context);
      break;
    case vc_exit_ioio:
      result = emulate_ioio(ghcb, &context, &advance_rip);
      break;
    case vc_exit_rdtsc:
      if (!opcode_is(insn, opcode_rdtsc, 2)) terminate_vc();
      result = emulate_time_stamp(ghcb, &context, exit_code);
      break;
    case vc_exit_rdtscp:
      if (!opcode_is(insn, opcode_group_11, 2) || !insn.modrm_byte.byte_count || insn.modrm_byte.value != modrm_rdtscp)
        terminate_vc();
      result = emulate_time_stamp(ghcb, &context, exit_code);
      break;
    default:
      terminate_vc();
  }
  if (result != vc_result_done) terminate_vc();
  if (advance_rip) frame->rip += insn.length;
}
