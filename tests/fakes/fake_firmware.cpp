// The fake UEFI firmware (see fake_firmware.h).
#include "fakes/fake_firmware.h"

#include <sys/mman.h>

#include <array>
#include <cstring>
#include <utility>

#include "efi-stub/firmware_calls.h"
#include "efi_memory_descriptor.h"
#include "efi_protocol/graphics_output.h"
#include "efi_protocol/rng.h"
#include "efi_protocol/simple_text_input.h"
#include "efi_protocol/simple_text_output.h"

namespace {

// Serves firmware calls from in-process tables: the constructor fills the tables with callable
// addresses and registers the default handlers, and a call through one of those addresses is
// turned back into a member name. On 64-bit firmware a generated host function does that step, on
// 32-bit firmware the thunk at the end of the file. Both paths end in dispatch(), which checks the
// call, records it, applies any scripted status and then runs the handler. The callable addresses
// carry no reference to a fake, so they reach whichever one this pointer names, and
// install_fake_firmware() has to come before the first call.
fake_firmware* current = nullptr;

#define FAKE_NAME(name, arity) #name,
#define FAKE_CON_OUT_NAME(name, arity) "ConOut." #name,
#define FAKE_CON_IN_NAME(name, arity) "ConIn." #name,
#define FAKE_GOP_NAME(name, arity) "GOP." #name,
#define FAKE_RUNTIME_NAME(name, arity) "Runtime." #name,
#define FAKE_ARITY(name, arity) arity,
// The tables' members first (boot services, ConOut), then the members of
// protocols that tests build themselves (member_address).
constexpr const char* member_names[] = {
    EFI_BOOT_SERVICES_MEMBERS(FAKE_NAME) EFI_SIMPLE_TEXT_OUTPUT_MEMBERS(FAKE_CON_OUT_NAME)
        EFI_SIMPLE_TEXT_INPUT_MEMBERS(FAKE_CON_IN_NAME)
            EFI_GRAPHICS_OUTPUT_MEMBERS(FAKE_GOP_NAME)
                EFI_RUNTIME_SERVICES_MEMBERS(FAKE_RUNTIME_NAME) "RNG.GetInfo", "RNG.GetRNG"};
// Runs parallel to member_names: the same macros in the same order, with the final 3 and 4
// belonging to the two RNG names. An entry added to one array needs its partner at the same index
// in the other.
constexpr int member_arity[] = {
    EFI_BOOT_SERVICES_MEMBERS(FAKE_ARITY) EFI_SIMPLE_TEXT_OUTPUT_MEMBERS(FAKE_ARITY)
        EFI_SIMPLE_TEXT_INPUT_MEMBERS(FAKE_ARITY) EFI_GRAPHICS_OUTPUT_MEMBERS(FAKE_ARITY)
            EFI_RUNTIME_SERVICES_MEMBERS(FAKE_ARITY) 3, 4};
#undef FAKE_NAME
#undef FAKE_CON_OUT_NAME
#undef FAKE_CON_IN_NAME
#undef FAKE_GOP_NAME
#undef FAKE_RUNTIME_NAME
#undef FAKE_ARITY
constexpr int member_count = sizeof member_names / sizeof member_names[0];
// Member i is written to table slot i, so the macro lists have to follow the field order of the
// structures. The slots are counted on the 64-bit layouts, 8 bytes each, and the same counts then
// index the 4-byte slots of the IA32 tables.
constexpr int table_member_count =
    (sizeof(EFI_BOOT_SERVICES_X64) - sizeof(EFI_TABLE_HEADER) +
     sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_X64)) / 8;
constexpr int boot_service_count = (sizeof(EFI_BOOT_SERVICES_X64) - sizeof(EFI_TABLE_HEADER)) / 8;
constexpr int runtime_count = (sizeof(EFI_RUNTIME_SERVICES_X64) - sizeof(EFI_TABLE_HEADER)) / 8;
// The runtime services' members, then the RNG protocol's two, come last.
constexpr int runtime_first = member_count - runtime_count - 2;
// Argument lists are padded with zeros to this length before dispatch() cuts them to the arity of
// the service, so no registered arity may exceed it.
constexpr int max_arity = 10;

// 32-bit firmware: member i is the token address token_base + 16 i.
constexpr u32 token_base = 0xfeed0000;
// The gaps between tokens let the thunk tell a real token from a damaged one: member 3 is
// 0xfeed0030, while 0xfeed0034 leaves a remainder of 4 and is refused.
constexpr u32 token_stride = 16;

