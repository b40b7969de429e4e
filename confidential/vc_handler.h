// The second-stage #VC handler of SEV-ES and SEV-SNP guests: it decodes the
// intercepted instruction and emulates CPUID, port I/O (string and repeated
// forms included), RDTSC and RDTSCP through the boot GHCB page. Every
// failure ends in a termination request; no exception reaches the
// interrupted code.
#pragma once

#include "confidential/ghcb.h"
#include "confidential/insn_decoder.h"
#include "loader/exception_tables.h"
#include "types.h"

// #VC exit codes (the error code of the exception).
inline constexpr u64 vc_exit_exception_first = 0x40;  // exception intercepts 0x40-0x5F
inline constexpr u64 vc_exit_exception_last = 0x5f;
inline constexpr u64 vc_exit_rdtsc = 0x6e;
inline constexpr u64 vc_exit_cpuid = 0x72;
inline constexpr u64 vc_exit_ioio = 0x7b;
inline constexpr u64 vc_exit_rdtscp = 0x87;

// IOIO exit information (SW_EXITINFO1), AMD64 IOIO intercept format.
inline constexpr u64 ioio_type_in = u64{1} << 0;
inline constexpr u64 ioio_string = u64{1} << 2;
inline constexpr u64 ioio_repeat = u64{1} << 3;
inline constexpr u64 ioio_data_8 = u64{1} << 4;
inline constexpr u64 ioio_data_16 = u64{1} << 5;
inline constexpr u64 ioio_data_32 = u64{1} << 6;
inline constexpr u64 ioio_address_16 = u64{1} << 7;
inline constexpr u64 ioio_address_32 = u64{1} << 8;
inline constexpr u64 ioio_address_64 = u64{1} << 9;
inline constexpr u32 ioio_segment_shift = 10;
inline constexpr u64 ioio_segment_ds = u64{3} << ioio_segment_shift;
inline constexpr u32 ioio_port_shift = 16;
// Bytes of the shared buffer one string exit moves.
inline constexpr u32 ioio_string_buffer_bytes = 2032;

// Results of the emulation steps.
inline constexpr int vc_result_done = 0;
inline constexpr int vc_result_bad_response = 2;
inline constexpr int vc_result_undecodable = 3;
inline constexpr int vc_result_exception = 4;

// One #VC, on the handler's stack, zeroed when the exception starts.
struct vc_exit_context {
  saved_register_frame* frame;
  decoded_instruction instruction;
  u64 exception_vector;      // 6 or 13, when the hypervisor asked for one
  u64 exception_error_code;  // when the hypervisor supplied one
};
CHECK_FIELD(vc_exit_context, frame, 0x00, 8);
CHECK_FIELD(vc_exit_context, instruction, 0x08, sizeof(decoded_instruction));
CHECK_FIELD(vc_exit_context, exception_vector, 0x78, 8);
CHECK_FIELD(vc_exit_context, exception_error_code, 0x80, 8);
static_assert(sizeof(vc_exit_context) == 0x88);

// What cpuid_table_lookup hands back to ghcb_cpuid_callback.
struct cpuid_callback_context {
  ghcb_page* ghcb;
  vc_exit_context* context;
};
CHECK_FIELD(cpuid_callback_context, ghcb, 0x0, 8);
CHECK_FIELD(cpuid_callback_context, context, 0x8, 8);
static_assert(sizeof(cpuid_callback_context) == 16);

// Called by vc_entry_stub_second_stage with the exit code as error code.
// Returns when the instruction was emulated (RIP stepped over it) or when a
// repeated string instruction has elements left (RIP kept); else terminates.
extern "C" void vc_emulate_via_ghcb(saved_register_frame* frame, u64 exit_code);
// Decodes the 15 bytes at the frame's RIP as 64-bit code: 0 or 3.
int vc_decode_at_rip(vc_exit_context* context);
// One exit through the GHCB page: 0, 2 (unusable answer) or 4 (the
// hypervisor asks for #GP or #UD, recorded in the context).
int ghcb_hypercall(ghcb_page* ghcb, vc_exit_context* context, u64 exit_code, u64 exit_info_1,
                   u64 exit_info_2);
// Evaluates the hypervisor's answer as ghcb_hypercall does.
int ghcb_check_result(ghcb_page* ghcb, vc_exit_context* context);
// cpuid_table_lookup's hypervisor callback (callback_context: a
// cpuid_callback_context): fills eax..edx or terminates (1, 5).
int ghcb_cpuid_callback(void* callback_context, cpuid_request* request);
