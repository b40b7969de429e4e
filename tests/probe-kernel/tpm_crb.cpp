/*
 * Reads one SHA-256 PCR from a TPM through memory-mapped registers, by polling alone. The entry
 * point maps the register page, checks the interface type and requests the locality, then runs the
 * exchange and gives the locality back whether or not that succeeded. The exchange makes the TPM
 * ready, writes the command into its buffer, starts it and has the answer parsed by the code in
 * tpm_checks. Physical addresses are used directly as pointers, so each region must pass
 * ensure_identity_mapped before it is touched.
 */
#include "tpm_crb.h"

#include "runtime.h"
#include "tpm_checks.h"

namespace probe {
namespace {

// Locality-0 registers of the CRB interface.
constexpr u64 crb_base = 0xfed40000;
constexpr u64 crb_register_bytes = 0x1000;
constexpr u64 loc_ctrl = 0x08;
constexpr u64 loc_sts = 0x0c;
constexpr u64 intf_id = 0x30;
constexpr u64 ctrl_req = 0x40;
constexpr u64 ctrl_sts = 0x44;
constexpr u64 ctrl_start = 0x4c;
constexpr u64 ctrl_cmd_size = 0x58;
constexpr u64 ctrl_cmd_laddr = 0x5c;
constexpr u64 ctrl_cmd_haddr = 0x60;
constexpr u64 ctrl_rsp_size = 0x64;
constexpr u64 ctrl_rsp_addr = 0x68;

constexpr u32 intf_type_mask = 0xf;
constexpr u32 intf_type_crb = 1;
constexpr u32 loc_ctrl_request_access = 1u << 0;
constexpr u32 loc_ctrl_relinquish = 1u << 1;
constexpr u32 loc_sts_granted = 1u << 0;
constexpr u32 ctrl_req_cmd_ready = 1u << 0;
constexpr u32 ctrl_req_go_idle = 1u << 1;
constexpr u32 ctrl_sts_fatal = 1u << 0;
constexpr u32 ctrl_start_invoke = 1u << 0;
// Polls of a register before the TPM counts as not answering.
constexpr u32 poll_bound = 20000000;
// More than the 62 bytes parse_pcr_read_response needs.
constexpr u32 response_bound = 256;

// Volatile makes every poll a real load and keeps register accesses in program order.
u32 read32(u64 address) { return *reinterpret_cast<volatile const u32*>(address); }
void write32(u64 address, u32 value) { *reinterpret_cast<volatile u32*>(address) = value; }

// Waits until (register & mask) == want.
bool wait_for(u64 address, u32 mask, u32 want) {
  // The bound counts reads, not time, so the longest wait depends on the speed of the machine.
  for (u32 i = 0; i < poll_bound; ++i) {
    if ((read32(address) & mask) == want) return true;
    __builtin_ia32_pause();
  }
  return false;
}

bool exchange(u32 pcr, u8 (&digest)[32]) {
  // Lets a state change that is still pending finish before a new one is requested; the TPM clears
  // a request bit once it has acted on it.
  if (!wait_for(crb_base + ctrl_req, ctrl_req_cmd_ready | ctrl_req_go_idle, 0)) return false;
  write32(crb_base + ctrl_req, ctrl_req_cmd_ready);
  if (!wait_for(crb_base + ctrl_req, ctrl_req_cmd_ready, 0)) return false;
  if (read32(crb_base + ctrl_sts) & ctrl_sts_fatal) return false;
  // Two 32-bit halves: a high part of 1 and a low part of 0x80 give 0x100000080.
  const u64 command = u64{read32(crb_base + ctrl_cmd_laddr)} |
                      u64{read32(crb_base + ctrl_cmd_haddr)} << 32;
  const u64 response = u64{read32(crb_base + ctrl_rsp_addr)} |
                       u64{read32(crb_base + ctrl_rsp_addr + 4)} << 32;
  const u32 command_room = read32(crb_base + ctrl_cmd_size);
  const u32 response_room = read32(crb_base + ctrl_rsp_size);
  // The 10 bytes are the tag, size and code that start every answer. The buffers may lie outside
  // the register page, so they are mapped separately.
  if (command_room < pcr_read_command_bytes || response_room < 10 ||
      !ensure_identity_mapped(command, command_room) ||
      !ensure_identity_mapped(response, response_room))
    return false;
  u8 bytes[pcr_read_command_bytes];
  pcr_read_command(pcr, bytes);
  for (u32 i = 0; i < pcr_read_command_bytes; ++i)
    reinterpret_cast<volatile u8*>(command)[i] = bytes[i];
  // The command must be complete in the buffer by now; the volatile stores above cannot be moved
  // past this one. The TPM clears the bit when its answer is ready.
  write32(crb_base + ctrl_start, ctrl_start_invoke);
  if (!wait_for(crb_base + ctrl_start, ctrl_start_invoke, 0)) return false;
  u8 answer[response_bound];
  // Limits the copy to the local array when the TPM offers a larger buffer.
  const u32 take = response_room < response_bound ? response_room : response_bound;
  for (u32 i = 0; i < take; ++i) answer[i] = reinterpret_cast<volatile const u8*>(response)[i];
  const bool ok = parse_pcr_read_response(answer, take, pcr, digest);
  // Comes after the copy because a TPM that goes idle need not keep its buffer contents.
  write32(crb_base + ctrl_req, ctrl_req_go_idle);
  return ok;
}

}  // namespace

tpm_read_result read_tpm_pcr_sha256(u32 pcr, u8 (&digest)[32]) {
  if (!ensure_identity_mapped(crb_base, crb_register_bytes)) return tpm_read_result::no_tpm;
  // Where nothing decodes the address, reads typically return all ones; the masked type is then
  // 0xf, not 1, and the result is no_tpm.
  if ((read32(crb_base + intf_id) & intf_type_mask) != intf_type_crb) return tpm_read_result::no_tpm;
  write32(crb_base + loc_ctrl, loc_ctrl_request_access);
  // From here on an interface is known to exist, so trouble is reported as failed instead of
  // no_tpm.
  if (!wait_for(crb_base + loc_sts, loc_sts_granted, loc_sts_granted)) return tpm_read_result::failed;
  const bool ok = exchange(pcr, digest);
  write32(crb_base + loc_ctrl, loc_ctrl_relinquish);
  return ok ? tpm_read_result::value : tpm_read_result::failed;
}

}  // namespace probe
