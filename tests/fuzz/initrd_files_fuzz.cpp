// The "initrd=" file road (load_files_from_option) over a fake file system
// at the 64-bit width: the names taken from fuzzed load options (plain or a
// whole EFI_LOAD_OPTION), device paths in text form with fuzzed file path
// nodes, fuzzed file sizes (sums that wrap among them) and Read answers that
// are whole, short, empty, longer than asked or failing.
//
// Input: a control byte (bit 0 "nochunk", bit 1 the device-path-from-text
// protocol offered, bit 2 the image's device without a file system, bit 3
// its lookup failing otherwise, bit 4 OpenVolume failing, bit 5 a soft limit
// above the hard one), a u16 length and the load options, then the answers
// of the firmware calls in call order; past the input's end every call gets
// zeros (a plain success).
//
// Properties: every name opened is NUL-terminated within 256 units and has
// no '/'; every file and directory opened is closed and every converted path
// freed; pages are freed only as given out, at their count; the first
// request of each buffer is below the soft limit when that is below the hard
// one. Success: no pages kept and both outputs 0, or one buffer of exactly
// the pages for the size, holding the files' bytes back to back, the size
// the sum of their FileSizes. Failure: no pages kept, the outputs unwritten.
// Pages, paths, handles and the load options are allocated to their exact
// sizes, so a read or write past one is an ASan finding.
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/initrd.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "efi_initrd.h"
#include "efi_memory_descriptor.h"
#include "efi_protocol/loaded_image.h"
#include "efi_protocol/simple_file_system.h"
#include "efi_protocol/simple_text_output.h"
#include "efi_records.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_memory.h"

