// PCI option ROM records and the early DMA shutdown against the fake
// firmware at both widths: PCI I/O interfaces of fake devices (IA32 member
// offsets and 32-bit handle arrays on 32-bit firmware), the records linked
// into the block's chain, the messages, and the allocation ledger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/pci_devices.h"
#include "efi_memory_descriptor.h"
#include "efi_protocol/pci_io.h"
#include "fakes/fake_firmware.h"
#include "fakes/state_guard.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One PCI function behind a PCI I/O interface. Statuses script the reads
// and writes that fail.
struct fake_pci_device {
  u16 vendor = 0x1234;
  u16 devid = 0x1111;
  u64 segment = 0, bus = 0, device = 2, function = 0;
  u16 class_word = 0x0200;
  u16 command = 0x0007;
  std::vector<u8> rom = {};
  u64 rom_size = 0;   // RomSize as the firmware states it
  u64 rom_image = 0;  // RomImage
  EFI_STATUS handle_status = EFI_SUCCESS;
  bool null_interface = false;
  EFI_STATUS vendor_status = EFI_SUCCESS, devid_status = EFI_SUCCESS,
             location_status = EFI_SUCCESS, class_status = EFI_SUCCESS,
             command_read_status = EFI_SUCCESS, command_write_status = EFI_SUCCESS;
  // Pass-2 only: HandleProtocol fails from this call on (0: never).
  int handle_fails_from_call = 0;
  int handle_calls = 0;
  std::vector<u16> command_writes = {};
  u64 interface = 0;
};

std::vector<u8> rom_bytes(u64 size, u8 seed) {
  std::vector<u8> bytes(size);
  for (u64 i = 0; i < size; ++i) bytes[i] = u8(seed + i * 7 + (i >> 8));
  if (size >= 2) bytes[0] = 0x55, bytes[1] = 0xaa;
  return bytes;
}