// Common end of both call paths for the table members. Without an installed fake the call gets
// EFI_UNSUPPORTED and is recorded nowhere.
u64 dispatch_member(int index, const u64 (&arguments)[max_arity]) {
  if (!current) return EFI_UNSUPPORTED;
  return current->dispatch(member_names[index],
                           std::vector<u64>(std::begin(arguments), std::end(arguments)));
}

// 64-bit firmware: one ms_abi host function per member, with the member's
// own number of parameters.
template <int Index, typename Parameters>
struct x64_member;
template <int Index, std::size_t... P>
struct x64_member<Index, std::index_sequence<P...>> {
  template <std::size_t>
  using parameter = u64;
  __attribute__((ms_abi)) static u64 call(parameter<P>... a) {
    const u64 arguments[max_arity] = {a...};
    return dispatch_member(Index, arguments);
  }
};

template <int... I>
std::array<u64, member_count> make_x64_members(std::integer_sequence<int, I...>) {
  return {reinterpret_cast<u64>(
      &x64_member<I, std::make_index_sequence<member_arity[I]>>::call)...};
}

// Built once on first use and shared by all fakes, since the functions look up the installed fake
// only when they are called.
const std::array<u64, member_count>& x64_members() {
  static const std::array<u64, member_count> members =
      make_x64_members(std::make_integer_sequence<int, member_count>{});
  return members;
}

// Protocol members of the tests: member K of the fake, with the arity of
// its service (a call through a pointer of another type is undefined).
constexpr int max_protocol_members = 16;
constexpr int max_protocol_arity = 6;
template <int K, typename Parameters>
struct protocol_member_call;
// K is looked up in the installed fake at call time, so one function can stand for different
// services in successive fakes. A K that this fake has not registered answers EFI_UNSUPPORTED.
template <int K, std::size_t... P>
struct protocol_member_call<K, std::index_sequence<P...>> {
  template <std::size_t>
  using parameter = u64;
  __attribute__((ms_abi)) static u64 call(parameter<P>... a) {
    if (!current || K >= int(current->protocol_members.size())) return EFI_UNSUPPORTED;
    std::vector<u64> arguments = {a...};
    // The arity given to set_service() may be larger than the one this function was made with, and
    // dispatch() copies that many elements, so the list is padded first.
    arguments.resize(max_arity);
    return current->dispatch(current->protocol_members[K], arguments);
  }
};
// Element A is the function with A parameters, so arities 0 to 6 need seven elements, and
// protocol_member() can index the result directly by arity.
template <int K, std::size_t... A>
std::array<u64, max_protocol_arity + 1> protocol_member_arities(std::index_sequence<A...>) {
  return {reinterpret_cast<u64>(&protocol_member_call<K, std::make_index_sequence<A>>::call)...};
}
template <int... K>
std::array<std::array<u64, max_protocol_arity + 1>, max_protocol_members> make_protocol_members(
    std::integer_sequence<int, K...>) {
  return {protocol_member_arities<K>(std::make_index_sequence<max_protocol_arity + 1>{})...};
}

// Returns zero-filled storage that lives as long as the fake, so fields the constructor does not
// set read as 0. Later growth of host_blocks moves the inner vectors but not their heap buffers,
// which keeps the returned pointers valid.
template <typename T>
T* place(fake_firmware& fw, bool low) {
  if (low) return static_cast<T*>(fw.allocate_low(sizeof(T)));
  fw.host_blocks.emplace_back(sizeof(T) + 16, 0);
  return reinterpret_cast<T*>(fw.host_blocks.back().data());
}

// Member i of the boot services (then of ConOut), width bytes each.
void set_member(void* boot_services, void* con_out, int i, int width, u64 value) {
  // Only the boot services start with a table header to skip. With width 4 and i =
  // boot_service_count + 1, the slot is at con_out + 4.
  u8* at = i < boot_service_count
               ? static_cast<u8*>(boot_services) + sizeof(EFI_TABLE_HEADER) + width * i
               : static_cast<u8*>(con_out) + width * (i - boot_service_count);
  // Copies the low width bytes of the value, which relies on a little-endian host; a 32-bit token
  // fits in the 4 bytes.
  std::memcpy(at, &value, width);
}

constexpr char16_t vendor[] = u"Fake firmware";

}  // namespace

