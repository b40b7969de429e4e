// Option ROM records and the early DMA shutdown (see pci_devices.h).
#include "efi-stub/pci_devices.h"

#include <cstddef>

#include "checked_arithmetic.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi_memory_descriptor.h"
#include "efi_protocol/pci_io.h"
#include "efi_records.h"
#include "loader/lib/memory.h"
#include "physical_memory.h"

namespace {

constexpr u64 four_gib = 1ull << 32;

// LocateHandleBuffer(ByProtocol, PCI I/O): the count and the firmware's
// buffer (0 when none came back).
EFI_STATUS locate_pci_io_handles(u64* count, u64* handles) {
  *count = 0;
  *handles = 0;
  return call_boot_service([](auto* bs) { return bs->LocateHandleBuffer; }, ByProtocol,
                           &EFI_PCI_IO_PROTOCOL_GUID, u64{0}, count, handles);
}

// Handle i of the buffer: UINTN entries at the firmware's width.
u64 handle_at(u64 handles, u64 i) {
  return read_firmware_uintn(handles, i);
}

// The handle's PCI I/O interface; 0 when HandleProtocol fails or gives none.
u64 pci_io_of(u64 handle) {
  u64 io = 0;
  if (efi_error(efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &io))) return 0;
  return io;
}

EFI_STATUS config_read16(u64 io, u32 offset, u64 buffer) {
  return call_protocol<EFI_PCI_IO_PROTOCOL_X64, EFI_PCI_IO_PROTOCOL_IA32>(
      io, [](auto* p) { return p->PciRead; }, io, EfiPciIoWidthUint16, offset, u64{1}, buffer);
}

EFI_STATUS config_write16(u64 io, u32 offset, u64 buffer) {
  return call_protocol<EFI_PCI_IO_PROTOCOL_X64, EFI_PCI_IO_PROTOCOL_IA32>(
      io, [](auto* p) { return p->PciWrite; }, io, EfiPciIoWidthUint16, offset, u64{1}, buffer);
}

// GetLocation into four UINTN variables at these addresses, which the
// caller has zeroed (32-bit firmware writes only their low halves).
EFI_STATUS get_location(u64 io, u64 segment, u64 bus, u64 device, u64 function) {
  return call_protocol<EFI_PCI_IO_PROTOCOL_X64, EFI_PCI_IO_PROTOCOL_IA32>(
      io, [](auto* p) { return p->GetLocation; }, io, segment, bus, device, function);
}

u64 address_of(const void* object) { return pointer_to_phys(object); }

struct rom_image {
  u64 size;
  u64 image;
};

rom_image read_rom_image(u64 io) {
  return read_firmware_record<EFI_PCI_IO_PROTOCOL_X64, EFI_PCI_IO_PROTOCOL_IA32>(
      io, [](auto* p) { return rom_image{p->RomSize, p->RomImage}; });
}

// A ROM image worth a record: 1 to pci_rom_size_limit bytes at a non-null
// address, lying wholly within the firmware's address space (below 4 GiB on
// 32-bit firmware), so that the copy cannot run past its end.
bool rom_image_recordable(const rom_image& rom) {
  if (rom.size == 0 || rom.size > pci_rom_size_limit || rom.image == 0) return false;
  u64 end = 0;
  if (!checked_add(rom.image, rom.size, &end)) return false;
  return firmware_is_64bit || end <= four_gib;
}