namespace {

constexpr u64 image_device = 0xd0d0;
constexpr u64 path_volume = 0xd1d1;
constexpr u64 page_bytes = 4096;
constexpr u64 most_allocated = 4 << 20;  // larger requests are out of resources
constexpr u64 read_chunk = 1 << 20;
constexpr u32 name_units = 256;           // the stub's name buffer, NUL included

struct file_state {
  u32 index;   // in the order opened
  u64 position = 0;
};

struct firmware {
  fuzz_input* in = nullptr;
  u8 control = 0;
  u64 soft = 0, hard = 0;
  u64 file_system = 0;  // the EFI_SIMPLE_FILE_SYSTEM_PROTOCOL interface
  u64 from_text = 0;    // the device-path-from-text interface
  std::map<u64, std::unique_ptr<u8[]>> pages;  // address -> storage
  std::map<u64, u64> page_counts;
  std::set<u64> pool;
  std::set<u64> roots;
  std::map<u64, file_state> files;
  u32 files_opened = 0;
  std::vector<std::pair<u32, u64>> sizes;  // file index, FileSize, per GetInfo answered
  bool fresh_buffer = true;  // the next AllocatePages starts a buffer
  bool no_file_system = false;
};
firmware fw;

u8 content(u32 file, u64 offset) { return u8(file * 31 + offset * 7 + 1); }

bool same_guid(u64 address, const EFI_GUID& guid) {
  return std::memcmp(reinterpret_cast<const void*>(address), &guid, sizeof guid) == 0;
}

// A name the stub hands over: NUL-terminated within its buffer.
u32 checked_name_length(u64 address) {
  const u8* p = reinterpret_cast<const u8*>(address);
  for (u32 i = 0; i < name_units; ++i)
    if ((p[2 * i] | p[2 * i + 1]) == 0) return i;
  FUZZ_ASSERT(!"a name without its NUL");
  return 0;
}

u64 place_interface(const void* record, u64 bytes) { return fuzz_memory_place(record, bytes); }

__attribute__((ms_abi)) u64 output_string(u64, u64 text) {
  const u16* p = reinterpret_cast<const u16*>(text);
  while (*p) ++p;
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 handle_protocol(u64 handle, u64 guid, u64 interface) {
  FUZZ_ASSERT(same_guid(guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  FUZZ_ASSERT(handle == image_device || handle == path_volume);
  if (handle == image_device && (fw.control & 4)) {
    fw.no_file_system = true;
    return EFI_UNSUPPORTED;
  }
  if (handle == image_device && (fw.control & 8)) return EFI_DEVICE_ERROR;
  std::memcpy(reinterpret_cast<void*>(interface), &fw.file_system, 8);
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 locate_protocol(u64 guid, u64, u64 interface) {
  if (!(fw.control & 2) || !same_guid(guid, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID))
    return EFI_NOT_FOUND;
  std::memcpy(reinterpret_cast<void*>(interface), &fw.from_text, 8);
  return EFI_SUCCESS;
}

// A hardware node, a node of fuzzed type and length (a file path node
// mostly, its name from the input), the end node; pool memory of exactly
// that size, or none.
__attribute__((ms_abi)) u64 convert_text_to_device_path(u64 text) {
  checked_name_length(text);
  const u8 choice = fw.in->take<u8>();
  if (choice % 4 == 0) return 0;
  const u8 type = choice & 0x10 ? fw.in->take<u8>() : device_path_type_media;
  const u8 subtype = choice & 0x20 ? fw.in->take<u8>() : device_path_media_file_path;
  const u32 units = fw.in->take<u16>() % 400;
  const u16 length = u16(4 + 2 * units + (choice & 0x40 ? 1 : 0));
  std::vector<u8> path = {1, 1, 4, 0, type, subtype, u8(length), u8(length >> 8)};
  std::vector<u8> name = fw.in->take_bytes(length - 4);
  name.resize(length - 4, 'n');
  path.insert(path.end(), name.begin(), name.end());
  path.insert(path.end(), {0x7f, 0xff, 4, 0});
  const u64 address = fuzz_memory_place(path.data(), path.size());
  fw.pool.insert(address);
  return address;
}

__attribute__((ms_abi)) u64 locate_device_path(u64 guid, u64 path, u64 handle) {
  FUZZ_ASSERT(same_guid(guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  u64 at;
  std::memcpy(&at, reinterpret_cast<const void*>(path), 8);
  FUZZ_ASSERT(fw.pool.count(at));
  if (fw.in->take<u8>() & 1) return EFI_NOT_FOUND;
  at += 4;  // past the hardware node
  std::memcpy(reinterpret_cast<void*>(path), &at, 8);
  std::memcpy(reinterpret_cast<void*>(handle), &path_volume, 8);
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 free_pool(u64 buffer) {
  FUZZ_ASSERT(fw.pool.erase(buffer) == 1);
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 allocate_pages(u64 type, u64 memory_type, u64 count, u64 address) {
  FUZZ_ASSERT(type == AllocateMaxAddress && memory_type == EfiLoaderData);
  u64 highest;
  std::memcpy(&highest, reinterpret_cast<const void*>(address), 8);
  // A buffer's first request honours the soft limit when it is the lower.
  if (fw.fresh_buffer && fw.soft < fw.hard) FUZZ_ASSERT(highest <= fw.soft);
  FUZZ_ASSERT(highest <= fw.hard);
  const u8 answer = fw.in->take<u8>() % 16;
  if (answer == 15 || count == 0 || count > most_allocated / page_bytes) {
    fw.fresh_buffer = false;  // the retry may go below the hard limit
    return EFI_OUT_OF_RESOURCES;
  }
  if (answer == 14) return EFI_NOT_FOUND;
  auto storage = std::make_unique<u8[]>(count * page_bytes);
  std::memset(storage.get(), 0xa5, count * page_bytes);
  const u64 at = reinterpret_cast<u64>(storage.get());
  fuzz_memory_register(storage.get(), count * page_bytes);
  fw.pages[at] = std::move(storage);
  fw.page_counts[at] = count;
  fw.fresh_buffer = true;
  std::memcpy(reinterpret_cast<void*>(address), &at, 8);
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 free_pages(u64 address, u64 count) {
  auto it = fw.page_counts.find(address);
  FUZZ_ASSERT(it != fw.page_counts.end() && it->second == count);
  fw.page_counts.erase(it);
  fw.pages.erase(address);
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 file_open(u64, u64, u64, u64, u64);
__attribute__((ms_abi)) u64 file_close(u64);
__attribute__((ms_abi)) u64 file_read(u64, u64, u64);
__attribute__((ms_abi)) u64 file_get_info(u64, u64, u64, u64);

u64 new_handle() {
  EFI_FILE_PROTOCOL_X64 handle{};
  handle.Open = reinterpret_cast<u64>(&file_open);
  handle.Close = reinterpret_cast<u64>(&file_close);
  handle.Read = reinterpret_cast<u64>(&file_read);
  handle.GetInfo = reinterpret_cast<u64>(&file_get_info);
  return place_interface(&handle, sizeof handle);
}

__attribute__((ms_abi)) u64 open_volume(u64 self, u64 root) {
  FUZZ_ASSERT(self == fw.file_system);
  if (fw.control & 16) return EFI_DEVICE_ERROR;
  const u64 handle = new_handle();
  fw.roots.insert(handle);
  std::memcpy(reinterpret_cast<void*>(root), &handle, 8);
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 file_open(u64 self, u64 out, u64 name, u64 mode, u64 attributes) {
  FUZZ_ASSERT(fw.roots.count(self));
  FUZZ_ASSERT(mode == EFI_FILE_MODE_READ && attributes == 0);
  const u32 units = checked_name_length(name);
  for (u32 i = 0; i < units; ++i) FUZZ_ASSERT(reinterpret_cast<const u16*>(name)[i] != u'/');
  if (fw.in->take<u8>() % 8 == 7) return EFI_NOT_FOUND;
  const u64 handle = new_handle();
  fw.files[handle] = {fw.files_opened++};
  std::memcpy(reinterpret_cast<void*>(out), &handle, 8);
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 file_close(u64 self) {
  FUZZ_ASSERT(fw.roots.erase(self) + fw.files.erase(self) == 1);
  return EFI_SUCCESS;
}

__attribute__((ms_abi)) u64 file_get_info(u64 self, u64 guid, u64 bytes, u64 buffer) {
  FUZZ_ASSERT(fw.files.count(self));
  FUZZ_ASSERT(same_guid(guid, EFI_FILE_INFO_ID));
  u64 room;
  std::memcpy(&room, reinterpret_cast<const void*>(bytes), 8);
  FUZZ_ASSERT(room >= sizeof(efi_file_info_head));
  const u8 kind = fw.in->take<u8>();
  if (kind % 16 == 15) return EFI_DEVICE_ERROR;
  u64 size;
  switch (kind % 4) {
    case 0: size = fw.in->take<u16>() % 0x3000; break;
    case 1: size = fw.in->take<u32>() % (2 * read_chunk + 0x1000); break;
    case 2: size = ~u64{0} - fw.in->take<u16>(); break;  // wraps a total
    default: size = fw.in->take<u64>(); break;
  }
  efi_file_info_head head{};
  head.Size = sizeof head;
  head.FileSize = size;
  std::memcpy(reinterpret_cast<void*>(buffer), &head, sizeof head);
  fw.sizes.push_back({fw.files.at(self).index, size});
  return EFI_SUCCESS;
}

// Writes at most what was asked; the count reported may be anything.
__attribute__((ms_abi)) u64 file_read(u64 self, u64 bytes, u64 buffer) {
  FUZZ_ASSERT(fw.files.count(self));
  file_state& file = fw.files.at(self);
  u64 ask;
  std::memcpy(&ask, reinterpret_cast<const void*>(bytes), 8);
  FUZZ_ASSERT(ask != 0);
  if (!(fw.control & 1)) FUZZ_ASSERT(ask <= read_chunk);
  const u8 mode = fw.in->take<u8>() % 10;
  if (mode == 9) return EFI_DEVICE_ERROR;
  u64 give = ask;                                          // 0-5: all asked
  if (mode == 6) give = 1 + fw.in->take<u16>() % ask;      // short
  if (mode == 7) give = 0;                                 // nothing
  if (mode == 8) give = ask + 1 + fw.in->take<u8>();       // more than asked
  u8* out = reinterpret_cast<u8*>(buffer);
  for (u64 k = 0; k < give && k < ask; ++k) out[k] = content(file.index, file.position + k);
  file.position += give;
  std::memcpy(reinterpret_cast<void*>(bytes), &give, 8);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  stub_state_guard stub_reset;
  fuzz_input in{data, size};
  fuzz_memory_reset();
  fw = firmware{};
  fw.in = &in;
  fw.control = in.take<u8>();
  const u16 options_bytes = in.take<u16>() % 4096;
  const std::vector<u8> options = in.take_bytes(options_bytes);
  fw.hard = fw.control & 32 ? 0x3fffffff : ~u64{0};
  fw.soft = fw.control & 32 ? ~u64{0} : 0x7fffffff;

  firmware_is_64bit = 1;
  stub_log_level = 10;  // every message, through the fake console
  stub_data.option_nochunk = fw.control & 1;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_X64 con_out{};
  con_out.OutputString = reinterpret_cast<u64>(&output_string);
  EFI_BOOT_SERVICES_X64 services{};
  services.HandleProtocol = reinterpret_cast<u64>(&handle_protocol);
  services.LocateProtocol = reinterpret_cast<u64>(&locate_protocol);
  services.LocateDevicePath = reinterpret_cast<u64>(&locate_device_path);
  services.AllocatePages = reinterpret_cast<u64>(&allocate_pages);
  services.FreePages = reinterpret_cast<u64>(&free_pages);
  services.FreePool = reinterpret_cast<u64>(&free_pool);
  EFI_SYSTEM_TABLE_X64 system{};
  system.ConOut = place_interface(&con_out, sizeof con_out);
  system.BootServices = place_interface(&services, sizeof services);
  firmware_system_table = place_interface(&system, sizeof system);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_X64 volume{};
  volume.OpenVolume = reinterpret_cast<u64>(&open_volume);
  fw.file_system = place_interface(&volume, sizeof volume);
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_X64 from_text{};
  from_text.ConvertTextToDevicePath = reinterpret_cast<u64>(&convert_text_to_device_path);
  fw.from_text = place_interface(&from_text, sizeof from_text);

  EFI_LOADED_IMAGE_PROTOCOL_X64 image{};
  image.DeviceHandle = image_device;
  image.LoadOptionsSize = u32(options.size());
  image.LoadOptions = options.empty() ? 0 : fuzz_memory_place(options.data(), options.size());
  const u64 loaded_image = place_interface(&image, sizeof image);

  constexpr u64 unwritten = 0x5e5e5e5e5e5e5e5e;
  u64 address = unwritten, bytes = unwritten;
  const EFI_STATUS status = load_files_from_option(loaded_image, u"initrd=", 14, fw.soft, fw.hard,
                                                   &address, &bytes);

  FUZZ_ASSERT(fw.roots.empty() && fw.files.empty());
  FUZZ_ASSERT(fw.pool.empty());
  if (efi_error(status)) {
    FUZZ_ASSERT(address == unwritten && bytes == unwritten);
    FUZZ_ASSERT(fw.page_counts.empty());
  } else if (bytes == 0 || fw.no_file_system) {
    FUZZ_ASSERT(address == 0 && bytes == 0);
    FUZZ_ASSERT(fw.page_counts.empty());
  } else {
    FUZZ_ASSERT(fw.page_counts.size() == 1 && fw.page_counts.count(address));
    FUZZ_ASSERT(fw.page_counts.at(address) == (bytes + page_bytes - 1) / page_bytes);
    u64 sum = 0;
    const u8* at = reinterpret_cast<const u8*>(address);
    for (const auto& [file, file_size] : fw.sizes) {
      for (u64 k = 0; k < file_size; ++k) FUZZ_ASSERT(at[sum + k] == content(file, k));
      sum += file_size;
    }
    FUZZ_ASSERT(sum == bytes);
  }
  firmware_system_table = 0;
  fw = firmware{};
  return 0;
}
