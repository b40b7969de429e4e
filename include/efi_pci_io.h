// Our own definition of the UEFI PCI I/O protocol, at both firmware widths:
// the members the EFI stub uses (configuration reads and writes, the
// device's location, the option ROM image the firmware holds) in their
// places among the others. As in efi_records.h, function members are plain
// UINTN-wide integers; RomSize is a UINT64 at both widths and keeps its
// natural alignment.
#pragma once

#include "efi_guid.h"
#include "types.h"

#define EFI_PCI_IO_PACKED __attribute__((packed))

inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    make_efi_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);

// EFI_PCI_IO_PROTOCOL_WIDTH values used here.
inline constexpr u32 EfiPciIoWidthUint16 = 1;

// Pci.Read / Pci.Write (this, width, offset, count, buffer) and
// GetLocation (this, &segment, &bus, &device, &function): UINTN outputs.
struct EFI_PCI_IO_PACKED EFI_PCI_IO_PROTOCOL_X64 {
  u64 PollMem;
  u64 PollIo;
  u64 MemRead;
  u64 MemWrite;
  u64 IoRead;
  u64 IoWrite;
  u64 PciRead;
  u64 PciWrite;
  u64 CopyMem;
  u64 Map;
  u64 Unmap;
  u64 AllocateBuffer;
  u64 FreeBuffer;
  u64 Flush;
  u64 GetLocation;
  u64 Attributes;
  u64 GetBarAttributes;
  u64 SetBarAttributes;
  u64 RomSize;
  u64 RomImage;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_X64) == 0xa0);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, PciRead, 0x30, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, PciWrite, 0x38, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, GetLocation, 0x70, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, Attributes, 0x78, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, RomSize, 0x90, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, RomImage, 0x98, 8);

struct EFI_PCI_IO_PACKED EFI_PCI_IO_PROTOCOL_IA32 {
  u32 PollMem;
  u32 PollIo;
  u32 MemRead;
  u32 MemWrite;
  u32 IoRead;
  u32 IoWrite;
  u32 PciRead;
  u32 PciWrite;
  u32 CopyMem;
  u32 Map;
  u32 Unmap;
  u32 AllocateBuffer;
  u32 FreeBuffer;
  u32 Flush;
  u32 GetLocation;
  u32 Attributes;
  u32 GetBarAttributes;
  u32 SetBarAttributes;
  u64 RomSize;
  u32 RomImage;
  u32 pad_54;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_IA32) == 0x58);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_IA32, PciRead, 0x18, 4);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_IA32, PciWrite, 0x1c, 4);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_IA32, GetLocation, 0x38, 4);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_IA32, Attributes, 0x3c, 4);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_IA32, RomSize, 0x48, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_IA32, RomImage, 0x50, 4);

// PCI configuration space (PCI Local Bus 3.0, 6.1): the
// words the stub reads and writes.
inline constexpr u32 pci_config_vendor_id = 0x00;
inline constexpr u32 pci_config_device_id = 0x02;
inline constexpr u32 pci_config_command = 0x04;
inline constexpr u32 pci_config_class_word = 0x0a;  // base class high, subclass low
inline constexpr u16 pci_command_bus_master = 1u << 2;
inline constexpr u16 pci_class_vga_display = 0x0300;
inline constexpr u16 pci_class_pci_bridge = 0x0604;

#undef EFI_PCI_IO_PACKED
