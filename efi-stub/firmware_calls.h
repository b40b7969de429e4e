// How the EFI stub calls the firmware, on 64-bit and on 32-bit firmware.
//
// 64-bit firmware: the member is called directly with the UEFI x64
// convention (ms_abi). 32-bit firmware: the member's 32-bit address and the
// arguments go to call_32bit_firmware_thunk, one 32-bit slot per argument
// (a 64-bit value passed by value, wrapped in efi_u64_by_value, takes two:
// low half first), at most eight slots; the 32-bit status comes back widened
// (bit 31 moved to bit 63). Out-variables of UINTN or pointer type are u64
// variables of the caller, zeroed before the call: 32-bit firmware writes
// only their low halves.
//
// Tables and protocols are read at the layout of the firmware's width
// (include/efi_records.h, include/efi_protocol/); call sites pick a member
// with a generic lambda that works on both layouts, e.g.
//   call_boot_service([](auto* bs) { return bs->HandleProtocol; }, ...).
#pragma once

#include <type_traits>

#include "efi_records.h"
#include "physical_memory.h"
#include "types.h"

// 1 on 64-bit firmware (the image's initial value); mixed_mode_startup
// writes 0 before the stub's first firmware call.
extern "C" u8 firmware_is_64bit;
// The system table that efi_stub_entry was given; every call starts here.
extern "C" u64 firmware_system_table;

// Calls the 32-bit firmware function at function with eight 32-bit slots
// (only the low half of each value is passed) and returns its 32-bit
// status. Only on 32-bit firmware. The image's version is the mode-switching
// thunk of efi-stub/entries.S; host tests link a fake.
extern "C" u32 call_32bit_firmware_thunk(u32 function, u64 slot0, u64 slot1, u64 slot2,
                                         u64 slot3, u64 slot4, u64 slot5, u64 slot6, u64 slot7);

inline constexpr int max_firmware_call_slots = 8;

// A 64-bit value passed by value (an EFI_PHYSICAL_ADDRESS): two slots on
// 32-bit firmware.
struct efi_u64_by_value {
  u64 value;
};

// 32-bit status to 64 bits: bit 31 moves to bit 63, bits 0-30 stay.
constexpr EFI_STATUS widen_firmware_status(u32 status) {
  return (u64{status} & 0x7fffffffu) | (u64{status >> 31} << 63);
}
// The Exit status for 32-bit firmware: the high half ORed into the low.
constexpr u32 narrow_exit_status(EFI_STATUS status) {
  return u32(status) | u32(status >> 32);
}

namespace firmware_call_detail {

template <typename T>
constexpr int slot_count() {
  return std::is_same_v<T, efi_u64_by_value> ? 2 : 1;
}

template <typename T>
u64 as_register(T value) {
  if constexpr (std::is_same_v<T, efi_u64_by_value>)
    return value.value;
  else if constexpr (std::is_pointer_v<T>)
    return pointer_to_phys(value);
  else
    return u64(value);
}

template <typename T>
void put_slots(u64*& slot, T value) {
  if constexpr (std::is_same_v<T, efi_u64_by_value>) {
    *slot++ = value.value & 0xffffffffu;
    *slot++ = value.value >> 32;
  } else {
    *slot++ = as_register(value);
  }
}

template <typename T>
using register_type = u64;

}  // namespace firmware_call_detail

// Calls a member of 64-bit firmware with the UEFI x64 convention.
template <typename... Args>
EFI_STATUS call_firmware_64(u64 function, Args... args) {
  using fn = u64(__attribute__((ms_abi)) *)(firmware_call_detail::register_type<Args>...);
  return reinterpret_cast<fn>(static_cast<std::uintptr_t>(function))(
      firmware_call_detail::as_register(args)...);
}

// Calls a member of 32-bit firmware through the thunk.
template <typename... Args>
EFI_STATUS call_firmware_32(u32 function, Args... args) {
  static_assert((0 + ... + firmware_call_detail::slot_count<Args>()) <= max_firmware_call_slots,
                "a 32-bit firmware call has at most eight argument slots");
  u64 slots[max_firmware_call_slots] = {};
  u64* next = slots;
  (firmware_call_detail::put_slots(next, args), ...);
  return widen_firmware_status(call_32bit_firmware_thunk(
      function, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7]));
}

inline const EFI_SYSTEM_TABLE_X64* system_table_x64() {
  return phys_to_pointer<const EFI_SYSTEM_TABLE_X64>(firmware_system_table);
}
inline const EFI_SYSTEM_TABLE_IA32* system_table_ia32() {
  return phys_to_pointer<const EFI_SYSTEM_TABLE_IA32>(firmware_system_table);
}