// Leaves the fake complete but not installed. For 32-bit firmware each structure has to come from
// allocate_low(), because the IA32 tables hold their pointers in 32-bit fields.
fake_firmware::fake_firmware(int width_bits) : width(width_bits) {
  const bool low = width == 32;
  auto* vendor_copy = static_cast<char16_t*>(low ? allocate_low(sizeof vendor) : nullptr);
  if (!low) {
    host_blocks.emplace_back(sizeof vendor, 0);
    vendor_copy = reinterpret_cast<char16_t*>(host_blocks.back().data());
  }
  std::memcpy(vendor_copy, vendor, sizeof vendor);
  const u64 vendor_address = reinterpret_cast<u64>(vendor_copy);

  if (width == 64) {
    auto* st = place<EFI_SYSTEM_TABLE_X64>(*this, false);
    auto* bs = place<EFI_BOOT_SERVICES_X64>(*this, false);
    auto* out = place<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_X64>(*this, false);
    for (int i = 0; i < table_member_count; ++i)
      set_member(bs, out, i, 8, x64_members()[i]);
    auto* rt = place<EFI_RUNTIME_SERVICES_X64>(*this, false);
    auto* rng = place<EFI_RNG_PROTOCOL_X64>(*this, false);
    // One run of indices covers two structures: the first runtime_count members go behind the
    // runtime table's header, and the last two, RNG.GetInfo and RNG.GetRNG, go to the start of the
    // RNG interface.
    for (int i = 0; i < runtime_count + 2; ++i) {
      u8* at = i < runtime_count ? reinterpret_cast<u8*>(rt) + sizeof(EFI_TABLE_HEADER) + 8 * i
                                 : reinterpret_cast<u8*>(rng) + 8 * (i - runtime_count);
      const u64 value = x64_members()[runtime_first + i];
      std::memcpy(at, &value, 8);
    }
    st->RuntimeServices = reinterpret_cast<u64>(rt);
    rng_interface = reinterpret_cast<u64>(rng);
    st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->Hdr.Revision = 0x00020046;
    st->Hdr.HeaderSize = sizeof *st;
    st->FirmwareVendor = vendor_address;
    st->BootServices = reinterpret_cast<u64>(bs);
    st->ConOut = reinterpret_cast<u64>(out);
    system_table = reinterpret_cast<u64>(st);
    con_out = st->ConOut;
  } else {
    auto* st = place<EFI_SYSTEM_TABLE_IA32>(*this, true);
    auto* bs = place<EFI_BOOT_SERVICES_IA32>(*this, true);
    auto* out = place<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_IA32>(*this, true);
    for (int i = 0; i < table_member_count; ++i)
      set_member(bs, out, i, 4, token_base + token_stride * u32(i));
    auto* rt = place<EFI_RUNTIME_SERVICES_IA32>(*this, true);
    auto* rng = place<EFI_RNG_PROTOCOL_IA32>(*this, true);
    for (int i = 0; i < runtime_count + 2; ++i) {
      u8* at = i < runtime_count ? reinterpret_cast<u8*>(rt) + sizeof(EFI_TABLE_HEADER) + 4 * i
                                 : reinterpret_cast<u8*>(rng) + 4 * (i - runtime_count);
      const u32 value = token_base + token_stride * u32(runtime_first + i);
      std::memcpy(at, &value, 4);
    }
    st->RuntimeServices = u32(reinterpret_cast<u64>(rt));
    rng_interface = reinterpret_cast<u64>(rng);
    st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->Hdr.Revision = 0x00020046;
    st->Hdr.HeaderSize = sizeof *st;
    st->FirmwareVendor = u32(vendor_address);
    st->BootServices = u32(reinterpret_cast<u64>(bs));
    st->ConOut = u32(reinterpret_cast<u64>(out));
    system_table = reinterpret_cast<u64>(st);
    con_out = st->ConOut;
  }

  // Default services. 32-bit slots: a 64-bit value by value takes two.
  auto both = [&](const char* name, int arity64, int arity32, u32 caller_pointers,
                  fake_service_handler handler) {
    services_64[name] = {arity64, caller_pointers, handler};
    services_32[name] = {arity32, caller_pointers, handler};
  };
  // The mask 0b110 marks arguments 1 and 2 as caller pointers, so on 32-bit firmware only slot 0,
  // the handle, is checked for a zero high half. The caller's variable is left untouched when the
  // configured status is an error.
  both("HandleProtocol", 3, 3, 0b110, [](fake_firmware& fw, const std::vector<u64>& a) {
    if (!efi_error(fw.handle_protocol_status)) fw.write_uintn(a[2], fw.handle_protocol_interface);
    return fw.handle_protocol_status;
  });
  both("Exit", 4, 4, 0b1000, [](fake_firmware& fw, const std::vector<u64>& a) {
    fw.exited = true;
    fw.exit_status = a[1];
    fw.exit_restore_flag = firmware32_exit_restore != 0;
    return EFI_SUCCESS;  // a real Exit does not return: the stub must halt
  });
  // Memory services over host memory, kept in the ledger.
  both("AllocatePool", 3, 3, 0b100, [](fake_firmware& fw, const std::vector<u64>& a) {
    void* p;
    if (fw.width == 32) {
      // A request for zero bytes becomes one byte because mmap refuses an empty mapping, which
      // would look like running out of memory.
      p = fw.allocate_low(a[1] ? a[1] : 1);
    } else {
      fw.host_blocks.emplace_back(a[1] + 16, 0);
      p = fw.host_blocks.back().data();
    }
    if (!p) return EFI_OUT_OF_RESOURCES;
    std::memset(p, 0xa5, a[1]);  // pool memory is not zeroed
    const u64 address = reinterpret_cast<u64>(p);
    fw.pool[address] = a[1];
    // Moving the key makes any map read before this allocation stale, so a caller has to read the
    // map again before ExitBootServices.
    ++fw.map_key;
    fw.write_uintn(a[2], address);
    return EFI_SUCCESS;
  });
  both("FreePool", 1, 1, 0b1, [](fake_firmware& fw, const std::vector<u64>& a) {
    // The ledger entry goes with the first free, so a second free of the same buffer is reported
    // as well. The host memory itself stays mapped or allocated until the fake is destroyed.
    if (!fw.pool.erase(a[0])) {
      fw.problems.push_back("FreePool of a buffer the fake never gave out");
      return EFI_INVALID_PARAMETER;
    }
    fw.freed_pool.push_back(a[0]);
    ++fw.map_key;
    return EFI_SUCCESS;
  });
  both("AllocatePages", 4, 4, 0b1000, [](fake_firmware& fw, const std::vector<u64>& a) {
    u64 address;
    // The address is 8 bytes at both widths, because UEFI physical addresses are 64-bit even on
    // IA32; write_uintn() would store only half of it there.
    std::memcpy(&address, reinterpret_cast<void*>(a[3]), 8);
    if (a[0] == 2) {  // AllocateAddress: anywhere inside the arena
      // The last test below catches a page count so large that end wraps around past zero and
      // would otherwise seem to lie inside the arena.
      const u64 end = address + a[2] * 4096;
      if (address < fw.arena || end > fw.arena + fw.arena_bytes || end < address)
        return EFI_NOT_FOUND;
    } else {
      // Every other allocation type gets fresh low memory, whatever address was passed in.
      void* p = fw.allocate_low(a[2] * 4096);
      if (!p) return EFI_OUT_OF_RESOURCES;
      address = reinterpret_cast<u64>(p);
    }
    fw.pages[address] = a[2];
    ++fw.map_key;
    std::memcpy(reinterpret_cast<void*>(a[3]), &address, 8);
    return EFI_SUCCESS;
  });
  services_64["FreePages"] = {2, 0, [](fake_firmware& fw, const std::vector<u64>& a) {
    return fw.free_pages(a[0], a[1]);
  }};
  services_32["FreePages"] = {3, 0, [](fake_firmware& fw, const std::vector<u64>& a) {
    // The 64-bit address arrives in two slots, low half first: 0x20000000 and 1 give 0x120000000.
    // The page count therefore moves to slot 2.
    return fw.free_pages(a[0] | a[1] << 32, a[2]);
  }};
  both("GetMemoryMap", 5, 5, 0b11111, [](fake_firmware& fw, const std::vector<u64>& a) {
    const u64 needed = fw.memory_map.size() * fw.descriptor_stride;
    u64 room = 0;
    // The caller's size has to be read before the needed size overwrites it below. Only the width
    // of a UINTN is read, and the zero start value supplies the high half on 32-bit firmware.
    std::memcpy(&room, reinterpret_cast<void*>(a[0]), fw.width / 8);
    fw.write_uintn(a[3], fw.descriptor_stride);
    const u32 version = 1;
    std::memcpy(reinterpret_cast<void*>(a[4]), &version, 4);
    fw.write_uintn(a[0], needed);
    // Stride, version and needed size are already written here, so a first call with no buffer
    // learns how much to allocate. The key is given only with a full map.
    if (room < needed || a[1] == 0) return EFI_BUFFER_TOO_SMALL;
    // Clears the bytes between the end of each descriptor and the next stride, which the copies
    // below do not reach.
    std::memset(reinterpret_cast<void*>(a[1]), 0, needed);
    for (std::size_t i = 0; i < fw.memory_map.size(); ++i)
      std::memcpy(reinterpret_cast<u8*>(a[1]) + i * fw.descriptor_stride, &fw.memory_map[i],
                  sizeof(EFI_MEMORY_DESCRIPTOR));
    fw.write_uintn(a[2], fw.map_key);
    // Growth comes after the copy, so the key just returned is already stale: with grow_per_read 1
    // the caller gets 0x1000 while the fake moves to 0x1001, and the next read needs one stride
    // more. The map must not be empty when this is used, as each new entry is placed after the
    // last.
    for (int i = 0; i < fw.grow_per_read; ++i) {
      const EFI_MEMORY_DESCRIPTOR last = fw.memory_map.back();
      // Leaves one page free before the new one-page range, so the two do not touch: a last range
      // of 2 pages at 0x5000 ends at 0x7000, and the new one starts at 0x8000.
      fw.memory_map.push_back({EfiReservedMemoryType, 0, last.PhysicalStart + last.NumberOfPages * 4096 + 4096,
                               0, 1, 0});
      ++fw.map_key;
    }
    return EFI_SUCCESS;
  });
  both("ExitBootServices", 2, 2, 0, [](fake_firmware& fw, const std::vector<u64>& a) {
    // Set even when the call fails, because dispatch() limits what may be called from the first
    // attempt on.
    fw.exit_called = true;
    // Scripted failures come before the key check and move the key, so a retry with the old key
    // fails too until the caller reads the map again.
    if (fw.exit_failures > 0) {
      --fw.exit_failures;
      ++fw.map_key;  // the map changed under the caller
      return EFI_INVALID_PARAMETER;
    }
    // A 32-bit caller received only the low half of the key, so only that half is compared.
    if (a[1] != (fw.width == 32 ? u64(u32(fw.map_key)) : fw.map_key))
      return EFI_INVALID_PARAMETER;
    fw.boot_services_exited = true;
    return EFI_SUCCESS;
  });
  both("InstallConfigurationTable", 2, 2, 0b1, [](fake_firmware& fw, const std::vector<u64>& a) {
    EFI_GUID guid;
    std::memcpy(&guid, reinterpret_cast<void*>(a[0]), sizeof guid);
    auto& tables = fw.configuration_tables;
    for (auto it = tables.begin(); it != tables.end(); ++it) {
      if (it->first.first_half != guid.first_half || it->first.second_half != guid.second_half)
        continue;
      // A nonzero table replaces the entry and null removes it. The iterator is invalid after the
      // erase, so the function has to return without continuing the loop.
      if (a[1]) it->second = a[1];
      else tables.erase(it);
      fw.publish_configuration_tables();
      return EFI_SUCCESS;
    }
    if (!a[1]) return EFI_NOT_FOUND;
    tables.push_back({guid, a[1]});
    fw.publish_configuration_tables();
    return EFI_SUCCESS;
  });
  both("LocateProtocol", 3, 3, 0b101, [](fake_firmware& fw, const std::vector<u64>& a) {
    EFI_GUID guid;
    std::memcpy(&guid, reinterpret_cast<void*>(a[0]), sizeof guid);
    auto it = fw.protocols.find({guid.first_half, guid.second_half});
    if (it == fw.protocols.end()) return EFI_NOT_FOUND;
    fw.write_uintn(a[2], it->second);
    return EFI_SUCCESS;
  });
  // No handle carries the protocol asked for (tests that build handles
  // replace this).
  both("LocateHandleBuffer", 5, 5, 0b11010, [](fake_firmware&, const std::vector<u64>&) {
    return EFI_NOT_FOUND;
  });
  // The variable store. GetVariable(name, vendor, attributes or null,
  // &size, data); SetVariable(name, vendor, attributes, size, data).
  both("Runtime.GetVariable", 5, 5, 0b11111, [](fake_firmware& fw, const std::vector<u64>& a) {
    EFI_GUID vendor;
    std::memcpy(&vendor, reinterpret_cast<void*>(a[1]), sizeof vendor);
    const variable* v = fw.find_variable(reinterpret_cast<const char16_t*>(a[0]), vendor);
    if (!v) return EFI_NOT_FOUND;
    u64 room = 0;
    std::memcpy(&room, reinterpret_cast<void*>(a[3]), fw.width / 8);
    fw.write_uintn(a[3], v->data.size());
    // The stored size has been written back by now, so the caller can retry with enough room. An
    // empty variable succeeds even with a null data pointer.
    if (room < v->data.size() || (!a[4] && !v->data.empty())) return EFI_BUFFER_TOO_SMALL;
    if (a[2]) std::memcpy(reinterpret_cast<void*>(a[2]), &v->attributes, 4);
    if (!v->data.empty()) std::memcpy(reinterpret_cast<void*>(a[4]), v->data.data(), v->data.size());
    return EFI_SUCCESS;
  });
  services_64["Runtime.SetVariable"] = {5, 0b10011, [](fake_firmware& fw, const std::vector<u64>& a) {
    EFI_GUID vendor;
    std::memcpy(&vendor, reinterpret_cast<void*>(a[1]), sizeof vendor);
    const std::u16string name = reinterpret_cast<const char16_t*>(a[0]);
    // Size 0 or attributes 0 deletes the variable. This is decided before the data pointer is
    // used, so a deleting caller may pass null; deleting an unknown name answers EFI_NOT_FOUND.
    if (a[3] == 0 || a[2] == 0) {
      return fw.variables.erase({name, {vendor.first_half, vendor.second_half}}) ? EFI_SUCCESS
                                                                                   : EFI_NOT_FOUND;
    }
    const u8* data = reinterpret_cast<const u8*>(a[4]);
    fw.set_variable(name, vendor, u32(a[2]), std::vector<u8>(data, data + a[3]));
    return EFI_SUCCESS;
  }};
  // No argument is a 64-bit value, so each takes one slot and both widths can share the entry.
  services_32["Runtime.SetVariable"] = services_64["Runtime.SetVariable"];
  both("ConOut.OutputString", 2, 2, 0b10, [](fake_firmware& fw, const std::vector<u64>& a) {
    if (a[0] != fw.con_out) return EFI_INVALID_PARAMETER;
    const auto* text = reinterpret_cast<const char16_t*>(a[1]);
    fw.output_strings.emplace_back(text);
    return EFI_SUCCESS;
  });
}

