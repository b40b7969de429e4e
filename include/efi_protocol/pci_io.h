// Our own definition of the UEFI PCI I/O protocol, at both firmware widths:
// the members the EFI stub uses (configuration reads and writes, the
// device's location, the option ROM image the firmware holds) in their
// places among the others. As in efi_records.h, function members are plain
// UINTN-wide integers; RomSize is a UINT64 at both widths and keeps its
// natural alignment.
#pragma once

#include "efi_guid.h"
#include "efi_width.h"
#include "types.h"

inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    make_efi_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);

// EFI_PCI_IO_PROTOCOL_WIDTH values used here.
inline constexpr u32 EfiPciIoWidthUint16 = 1;

// Pci.Read / Pci.Write (this, width, offset, count, buffer) and
// GetLocation (this, &segment, &bus, &device, &function): UINTN outputs.
#define EFI_PCI_IO_PROTOCOL_FIELDS(F) \
  F(N, PollMem)                       \
  F(N, PollIo)                        \
  F(N, MemRead)                       \
  F(N, MemWrite)                      \
  F(N, IoRead)                        \
  F(N, IoWrite)                       \
  F(N, PciRead)                       \
  F(N, PciWrite)                      \
  F(N, CopyMem)                       \
  F(N, Map)                           \
  F(N, Unmap)                         \
  F(N, AllocateBuffer)                \
  F(N, FreeBuffer)                    \
  F(N, Flush)                         \
  F(N, GetLocation)                   \
  F(N, Attributes)                    \
  F(N, GetBarAttributes)              \
  F(N, SetBarAttributes)              \
  F(U64, RomSize)                     \
  F(N, RomImage)                      \
  F(PAD_IA32, pad_54)
EFI_WIDTH_RECORDS(EFI_PCI_IO_PROTOCOL, EFI_PCI_IO_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_X64) == 0xa0);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, PciRead, 0x30, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, PciWrite, 0x38, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, GetLocation, 0x70, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, Attributes, 0x78, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, RomSize, 0x90, 8);
CHECK_FIELD(EFI_PCI_IO_PROTOCOL_X64, RomImage, 0x98, 8);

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