// Calls a boot service: select(table) gives the member at either layout.
template <typename Select, typename... Args>
EFI_STATUS call_boot_service(Select select, Args... args) {
  if (firmware_is_64bit)
    return call_firmware_64(
        select(phys_to_pointer<const EFI_BOOT_SERVICES_X64>(system_table_x64()->BootServices)),
        args...);
  return call_firmware_32(
      select(phys_to_pointer<const EFI_BOOT_SERVICES_IA32>(system_table_ia32()->BootServices)),
      args...);
}

// Calls a runtime service: select(table) gives the member at either layout.
template <typename Select, typename... Args>
EFI_STATUS call_runtime_service(Select select, Args... args) {
  if (firmware_is_64bit)
    return call_firmware_64(
        select(phys_to_pointer<const EFI_RUNTIME_SERVICES_X64>(system_table_x64()->RuntimeServices)),
        args...);
  return call_firmware_32(
      select(phys_to_pointer<const EFI_RUNTIME_SERVICES_IA32>(system_table_ia32()->RuntimeServices)),
      args...);
}

// Calls a member of the protocol interface at interface, whose layouts are
// X64 and IA32.
template <typename X64, typename IA32, typename Select, typename... Args>
EFI_STATUS call_protocol(u64 interface, Select select, Args... args) {
  if (firmware_is_64bit) return call_firmware_64(select(phys_to_pointer<const X64>(interface)), args...);
  return call_firmware_32(select(phys_to_pointer<const IA32>(interface)), args...);
}

// Reads the record at address at the firmware's layout: select(record)
// gives what the caller wants at either layout (one member, widened, or a
// record of members), e.g.
//   read_firmware_record<EFI_EDID_PROTOCOL_X64, EFI_EDID_PROTOCOL_IA32>(
//       edid, [](auto* p) { return p->Edid; }).
template <typename X64, typename IA32, typename Select>
auto read_firmware_record(u64 address, Select select) {
  using result = std::common_type_t<decltype(select(static_cast<const X64*>(nullptr))),
                                    decltype(select(static_cast<const IA32*>(nullptr)))>;
  if (firmware_is_64bit) return result(select(phys_to_pointer<const X64>(address)));
  return result(select(phys_to_pointer<const IA32>(address)));
}
// A member of the system table at either layout.
template <typename Select>
auto read_system_table(Select select) {
  return read_firmware_record<EFI_SYSTEM_TABLE_X64, EFI_SYSTEM_TABLE_IA32>(firmware_system_table,
                                                                           select);
}
// Element index of an array of UINTN (handles, pointers) at the firmware's width.
inline u64 read_firmware_uintn(u64 array, u64 index) {
  return firmware_is_64bit ? phys_to_pointer<const u64>(array)[index]
                           : phys_to_pointer<const u32>(array)[index];
}
// The largest UINTN of the firmware.
inline u64 firmware_uintn_max() { return firmware_is_64bit ? ~u64{0} : 0xffffffffu; }
// An in/out UINTN the firmware reads: 32-bit firmware sees the low half only.
inline void limit_to_firmware_uintn(u64* value) { *value &= firmware_uintn_max(); }
// Calls a member of either width (an address read from a firmware record).
template <typename... Args>
EFI_STATUS call_firmware(u64 function, Args... args) {
  if (firmware_is_64bit) return call_firmware_64(function, args...);
  return call_firmware_32(u32(function), args...);
}

// The boot services the stub's entries need. Out-variables are zeroed first.
EFI_STATUS efi_handle_protocol(u64 handle, const EFI_GUID* protocol, u64* interface);
EFI_STATUS efi_free_pages(u64 address, u64 pages);
EFI_STATUS efi_exit(u64 image_handle, EFI_STATUS status);
// AllocatePool(type, bytes, &buffer) and FreePool(buffer).
EFI_STATUS efi_allocate_pool(u32 memory_type, u64 bytes, u64* buffer);
EFI_STATUS efi_free_pool(u64 buffer);
// AllocatePages(allocate_type, memory_type, pages, &address): address is an
// EFI_PHYSICAL_ADDRESS (8 bytes at both widths), read as the hint and
// written on success.
EFI_STATUS efi_allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address);
// GetMemoryMap(&map_bytes, descriptors, &key, &descriptor_size, &version);
// the UINTN out-variables have their high halves zeroed first (map_bytes is
// an in/out UINTN: its value is kept).
EFI_STATUS efi_get_memory_map(u64* map_bytes, u64 descriptors, u64* key, u64* descriptor_size,
                              u32* version);
EFI_STATUS efi_install_configuration_table(const EFI_GUID* guid, u64 table);
EFI_STATUS efi_exit_boot_services(u64 image_handle, u64 map_key);
EFI_STATUS efi_locate_protocol(const EFI_GUID* protocol, u64* interface);

// AllocatePages allocation types.
enum : u32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

// Set by exit_to_firmware before its Exit call on 32-bit firmware: the
// thunk's trampoline then gives the firmware back the GDT, page tables and
// paging mode it had at entry, since the firmware keeps control for good.
extern "C" u8 firmware32_exit_restore;