fake_firmware::~fake_firmware() {
  // Uninstalls itself first, so that current does not point at a destroyed fake. The vectors free
  // their own memory, but the low mappings have to be unmapped by hand.
  if (current == this) remove_fake_firmware();
  for (auto& [address, bytes] : low_blocks) munmap(address, bytes);
}

// Rounds up to whole pages: 5000 bytes take 8192. MAP_32BIT is a Linux x86-64 flag that keeps the
// mapping in low memory, and anonymous pages start as zeros, which place() relies on. Returns null
// on failure, including a request for 0 bytes.
void* fake_firmware::allocate_low(u64 bytes) {
  const u64 rounded = (bytes + 4095) & ~u64{4095};
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  low_blocks.emplace_back(p, rounded);
  return p;
}

// Members are numbered in the order of registration, and a repeated name takes another number.
// When the limit of members or arity is exceeded, the problem is recorded and 0 is returned in
// place of an address.
u64 fake_firmware::protocol_member(const std::string& service, int arity) {
  static const auto x64 =
      make_protocol_members(std::make_integer_sequence<int, max_protocol_members>{});
  const int k = int(protocol_members.size());
  if (k >= max_protocol_members || arity < 0 || arity > max_protocol_arity) {
    problems.push_back("a protocol member the fake cannot make");
    return 0;
  }
  protocol_members.push_back(service);
  // The tokens of protocol members continue after those of the fixed members, and the thunk
  // separates the two groups at member_count.
  return width == 64 ? x64[k][arity] : token_base + token_stride * u32(member_count + k);
}

