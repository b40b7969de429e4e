// make_range_executable's DXE path over fuzzed firmware answers. Input: the
// range (u64 start below 2^63, u32 bytes), then per GetMemorySpaceDescriptor
// call a status byte (odd: the call fails) and a descriptor (base, length,
// attributes, type), and per SetMemorySpaceAttributes call a status byte;
// calls past the input's end fail. Properties: the walk never asks for the
// same address twice or goes back (so it always ends), every attribute
// change is a nonempty piece of the page-widened range set to exactly
// EFI_MEMORY_WB, and the result is EFI_SUCCESS.
#include <cstring>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/paging_switch.h"
#include "efi-stub/stub_entry.h"
#include "efi-stub/stub_state.h"
#include "efi_memory_descriptor.h"
#include "efi_records.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_memory.h"
#include "efi_dxe_services.h"

namespace {

fuzz_input* input = nullptr;
u64 range_start = 0, range_end = 0;
u64 last_asked = 0;
bool asked = false;

constexpr EFI_STATUS failed_call = EFI_DEVICE_ERROR;

__attribute__((ms_abi)) u64 get_descriptor(u64 address, u64 out) {
  FUZZ_ASSERT(address >= range_start && address < range_end);
  FUZZ_ASSERT(!asked || address > last_asked);
  asked = true;
  last_asked = address;
  if (input->remaining() == 0 || input->take<u8>() & 1) return failed_call;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64 d{};
  d.BaseAddress = input->take<u64>();
  d.Length = input->take<u64>();
  d.Attributes = input->take<u64>();
  d.GcdMemoryType = input->take<u8>() % 8;
  std::memcpy(reinterpret_cast<void*>(out), &d, sizeof d);
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 set_attributes(u64 base, u64 bytes, u64 attributes) {
  FUZZ_ASSERT(attributes == EFI_MEMORY_WB);
  FUZZ_ASSERT(bytes > 0);
  FUZZ_ASSERT(base >= range_start && base < range_end && bytes <= range_end - base);
  return input->remaining() == 0 || input->take<u8>() & 1 ? failed_call : EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  stub_state_guard stub_reset;
  fuzz_input in{data, size};
  input = &in;
  fuzz_memory_reset();
  // Warnings would need a console: none is printed at level 0.
  stub_log_level = 0;
  firmware_is_64bit = 1;

  const u64 start = in.take<u64>() >> 1;
  const u64 bytes = in.take<u32>();
  range_start = start & ~u64{0xfff};
  range_end = (start + bytes + 0xfff) & ~u64{0xfff};
  asked = false;

  EFI_DXE_SERVICES_X64 services{};
  services.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  services.GetMemorySpaceDescriptor = reinterpret_cast<u64>(&get_descriptor);
  services.SetMemorySpaceAttributes = reinterpret_cast<u64>(&set_attributes);
  stub_data.dxe_services_table = fuzz_memory_place(&services, sizeof services);

  FUZZ_ASSERT(make_range_executable(start, bytes) == EFI_SUCCESS);
  input = nullptr;
  return 0;
}