class EfiPciDevices : public ::testing::TestWithParam<int> {
 protected:
  stub_state_guard stub_reset;
  EfiPciDevices() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    block = static_cast<boot_parameter_block*>(fw.allocate_low(sizeof(boot_parameter_block)));
    pci_read = fw.protocol_member("Pci.Read", 5);
    pci_write = fw.protocol_member("Pci.Write", 5);
    get_location = fw.protocol_member("GetLocation", 5);
    fw.set_service("LocateHandleBuffer", 5, 0b11010,
                   [this](fake_firmware& f, const std::vector<u64>& a) {
                     EXPECT_EQ(u64{ByProtocol}, a[0]);
                     EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(a[1]),
                                              &EFI_PCI_IO_PROTOCOL_GUID, 16));
                     if (devices.empty() && !locate_buffer_on_failure) return EFI_NOT_FOUND;
                     const u64 entry = f.width / 8;
                     const u64 n = devices.size();
                     u8* list = static_cast<u8*>(f.allocate_low(entry * (n ? n : 1)));
                     for (u64 i = 0; i < n; ++i) {
                       const u64 handle = i + 1;
                       std::memcpy(list + i * entry, &handle, entry);
                     }
                     const u64 address = reinterpret_cast<u64>(list);
                     f.pool[address] = entry * (n ? n : 1);
                     f.write_uintn(a[4], address);
                     if (locate_buffer_on_failure) return EFI_OUT_OF_RESOURCES;
                     f.write_uintn(a[3], n);
                     return EFI_SUCCESS;
                   });
    fw.set_service("HandleProtocol", 3, 0b110, [this](fake_firmware& f, const std::vector<u64>& a) {
      EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(a[1]), &EFI_PCI_IO_PROTOCOL_GUID, 16));
      if (a[0] == 0 || a[0] > devices.size()) return EFI_INVALID_PARAMETER;
      fake_pci_device& d = devices[a[0] - 1];
      ++d.handle_calls;
      if (efi_error(d.handle_status)) return d.handle_status;
      if (d.handle_fails_from_call && d.handle_calls >= d.handle_fails_from_call)
        return EFI_UNSUPPORTED;
      f.write_uintn(a[2], d.null_interface ? 0 : d.interface);
      return EFI_SUCCESS;
    });
    fw.set_service("Pci.Read", 5, 0b10000, [this](fake_firmware&, const std::vector<u64>& a) {
      fake_pci_device& d = by_interface(a[0]);
      EXPECT_EQ(u64{EfiPciIoWidthUint16}, a[1]);
      EXPECT_EQ(1u, a[3]);
      EFI_STATUS status = EFI_UNSUPPORTED;
      u16 value = 0;
      switch (a[2]) {
        case pci_config_vendor_id: status = d.vendor_status, value = d.vendor; break;
        case pci_config_device_id: status = d.devid_status, value = d.devid; break;
        case pci_config_command: status = d.command_read_status, value = d.command; break;
        case pci_config_class_word: status = d.class_status, value = d.class_word; break;
        default: ADD_FAILURE() << "read of offset " << a[2];
      }
      // A failed read leaves the buffer as it was.
      if (!efi_error(status)) std::memcpy(reinterpret_cast<void*>(a[4]), &value, 2);
      return status;
    });
    fw.set_service("Pci.Write", 5, 0b10000, [this](fake_firmware&, const std::vector<u64>& a) {
      fake_pci_device& d = by_interface(a[0]);
      EXPECT_EQ(u64{EfiPciIoWidthUint16}, a[1]);
      EXPECT_EQ(u64{pci_config_command}, a[2]);
      EXPECT_EQ(1u, a[3]);
      u16 value;
      std::memcpy(&value, reinterpret_cast<const void*>(a[4]), 2);
      d.command_writes.push_back(value);
      if (efi_error(d.command_write_status)) return d.command_write_status;
      d.command = value;
      return EFI_SUCCESS;
    });
    fw.set_service("GetLocation", 5, 0b11110, [this](fake_firmware& f, const std::vector<u64>& a) {
      fake_pci_device& d = by_interface(a[0]);
      if (efi_error(d.location_status)) return d.location_status;
      f.write_uintn(a[1], d.segment);
      f.write_uintn(a[2], d.bus);
      f.write_uintn(a[3], d.device);
      f.write_uintn(a[4], d.function);
      return EFI_SUCCESS;
    });
    fw.set_service("DisconnectController", 3, 0, [this](fake_firmware&, const std::vector<u64>& a) {
      EXPECT_EQ(0u, a[1]);
      EXPECT_EQ(0u, a[2]);
      disconnected.push_back(a[0]);
      return EFI_SUCCESS;
    });
  }
  ~EfiPciDevices() override { remove_fake_firmware(); }
  void TearDown() override {
    EXPECT_THAT(fw.problems, IsEmpty());
  }

  // Builds the device's interface at the firmware's width; a device with
  // ROM bytes gets them in firmware memory unless rom_image is set.
  fake_pci_device& add(fake_pci_device d) {
    if (!d.rom.empty() && d.rom_image == 0) {
      void* copy = fw.allocate_low(d.rom.size());
      std::memcpy(copy, d.rom.data(), d.rom.size());
      d.rom_image = reinterpret_cast<u64>(copy);
      if (d.rom_size == 0) d.rom_size = d.rom.size();
    }
    if (fw.width == 64) {
      auto* io = static_cast<EFI_PCI_IO_PROTOCOL_X64*>(fw.allocate_low(sizeof(EFI_PCI_IO_PROTOCOL_X64)));
      io->PciRead = pci_read;
      io->PciWrite = pci_write;
      io->GetLocation = get_location;
      io->RomSize = d.rom_size;
      io->RomImage = d.rom_image;
      d.interface = reinterpret_cast<u64>(io);
    } else {
      auto* io = static_cast<EFI_PCI_IO_PROTOCOL_IA32*>(fw.allocate_low(sizeof(EFI_PCI_IO_PROTOCOL_IA32)));
      io->PciRead = u32(pci_read);
      io->PciWrite = u32(pci_write);
      io->GetLocation = u32(get_location);
      io->RomSize = d.rom_size;
      io->RomImage = u32(d.rom_image);
      d.interface = reinterpret_cast<u64>(io);
    }
    devices.push_back(std::move(d));
    return devices.back();
  }

  fake_pci_device& by_interface(u64 interface) {
    for (auto& d : devices)
      if (d.interface == interface) return d;
    ADD_FAILURE() << "unknown PCI I/O interface";
    return devices[0];
  }

  // The records of the chain from the block's head, in order.
  std::vector<const pci_rom_record*> rom_records() const {
    std::vector<const pci_rom_record*> found;
    for (u64 at = block->header_copy.extra_data_head; at && found.size() < 16;) {
      const auto* r = reinterpret_cast<const pci_rom_record*>(at);
      if (r->record.record_type == extra_type_pci_rom) found.push_back(r);
      at = r->record.next_record;
    }
    return found;
  }

  void expect_record_of(const pci_rom_record* r, const fake_pci_device& d) {
    EXPECT_EQ(u32{extra_type_pci_rom}, r->record.record_type);
    EXPECT_EQ(d.rom.size() + 0x30, r->record.body_length);
    EXPECT_EQ(d.rom.size(), r->rom_length);
    EXPECT_EQ(d.vendor, r->vendor);
    EXPECT_EQ(d.devid, r->devid);
    EXPECT_EQ(0u, r->zero_14[0] | r->zero_14[1] | r->zero_14[2] | r->zero_14[3]);
    EXPECT_EQ(d.segment, r->segment_number);  // high halves zero on 32-bit firmware
    EXPECT_EQ(d.bus, r->bus_number);
    EXPECT_EQ(d.device, r->device_number);
    EXPECT_EQ(d.function, r->function_number);
    EXPECT_EQ(0, std::memcmp(r->rom_image, d.rom.data(), d.rom.size()));
    EXPECT_EQ(u64{d.rom.size() + sizeof(pci_rom_record)}, fw.pool.at(reinterpret_cast<u64>(r)));
  }

  fake_firmware fw;
  boot_parameter_block* block = nullptr;
  u64 pci_read = 0, pci_write = 0, get_location = 0;
  std::vector<fake_pci_device> devices;
  std::vector<u64> disconnected;
  bool locate_buffer_on_failure = false;
};