void fake_firmware::set_service(const std::string& name, int arity, u32 caller_pointer_slots,
                                fake_service_handler handler) {
  // The thunk carries eight slots, so a larger arity could only see padding zeros. The service is
  // registered all the same, and the recorded problem tells the test.
  if (width == 32 && arity > max_firmware_call_slots)
    problems.push_back(name + ": more than eight 32-bit slots");
  (width == 64 ? services_64 : services_32)[name] = {arity, caller_pointer_slots, handler};
}

// Frees only a whole allocation: a range given out as 4 pages cannot be returned as 2 and 2. A
// refused call leaves the ledger and the map key as they were.
EFI_STATUS fake_firmware::free_pages(u64 address, u64 count) {
  auto it = pages.find(address);
  if (it == pages.end() || it->second != count) {
    problems.push_back("FreePages of pages the fake never gave out, or of another count");
    return EFI_NOT_FOUND;
  }
  pages.erase(it);
  ++map_key;
  return EFI_SUCCESS;
}

// A call that breaks the order around ExitBootServices is recorded as a problem but still served,
// so the test can go on and see what follows.
u64 fake_firmware::dispatch(const std::string& service, const std::vector<u64>& arguments) {
  if (boot_services_exited)
    problems.push_back("call to " + service + " after ExitBootServices");
  else if (exit_called && service != "GetMemoryMap" && service != "ExitBootServices")
    problems.push_back(service + " called after the first ExitBootServices call");
  auto& table = width == 64 ? services_64 : services_32;
  auto it = table.find(service);
  if (it == table.end() || !it->second.handler) {
    problems.push_back("call to " + service + ", which the fake does not serve");
    // Recorded without arguments, since no usable entry says how many of the padded values are
    // real.
    calls.push_back({service, {}});
    return EFI_UNSUPPORTED;
  }
  std::vector<u64> own(arguments.begin(), arguments.begin() + it->second.arity);
  if (width == 32) {
    // A set mask bit exempts its slot: with 0b110 only slot 0 is tested. Caller pointers are host
    // addresses here and may lie above 4 GiB.
    for (int i = 0; i < it->second.arity; ++i)
      if (!(it->second.caller_pointer_slots & (1u << i)) && own[i] >> 32)
        problems.push_back(service + ": slot " + std::to_string(i) + " has a nonzero high half");
  }
  // Recording precedes both the scripted status and the handler, so failed calls show up in calls
  // too.
  calls.push_back({service, own});
  auto scripted = scripted_status.find(service);
  if (scripted != scripted_status.end() && !scripted->second.empty()) {
    // Each call uses up one scripted status. An error returns before the handler runs, so the
    // ledger and map key do not change; a scripted EFI_SUCCESS lets the handler run, so
    // {EFI_SUCCESS, error} fails the second call.
    const EFI_STATUS status = scripted->second.front();
    scripted->second.erase(scripted->second.begin());
    if (status != EFI_SUCCESS) return status;
  }
  return it->second.handler(*this, own);
}

