// A fake UEFI firmware for host tests of the EFI stub, at either width.
//
// 64-bit: the system table, boot services and ConOut are host memory whose
// members are ms_abi host functions. 32-bit: the same tables at the IA32
// layout in memory below 4 GiB (mmap MAP_32BIT), their members token
// addresses that the fake call_32bit_firmware_thunk maps back to the
// service; the fake checks that every slot that carries a firmware value
// has a zero high half and records the slots.
//
// Services are looked up by their UEFI member name. Each has an arity, a
// mask of the argument slots that point into the caller's own memory (its
// stack or data: host addresses in these tests, below 4 GiB in the image)
// and a handler. Every call is recorded (name and arguments, or slots on
// 32-bit firmware); a call to a service without a handler fails the test.
// HandleProtocol, LocateHandleBuffer (EFI_NOT_FOUND), AllocatePages, FreePages, AllocatePool, FreePool,
// ExitBootServices, Exit, ConOut's OutputString and the runtime services'
// GetVariable and SetVariable (over a variable store) have default handlers; a
// test adds or replaces handlers with set_service(). The fake keeps a ledger
// of the pages and pool it gave out (a test that expects nothing kept checks
// that they are empty), refuses to free what it never gave out, and counts
// any boot-service call after ExitBootServices as a problem.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi_memory_descriptor.h"
#include "efi_records.h"
#include "types.h"
#include "efi_protocol/rng.h"

struct fake_firmware;

using fake_service_handler = std::function<EFI_STATUS(fake_firmware&, const std::vector<u64>&)>;

struct fake_firmware_call {
  std::string service;
  std::vector<u64> arguments;  // 64-bit: the arguments; 32-bit: the slots
};

struct fake_service {
  int arity = 0;                    // arguments (64-bit) or slots (32-bit)
  u32 caller_pointer_slots = 0;     // bit i: argument i points into the caller
  fake_service_handler handler;
};

struct fake_firmware {
  explicit fake_firmware(int width_bits);
  ~fake_firmware();
  fake_firmware(const fake_firmware&) = delete;
  fake_firmware& operator=(const fake_firmware&) = delete;

  int width;            // 64 or 32
  u64 system_table = 0;  // the address to hand to the stub
  u64 con_out = 0;       // the ConOut interface

  // Services by member name; the 64-bit and 32-bit argument lists of one
  // service may differ (a 64-bit value takes two 32-bit slots).
  std::map<std::string, fake_service> services_64, services_32;
  void set_service(const std::string& name, int arity, u32 caller_pointer_slots,
                   fake_service_handler handler);  // for the current width

  // A member of a protocol interface that a test builds: an address the
  // stub can call at the current width, dispatching to the service of that
  // name (set with set_service()); arity is the member's number of 64-bit
  // arguments (at most 6). At most 16 per fake.
  u64 protocol_member(const std::string& service, int arity);
  std::vector<std::string> protocol_members;

  std::vector<fake_firmware_call> calls;
  // What the fake found wrong: a service it does not serve, a 32-bit slot
  // with a nonzero high half, a 32-bit service of more than eight slots.
  std::vector<std::string> problems;
  std::vector<std::u16string> output_strings;  // each OutputString text
  bool exited = false;
  u64 exit_status = 0;  // as the firmware received it (32 bits on IA32)
  bool exit_restore_flag = false;  // firmware32_exit_restore at the Exit call

  // FreePages through the ledger: only what was given out, at its count.
  EFI_STATUS free_pages(u64 address, u64 count);

  // Default answers.
  EFI_STATUS handle_protocol_status = EFI_SUCCESS;
  u64 handle_protocol_interface = 0x7e5d1000;