// Two ROM-carrying devices (and one without a ROM between them) are linked
// behind a loader's record, in handle order; the handle buffer is freed and
// only the records stay allocated.
TEST_P(EfiPciDevices, RecordsFollowTheLoadersRecordInHandleOrder) {
  auto* loader_record = static_cast<extra_data_record*>(fw.allocate_low(sizeof(extra_data_record)));
  *loader_record = {0, 0x4000ff01, 0};
  block->header_copy.extra_data_head = reinterpret_cast<u64>(loader_record);
  add({.vendor = 0x1234, .devid = 0x1111, .segment = 0, .bus = 0, .device = 1,
       .class_word = 0x0300, .rom = rom_bytes(0x9c00, 1)});
  add({.vendor = 0x8086, .devid = 0x29c0, .device = 0});
  add({.vendor = 0x8086, .devid = 0x10d3, .segment = 1, .bus = 0x21, .device = 0x1f,
       .function = 7, .rom = rom_bytes(0x3d000, 2)});
  record_pci_option_roms(block);

  const auto records = rom_records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(reinterpret_cast<u64>(records[0]), loader_record->next_record);
  EXPECT_EQ(reinterpret_cast<u64>(records[1]), records[0]->record.next_record);
  EXPECT_EQ(0u, records[1]->record.next_record);
  expect_record_of(records[0], devices[0]);
  expect_record_of(records[1], devices[2]);
  EXPECT_EQ(2u, fw.pool.size());  // the records; the handle buffer went back
  EXPECT_EQ("", fw.console_text());
}