void fake_firmware::set_variable(const std::u16string& name, const EFI_GUID& vendor, u32 attributes,
                                 std::vector<u8> data) {
  variables[{name, {vendor.first_half, vendor.second_half}}] = {attributes, std::move(data)};
}

const fake_firmware::variable* fake_firmware::find_variable(const std::u16string& name,
                                                            const EFI_GUID& vendor) const {
  auto it = variables.find({name, {vendor.first_half, vendor.second_half}});
  // Points into the map, so it holds only until that variable is erased; adding others does not
  // move it.
  return it == variables.end() ? nullptr : &it->second;
}

void fake_firmware::add_configuration_table(const EFI_GUID& guid, u64 table) {
  // Appends without looking for the same GUID, unlike InstallConfigurationTable, which changes the
  // first match.
  configuration_tables.push_back({guid, table});
  publish_configuration_tables();
}

// Has to run after each change of configuration_tables, because the system table points at a copy.
// Each run makes a new array, and the older ones stay mapped until the fake is destroyed.
void fake_firmware::publish_configuration_tables() {
  // An entry is the 16-byte GUID followed by a pointer of 8 or 4 bytes, without padding on IA32.
  const u64 stride = width == 64 ? 24 : 20;
  // The extra entry keeps the size above zero when the list is empty, as mmap would refuse a
  // mapping of no bytes.
  u8* array = static_cast<u8*>(allocate_low(stride * (configuration_tables.size() + 1)));
  for (std::size_t i = 0; i < configuration_tables.size(); ++i) {
    std::memcpy(array + i * stride, &configuration_tables[i].first, 16);
    std::memcpy(array + i * stride + 16, &configuration_tables[i].second, stride - 16);
  }
  table_array = reinterpret_cast<u64>(array);
  if (width == 64) {
    auto* st = reinterpret_cast<EFI_SYSTEM_TABLE_X64*>(system_table);
    st->NumberOfTableEntries = configuration_tables.size();
    st->ConfigurationTable = table_array;
  } else {
    auto* st = reinterpret_cast<EFI_SYSTEM_TABLE_IA32*>(system_table);
    st->NumberOfTableEntries = u32(configuration_tables.size());
    st->ConfigurationTable = u32(table_array);
  }
}

