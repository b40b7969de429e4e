#include "recording_table.h"

#include "console.h"
#include "efi_protocol/loaded_image.h"
#include "efi_protocol/simple_text_output.h"

namespace {

using TEXT_OUTPUT = NATIVE(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL);

SYSTEM_TABLE table_copy;
BOOT_SERVICES services_copy;
TEXT_OUTPUT output_copy;
bool exit_called = false;
int exit_refusals_left = 0;

constexpr int service_count = (sizeof(BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(uintn);

// The services' names, by their place in the table.
const char* service_name(int index) {
  int i = 0;
#define SERVICE_NAME(name, arity) \
  if (index == i++) return #name;
  EFI_BOOT_SERVICES_MEMBERS(SERVICE_NAME)
#undef SERVICE_NAME
  return "?";
}

// What each watched member forwards to: the firmware's service or one of
// this loader's. Every member forwards ten argument slots, the most any
// service takes (the variadic ones included): the callee reads what it
// takes, and the caller's frame holds the rest.
uintn watched_inner[service_count];
constexpr int exit_boot_services_index =
    (offsetof(BOOT_SERVICES, ExitBootServices) - sizeof(EFI_TABLE_HEADER)) / sizeof(uintn);
using forwarded = status_t (*)(uintn, uintn, uintn, uintn, uintn, uintn, uintn, uintn, uintn, uintn);

template <int I>
status_t watched(uintn a0, uintn a1, uintn a2, uintn a3, uintn a4, uintn a5, uintn a6, uintn a7,
                 uintn a8, uintn a9) {
  note_call(service_name(I));
  if (I == exit_boot_services_index) exit_called = true;
  return member<forwarded>(watched_inner[I])(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

template <int I = 0>
void watch_services(uintn* members) {
  if constexpr (I < service_count) {
    watched_inner[I] = members[I];
    if (members[I]) members[I] = reinterpret_cast<uintn>(&watched<I>);
    watch_services<I + 1>(members);
  }
}

status_t recorded_output(uintn, const u16* text) {
  note_call("OutputString");
  put("efiloader: output");
  for (const u16* p = text; *p; ++p) {
    put(" ");
    put_hex(*p, 4);
  }
  put("\n");
  auto* out = reinterpret_cast<TEXT_OUTPUT*>(firmware.system->ConOut);
  return member<status_t (*)(uintn, const u16*)>(out->OutputString)(firmware.system->ConOut, text);
}

status_t recorded_exit(uintn handle, status_t status, uintn data_size, uintn data) {
  put("efiloader: exit handle=");
  put_uintn(handle);
  put(" status=");
  put_uintn(status);
  put(" data_size=");
  put_uintn(data_size);
  put(" data=");
  put_uintn(data);
  put("\n");
  end_qemu(exit_recorded);
}

// The image asking for its loaded-image protocol (the PE entries do; the
// handover entries, which have no such image, must not).
status_t recorded_handle_protocol(uintn handle, const EFI_GUID* guid, uintn* interface) {
  if (guid->first_half == EFI_LOADED_IMAGE_PROTOCOL_GUID.first_half &&
      guid->second_half == EFI_LOADED_IMAGE_PROTOCOL_GUID.second_half)
    put("efiloader: HandleProtocol LOADED_IMAGE\n");
  return member<status_t (*)(uintn, const EFI_GUID*, uintn*)>(firmware.services->HandleProtocol)(
      handle, guid, interface);
}

// The UEFI table CRC (CRC-32 of IEEE 802.3, reflected) over the header's
// HeaderSize bytes with the CRC field zero.
u32 crc32(const u8* bytes, uintn length) {
  u32 crc = 0xffffffffu;
  for (uintn i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void seal_table_copy() {
  table_copy.Hdr.CRC32 = 0;
  const uintn length =
      table_copy.Hdr.HeaderSize < sizeof table_copy ? table_copy.Hdr.HeaderSize : sizeof table_copy;
  table_copy.Hdr.CRC32 = crc32(reinterpret_cast<const u8*>(&table_copy), length);
}

status_t refusing_exit_boot_services(uintn handle, uintn key) {
  if (exit_refusals_left > 0) {
    --exit_refusals_left;
    put("efiloader: ExitBootServices refused\n");
    return invalid_parameter;
  }
  return member<status_t (*)(uintn, uintn)>(firmware.services->ExitBootServices)(handle, key);
}

}  // namespace

// The firmware updates its own table's configuration-table fields; the
// copy follows, as the table the image was handed must show what it
// installed.
status_t following_install_configuration_table(const EFI_GUID* guid, uintn table) {
  const status_t status = member<status_t (*)(const EFI_GUID*, uintn)>(
      firmware.services->InstallConfigurationTable)(guid, table);
  table_copy.NumberOfTableEntries = firmware.system->NumberOfTableEntries;
  table_copy.ConfigurationTable = firmware.system->ConfigurationTable;
  seal_table_copy();
  return status;
}

void note_call(const char* name) {
  if (!exit_called) return;
  com1_put("efiloader: after exit: ");
  com1_put(name);
  com1_put("\n");
}

void record_system_table(int exit_refusals) {
  table_copy = *firmware.system;
  // The CRC routine must agree with the firmware's on its own table.
  const u32 firmware_crc = table_copy.Hdr.CRC32;
  seal_table_copy();
  if (table_copy.Hdr.CRC32 != firmware_crc) fail("system table CRC");
  services_copy = *firmware.services;
  output_copy = *reinterpret_cast<const TEXT_OUTPUT*>(firmware.system->ConOut);
  services_copy.Exit = reinterpret_cast<uintn>(&recorded_exit);
  services_copy.HandleProtocol = reinterpret_cast<uintn>(&recorded_handle_protocol);
  exit_refusals_left = exit_refusals;
  services_copy.ExitBootServices = reinterpret_cast<uintn>(&refusing_exit_boot_services);
  services_copy.InstallConfigurationTable =
      reinterpret_cast<uintn>(&following_install_configuration_table);
}

void record_runtime_services(const RUNTIME_SERVICES* services) {
  table_copy.RuntimeServices = reinterpret_cast<uintn>(services);
}

void record_memory_map(uintn get_memory_map) { services_copy.GetMemoryMap = get_memory_map; }

uintn finish_recording_table(const options& o) {
  output_copy.OutputString = reinterpret_cast<uintn>(&recorded_output);
  watch_services(reinterpret_cast<uintn*>(reinterpret_cast<u8*>(&services_copy) + sizeof(EFI_TABLE_HEADER)));
  table_copy.BootServices = reinterpret_cast<uintn>(&services_copy);
  table_copy.ConOut = reinterpret_cast<uintn>(&output_copy);
  if ((o.has_vendor || o.has_revision) && o.real_exit) fail("vendor= and revision= need the recording table");
  if (o.has_vendor) table_copy.FirmwareVendor = reinterpret_cast<uintn>(o.vendor);
  if (o.has_revision) table_copy.Hdr.Revision = o.revision;
  seal_table_copy();
  return reinterpret_cast<uintn>(o.real_exit ? firmware.system : &table_copy);
}