// RomSize and RomImage decide silently whether a device gets a record; an
// image that would run past the end of the firmware's address space gets
// none either.
TEST_P(EfiPciDevices, RomSizeAndImageBounds) {
  const u64 past_the_end = GetParam() == 64 ? ~u64{0} - 0xfff : 0xfffff000;
  const struct {
    const char* name;
    u64 size;
    u64 image;  // 0: a copy of size bytes in firmware memory; else RomImage as it is
    bool recorded;
  } cases[] = {
      {"size 0", 0, 0x10000, false},
      {"16 MiB", pci_rom_size_limit, 0, true},
      {"16 MiB + 1", pci_rom_size_limit + 1, 0x10000, false},
      {"null image", 0x800, ~u64{0}, false},
      {"image running past the end of the address space", 0x2000, past_the_end, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices.clear();
    block->header_copy.extra_data_head = 0;
    fake_pci_device d{.rom_size = c.size, .rom_image = c.image == ~u64{0} ? 0 : c.image};
    if (c.image == 0) d.rom = rom_bytes(c.size, 3);
    add(std::move(d));
    record_pci_option_roms(block);
    const auto records = rom_records();
    ASSERT_EQ(c.recorded ? 1u : 0u, records.size());
    if (c.recorded) {
      expect_record_of(records[0], devices[0]);
      efi_free_pool(reinterpret_cast<u64>(records[0]));
    }
    EXPECT_THAT(fw.pool, IsEmpty());
    EXPECT_EQ("", fw.console_text());
  }
}

// Each failing step frees the record it was filling, says so where the
// step has a message, and the next device still gets its record; so does
// a device behind a failed HandleProtocol, a null interface or a failed
// allocation.
TEST_P(EfiPciDevices, FailuresSkipOneDeviceAndFreeItsRecord) {
  const struct {
    const char* name;
    void (*spoil)(fake_pci_device&, fake_firmware&);
    const char* message;  // nullptr: no message
  } cases[] = {
      {"HandleProtocol", [](fake_pci_device& d, fake_firmware&) { d.handle_status = EFI_UNSUPPORTED; },
       nullptr},
      {"null interface", [](fake_pci_device& d, fake_firmware&) { d.null_interface = true; }, nullptr},
      {"AllocatePool",
       [](fake_pci_device&, fake_firmware& f) {
         f.scripted_status["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
       },
       "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
      {"vendor", [](fake_pci_device& d, fake_firmware&) { d.vendor_status = EFI_DEVICE_ERROR; },
       "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"devid", [](fake_pci_device& d, fake_firmware&) { d.devid_status = EFI_DEVICE_ERROR; },
       "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"GetLocation", [](fake_pci_device& d, fake_firmware&) { d.location_status = EFI_DEVICE_ERROR; },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices.clear();
    fw.output_strings.clear();
    block->header_copy.extra_data_head = 0;
    fake_pci_device failing{.vendor = 0x1af4, .devid = 0x1000, .rom = rom_bytes(0x200, 4)};
    c.spoil(failing, fw);
    add(std::move(failing));
    add({.vendor = 0x8086, .devid = 0x10d3, .bus = 1, .rom = rom_bytes(0x400, 5)});
    record_pci_option_roms(block);
    const auto records = rom_records();
    ASSERT_EQ(1u, records.size());
    expect_record_of(records[0], devices[1]);
    EXPECT_EQ(c.message ? c.message : "", fw.console_text());
    EXPECT_EQ(1u, fw.pool.size());  // only the second device's record
    efi_free_pool(reinterpret_cast<u64>(records[0]));
  }
}

// A failed LocateHandleBuffer ends the step; a buffer it gave back anyway
// is freed.
TEST_P(EfiPciDevices, FailedHandleLookupFreesAnyBuffer) {
  record_pci_option_roms(block);  // no handles at all
  EXPECT_EQ(0u, block->header_copy.extra_data_head);
  locate_buffer_on_failure = true;
  add({.rom = rom_bytes(0x200, 6)});
  record_pci_option_roms(block);
  EXPECT_EQ(0u, block->header_copy.extra_data_head);
  EXPECT_THAT(fw.calls_to("HandleProtocol"), IsEmpty());
  EXPECT_THAT(fw.pool, IsEmpty());
  EXPECT_EQ("", fw.console_text());
}

// A loader's chain without an end (a loop) gets nothing linked into it.
TEST_P(EfiPciDevices, EndlessChainGetsNoRecords) {
  auto* looped = static_cast<extra_data_record*>(fw.allocate_low(sizeof(extra_data_record)));
  *looped = {reinterpret_cast<u64>(looped), 0x4000ff01, 0};
  block->header_copy.extra_data_head = reinterpret_cast<u64>(looped);
  add({.rom = rom_bytes(0x200, 7)});
  record_pci_option_roms(block);
  EXPECT_EQ(reinterpret_cast<u64>(looped), looped->next_record);
  EXPECT_THAT(fw.pool, IsEmpty());
}

// Devices off bus 0 lose their drivers, except VGA display controllers;
// bus-0 devices, and devices whose location or class cannot be read, keep
// theirs. Only bridges with the bus-master bit set are written, with just
// that bit cleared.
TEST_P(EfiPciDevices, DmaShutdownDisconnectsAndStopsBridges) {
  add({.bus = 0, .device = 1, .class_word = 0x0200});                  // 1: bus-0 NIC
  add({.bus = 1, .device = 0, .class_word = 0x0300});                  // 2: bus-1 VGA
  add({.bus = 1, .device = 1, .class_word = 0x0200});                  // 3: disconnected
  add({.bus = 2, .location_status = EFI_DEVICE_ERROR});                // 4: no location
  add({.bus = 2, .class_status = EFI_DEVICE_ERROR});                   // 5: no class word
  add({.bus = 0, .device = 3, .class_word = 0x0604, .command = 0x0107});  // 6: bridge, master
  add({.bus = 0, .device = 4, .class_word = 0x0604, .command = 0x0003});  // 7: bridge, not master
  add({.bus = 1, .device = 5, .class_word = 0x0604, .command = 0x0007});  // 8: bus-1 bridge
  add({.bus = 0, .device = 6, .class_word = 0x0604, .command_read_status = EFI_DEVICE_ERROR});
  add({.bus = 3, .handle_status = EFI_UNSUPPORTED});                   // 10: no interface
  disable_pci_bus_mastering();

  EXPECT_EQ((std::vector<u64>{3, 8}), disconnected);
  for (u64 i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const bool written = i + 1 == 6 || i + 1 == 8;
    EXPECT_EQ(written ? 1u : 0u, devices[i].command_writes.size());
  }
  EXPECT_EQ(0x0103, devices[5].command);
  EXPECT_EQ(0x0003, devices[7].command);
  EXPECT_EQ("", fw.console_text());
  EXPECT_THAT(fw.pool, IsEmpty());
}

// The second pass skips a handle whose interface or class word it cannot
// read, even right after a bridge's word was read: no unread word counts
// as a bridge's.
TEST_P(EfiPciDevices, DmaShutdownSkipsUnreadableHandles) {
  add({.class_word = 0x0604, .command = 0x0007});
  add({.class_word = 0x0604, .command = 0x0007, .handle_fails_from_call = 2});
  add({.class_word = 0x0200, .command = 0x0007});
  devices[2].class_status = EFI_DEVICE_ERROR;
  add({.class_word = 0x0604, .command = 0x0005});
  disable_pci_bus_mastering();
  EXPECT_EQ(1u, devices[0].command_writes.size());
  EXPECT_THAT(devices[1].command_writes, IsEmpty());
  EXPECT_THAT(devices[2].command_writes, IsEmpty());
  EXPECT_EQ((std::vector<u16>{0x0001}), devices[3].command_writes);
  EXPECT_THAT(fw.pool, IsEmpty());
}

// A refused write is reported and the pass goes on to the next bridge; a
// failed handle lookup is reported and frees what came back.
TEST_P(EfiPciDevices, DmaShutdownMessages) {
  add({.class_word = 0x0604, .command = 0x0007, .command_write_status = EFI_DEVICE_ERROR});
  add({.class_word = 0x0604, .command = 0x0004});
  disable_pci_bus_mastering();
  EXPECT_EQ("EFI stub: ERROR: Failed to disable PCI busmastering\r\n", fw.console_text());
  EXPECT_EQ(0x0007, devices[0].command);
  EXPECT_EQ(0x0000, devices[1].command);

  fw.output_strings.clear();
  locate_buffer_on_failure = true;
  disable_pci_bus_mastering();
  EXPECT_EQ("EFI stub: ERROR: Failed to locate PCI I/O handles\r\n", fw.console_text());
  EXPECT_EQ(2u, fw.calls_to("Pci.Write").size());  // nothing more written
  EXPECT_THAT(fw.pool, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiPciDevices, ::testing::Values(64, 32),
                         [](const auto& info) { return "firmware" + std::to_string(info.param); });

}  // namespace