void* fake_firmware::allocate_arena(u64 bytes) {
  const u64 align = 0x200000;
  // One alignment unit more than asked leaves room to round up: a block at 0x40201000 gives an
  // arena at 0x40400000. The unrounded address stays in low_blocks for the release, and another
  // call replaces the range that AllocatePages accepts.
  u8* p = static_cast<u8*>(allocate_low(bytes + align));
  if (!p) return nullptr;
  arena = (reinterpret_cast<u64>(p) + align - 1) & ~(align - 1);
  arena_bytes = bytes;
  return reinterpret_cast<void*>(arena);
}

std::string fake_firmware::console_text() const {
  std::string text;
  for (const auto& s : output_strings)
    for (char16_t unit : s) text += char(unit);
  return text;
}

std::vector<fake_firmware_call> fake_firmware::calls_to(const std::string& service) const {
  std::vector<fake_firmware_call> found;
  for (const auto& c : calls)
    if (c.service == service) found.push_back(c);
  return found;
}

void fake_firmware::write_uintn(u64 address, u64 value) const {
  if (width == 64)
    std::memcpy(reinterpret_cast<void*>(address), &value, 8);
  else {
    // Writing 8 bytes here would overwrite whatever follows the caller's 4-byte variable.
    const u32 low = u32(value);
    std::memcpy(reinterpret_cast<void*>(address), &low, 4);
  }
}