  // Memory services. Pool and page allocations are host memory (below
  // 4 GiB on 32-bit firmware) kept in the ledger until freed; a scripted
  // status fails the next calls of a service.
  std::map<u64, u64> pool;   // live AllocatePool buffers: address -> bytes
  std::map<u64, u64> pages;  // live AllocatePages ranges: address -> pages
  std::vector<u64> freed_pool;
  // The memory map GetMemoryMap returns: descriptors at stride
  // descriptor_stride (at least 40). The key changes whenever the map does,
  // and on every allocation and free (as on real firmware, where they split
  // and join ranges): ExitBootServices takes only the key of the last map.
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;
  u64 descriptor_stride = 48;
  u64 map_key = 0x1000;
  // Descriptors added to the map on each GetMemoryMap call that returns
  // it (to make the map grow between reads).
  int grow_per_read = 0;
  // The descriptors themselves change only by the script.
  // Statuses for the next calls of a service, in order (then success).
  std::map<std::string, std::vector<EFI_STATUS>> scripted_status;
  // ExitBootServices: failing its first exit_failures calls with
  // EFI_INVALID_PARAMETER, and every call with a stale key; once it
  // succeeded, every call but none fails the test; after the first call only
  // GetMemoryMap and ExitBootServices may be called.
  int exit_failures = 0;
  bool exit_called = false;
  bool boot_services_exited = false;
  // Configuration tables: installed with InstallConfigurationTable or
  // added by the test; the system table points at the array.
  void add_configuration_table(const EFI_GUID& guid, u64 table);
  std::vector<std::pair<EFI_GUID, u64>> configuration_tables;
  // The fake's EFI_RNG_PROTOCOL interface ("RNG.GetInfo", "RNG.GetRNG"),
  // found by LocateProtocol only once a test adds it to protocols.
  u64 rng_interface = 0;
  // LocateProtocol answers: GUID halves -> interface.
  std::map<std::pair<u64, u64>, u64> protocols;
  // Firmware variables, served by the default Runtime.GetVariable and
  // Runtime.SetVariable: by name and vendor GUID, with their attributes.
  // GetVariable answers EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL (the size
  // needed written back) or the data; SetVariable with size 0 deletes.
  struct variable {
    u32 attributes = 0;
    std::vector<u8> data;
  };
  using variable_key = std::pair<std::u16string, std::pair<u64, u64>>;
  std::map<variable_key, variable> variables;
  void set_variable(const std::u16string& name, const EFI_GUID& vendor, u32 attributes,
                    std::vector<u8> data);
  // The variable's entry, or null when there is none.
  const variable* find_variable(const std::u16string& name, const EFI_GUID& vendor) const;

  // The address of a protocol member the fake serves ("ConIn.ReadKeyStroke",
  // "GOP.QueryMode", ...) at the current width, for interfaces a test builds;
  // 0 for an unknown name.
  u64 member_address(const std::string& name) const;
  // Points the system table's ConIn at interface (0: none).
  void set_con_in(u64 interface);

  // All ConOut text, UTF-16 units narrowed to bytes (tests use ASCII).
  std::string console_text() const;
  // The calls made to one service.
  std::vector<fake_firmware_call> calls_to(const std::string& service) const;
  // Writes a UINTN out-variable as the firmware would: 8 bytes on 64-bit,
  // only the low 4 on 32-bit.
  void write_uintn(u64 address, u64 value) const;
  // The 32-bit form of a status (bit 63 as bit 31).
  static u32 status_32(EFI_STATUS status);

  // Memory below 4 GiB, released with the fake.
  void* allocate_low(u64 bytes);
  // A 2 MiB-aligned host range below 4 GiB where AllocatePages at a given
  // address succeeds (tests describe it in memory_map).
  void* allocate_arena(u64 bytes);
  u64 arena = 0;
  u64 arena_bytes = 0;

  // Internal: dispatch of one call.
  u64 dispatch(const std::string& service, const std::vector<u64>& arguments);
  std::vector<std::pair<void*, u64>> low_blocks;
  void publish_configuration_tables();
  u64 table_array = 0;
  std::vector<std::vector<u8>> host_blocks;
};

// The fake that the services and the thunk dispatch to; installing one
// sets firmware_is_64bit to its width, removing it sets it back to 1 and
// clears firmware_system_table.
void install_fake_firmware(fake_firmware* firmware);
void remove_fake_firmware();

// The kernel entry the stub jumped to (efi_enter_kernel's fake throws
// kernel_entered after recording it).
struct kernel_entered {
  u64 entry;
  u64 block;
};