// Fills the record for one device; false (after its message, if any) when
// a read fails.
bool fill_rom_record(u64 io, const rom_image& rom, u64 record_address) {
  auto* record = phys_to_pointer<pci_rom_record>(record_address);
  fill_bytes(record, 0, sizeof(pci_rom_record));
  record->record.record_type = extra_type_pci_rom;
  record->record.body_length = u32(rom.size + sizeof(pci_rom_record) - sizeof(extra_data_record));
  record->record.next_record = 0;
  record->rom_length = rom.size;
  if (efi_error(config_read16(io, pci_config_vendor_id,
                              record_address + offsetof(pci_rom_record, vendor)))) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to read rom->vendor\n");
    return false;
  }
  if (efi_error(config_read16(io, pci_config_device_id,
                              record_address + offsetof(pci_rom_record, devid)))) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to read rom->devid\n");
    return false;
  }
  if (efi_error(get_location(io, record_address + offsetof(pci_rom_record, segment_number),
                             record_address + offsetof(pci_rom_record, bus_number),
                             record_address + offsetof(pci_rom_record, device_number),
                             record_address + offsetof(pci_rom_record, function_number))))
    return false;
  copy_bytes(record->rom_image, phys_to_pointer<const u8>(rom.image), rom.size);
  return true;
}

// The device's bus number; false when GetLocation fails.
bool read_bus_number(u64 io, u64* bus) {
  u64 segment = 0, device = 0, function = 0;
  *bus = 0;
  return !efi_error(get_location(io, address_of(&segment), address_of(bus), address_of(&device),
                                 address_of(&function)));
}

// The class word (base class, subclass); false when the read fails.
bool read_class_word(u64 io, u16* class_word) {
  *class_word = 0;
  return !efi_error(config_read16(io, pci_config_class_word, address_of(class_word)));
}

// Clears a bridge's bus-master bit when it is set.
void stop_bridge_bus_mastering(u64 io) {
  u16 command = 0;
  if (efi_error(config_read16(io, pci_config_command, address_of(&command)))) return;
  if (!(command & pci_command_bus_master)) return;
  command = u16(command & ~pci_command_bus_master);
  if (efi_error(config_write16(io, pci_config_command, address_of(&command))))
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void record_pci_option_roms(boot_parameter_block* block) {
  u64 count = 0, handles = 0;
  if (efi_error(locate_pci_io_handles(&count, &handles))) {
    if (handles) efi_free_pool(handles);
    return;
  }
  for (u64 i = 0; i < count; ++i) {
    const u64 io = pci_io_of(handle_at(handles, i));
    if (!io) continue;
    const rom_image rom = read_rom_image(io);
    if (!rom_image_recordable(rom)) continue;
    u64 record = 0;
    if (efi_error(efi_allocate_pool(EfiLoaderData, rom.size + sizeof(pci_rom_record), &record))) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
      continue;
    }
    if (!fill_rom_record(io, rom, record)) {
      efi_free_pool(record);
      continue;
    }
    if (!append_extra_data_record(block, record)) {
      // The chain has no end within the bound: no later record can go on it.
      efi_free_pool(record);
      break;
    }
  }
  efi_free_pool(handles);
}

void disable_pci_bus_mastering() {
  u64 count = 0, handles = 0;
  if (efi_error(locate_pci_io_handles(&count, &handles))) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to locate PCI I/O handles\n");
    if (handles) efi_free_pool(handles);
    return;
  }
  // Drivers of devices off bus 0 stop first (display controllers keep
  // theirs, so the console stays), then no bridge forwards their DMA.
  for (u64 i = 0; i < count; ++i) {
    const u64 handle = handle_at(handles, i);
    const u64 io = pci_io_of(handle);
    u64 bus = 0;
    u16 class_word = 0;
    if (!io || !read_bus_number(io, &bus) || bus == 0) continue;
    if (!read_class_word(io, &class_word) || class_word == pci_class_vga_display) continue;
    call_boot_service([](auto* bs) { return bs->DisconnectController; }, handle, u64{0}, u64{0});
  }
  for (u64 i = 0; i < count; ++i) {
    const u64 io = pci_io_of(handle_at(handles, i));
    u16 class_word = 0;
    // A handle whose interface or class word cannot be read is no bridge
    // known to us: skipped, never judged by an unread word.
    if (!io || !read_class_word(io, &class_word) || class_word != pci_class_pci_bridge) continue;
    stop_bridge_bus_mastering(io);
  }
  efi_free_pool(handles);
}