// Keeps the error bit and the low 31 bits: 0x8000000000000002 becomes 0x80000002, and success
// stays 0.
u32 fake_firmware::status_32(EFI_STATUS status) {
  return u32(status & 0x7fffffff) | u32(status >> 63) << 31;
}

u64 fake_firmware::member_address(const std::string& name) const {
  for (int i = 0; i < member_count; ++i) {
    if (name != member_names[i]) continue;
    return width == 64 ? x64_members()[i] : u64{token_base + token_stride * u32(i)};
  }
  return 0;
}

void fake_firmware::set_con_in(u64 interface) {
  if (width == 64)
    reinterpret_cast<EFI_SYSTEM_TABLE_X64*>(system_table)->ConIn = interface;
  else
    reinterpret_cast<EFI_SYSTEM_TABLE_IA32*>(system_table)->ConIn = u32(interface);
}

// Does not take ownership: the pointer must not be null, and the fake has to outlive its
// installation. The stub's globals are reset so that nothing carries over from an earlier test.
void install_fake_firmware(fake_firmware* firmware) {
  current = firmware;
  firmware_is_64bit = firmware->width == 64;
  firmware_system_table = 0;
  firmware32_exit_restore = 0;
}

void remove_fake_firmware() {
  current = nullptr;
  firmware_is_64bit = 1;
  firmware_system_table = 0;
  firmware32_exit_restore = 0;
}

// The link-time seam: the image's mode-switching thunk, here a lookup of the
// token address.
extern "C" u32 call_32bit_firmware_thunk(u32 function, u64 slot0, u64 slot1, u64 slot2,
                                         u64 slot3, u64 slot4, u64 slot5, u64 slot6, u64 slot7) {
  if (!current || current->width != 32 || firmware_is_64bit) {
    if (current) current->problems.push_back("the 32-bit thunk used on 64-bit firmware");
    return fake_firmware::status_32(EFI_UNSUPPORTED);
  }
  // For an address below token_base the subtraction wraps around, but the test below rejects such
  // an address before the index is used. In range, 0xfeed0030 gives index 3.
  const u32 index = (function - token_base) / token_stride;
  const u32 members = member_count + u32(current->protocol_members.size());
  if (function < token_base || (function - token_base) % token_stride || index >= members) {
    current->problems.push_back("32-bit call to an address the fake never gave out");
    return fake_firmware::status_32(EFI_UNSUPPORTED);
  }
  // The two trailing zeros bring the eight slots up to the length dispatch() expects.
  const u64 slots[max_arity] = {slot0, slot1, slot2, slot3, slot4, slot5, slot6, slot7, 0, 0};
  if (index >= member_count)
    return fake_firmware::status_32(current->dispatch(
        current->protocol_members[index - member_count],
        std::vector<u64>(std::begin(slots), std::end(slots))));
  return fake_firmware::status_32(dispatch_member(int(index), slots));
}

extern "C" [[noreturn]] void efi_enter_kernel(u64 entry, u64 block) {
  // Throwing leaves the function without returning to the stub, so the test regains control by
  // catching kernel_entered and can inspect both values.
  throw kernel_entered{entry, block};
}
