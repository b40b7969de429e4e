// The PE32+ header in the image's first sector, through which UEFI firmware
// starts the file as an EFI application, and the .compat table that names
// the 32-bit entry for 32-bit firmware. Published PE/COFF field names;
// little-endian, packed. The image tool writes them (tools/mkimage.py) and
// the image checker reads them, both through the generated layout.
#pragma once

#include "types.h"

#define PE_PACKED __attribute__((packed))

struct PE_PACKED pe_data_directory {
  u32 VirtualAddress;
  u32 Size;
};
static_assert(sizeof(pe_data_directory) == 8);
CHECK_FIELD(pe_data_directory, VirtualAddress, 0x0, 4);
CHECK_FIELD(pe_data_directory, Size, 0x4, 4);

struct PE_PACKED pe_section_header {
  u8 Name[8];
  u32 VirtualSize;
  u32 VirtualAddress;
  u32 SizeOfRawData;
  u32 PointerToRawData;
  u32 PointerToRelocations;
  u32 PointerToLinenumbers;
  u16 NumberOfRelocations;
  u16 NumberOfLinenumbers;
  u32 Characteristics;
};
static_assert(sizeof(pe_section_header) == 40);
CHECK_FIELD(pe_section_header, Name, 0x00, 8);
CHECK_FIELD(pe_section_header, VirtualSize, 0x08, 4);
CHECK_FIELD(pe_section_header, VirtualAddress, 0x0c, 4);
CHECK_FIELD(pe_section_header, SizeOfRawData, 0x10, 4);
CHECK_FIELD(pe_section_header, PointerToRawData, 0x14, 4);
CHECK_FIELD(pe_section_header, PointerToRelocations, 0x18, 4);
CHECK_FIELD(pe_section_header, PointerToLinenumbers, 0x1c, 4);
CHECK_FIELD(pe_section_header, NumberOfRelocations, 0x20, 2);
CHECK_FIELD(pe_section_header, NumberOfLinenumbers, 0x22, 2);
CHECK_FIELD(pe_section_header, Characteristics, 0x24, 4);

inline constexpr int pe_section_count = 4;        // .setup, .compat, .text, .data
inline constexpr int pe_data_directory_count = 6;  // all zero: no relocations, no imports

// File offsets 0x000 to 0x197: the DOS header, the PE signature, the COFF
// header, the PE32+ optional header and the section table. Fill bytes 0xff
// follow up to the boot header at 0x1f1.
struct PE_PACKED pe_image_header {
  u16 dos_signature;  // "MZ"
  u8 dos_rest[54];
  u32 fixed_value;  // nothing reads it
  u32 e_lfanew;     // 0x40
  u32 pe_signature;  // "PE\0\0"
  u16 Machine;
  u16 NumberOfSections;
  u32 TimeDateStamp;
  u32 PointerToSymbolTable;
  u32 NumberOfSymbols;
  u16 SizeOfOptionalHeader;
  u16 Characteristics;
  u16 Magic;
  u8 MajorLinkerVersion;
  u8 MinorLinkerVersion;
  u32 SizeOfCode;
  u32 SizeOfInitializedData;
  u32 SizeOfUninitializedData;
  u32 AddressOfEntryPoint;
  u32 BaseOfCode;
  u64 ImageBase;
  u32 SectionAlignment;
  u32 FileAlignment;
  u16 MajorOperatingSystemVersion;
  u16 MinorOperatingSystemVersion;
  u16 MajorImageVersion;
  u16 MinorImageVersion;
  u16 MajorSubsystemVersion;
  u16 MinorSubsystemVersion;
  u32 Win32VersionValue;
  u32 SizeOfImage;
  u32 SizeOfHeaders;
  u32 CheckSum;
  u16 Subsystem;
  u16 DllCharacteristics;
  u64 SizeOfStackReserve;
  u64 SizeOfStackCommit;
  u64 SizeOfHeapReserve;
  u64 SizeOfHeapCommit;
  u32 LoaderFlags;
  u32 NumberOfRvaAndSizes;
  pe_data_directory DataDirectory[pe_data_directory_count];
  pe_section_header sections[pe_section_count];
};
static_assert(sizeof(pe_image_header) == 0x198);
CHECK_FIELD(pe_image_header, dos_signature, 0x00, 2);
CHECK_FIELD(pe_image_header, dos_rest, 0x02, 54);
CHECK_FIELD(pe_image_header, fixed_value, 0x38, 4);
CHECK_FIELD(pe_image_header, e_lfanew, 0x3c, 4);
CHECK_FIELD(pe_image_header, pe_signature, 0x40, 4);
CHECK_FIELD(pe_image_header, Machine, 0x44, 2);
CHECK_FIELD(pe_image_header, NumberOfSections, 0x46, 2);
CHECK_FIELD(pe_image_header, TimeDateStamp, 0x48, 4);
CHECK_FIELD(pe_image_header, PointerToSymbolTable, 0x4c, 4);
CHECK_FIELD(pe_image_header, NumberOfSymbols, 0x50, 4);
CHECK_FIELD(pe_image_header, SizeOfOptionalHeader, 0x54, 2);
CHECK_FIELD(pe_image_header, Characteristics, 0x56, 2);
CHECK_FIELD(pe_image_header, Magic, 0x58, 2);
CHECK_FIELD(pe_image_header, MajorLinkerVersion, 0x5a, 1);
CHECK_FIELD(pe_image_header, MinorLinkerVersion, 0x5b, 1);
CHECK_FIELD(pe_image_header, SizeOfCode, 0x5c, 4);
CHECK_FIELD(pe_image_header, SizeOfInitializedData, 0x60, 4);
CHECK_FIELD(pe_image_header, SizeOfUninitializedData, 0x64, 4);
CHECK_FIELD(pe_image_header, AddressOfEntryPoint, 0x68, 4);
CHECK_FIELD(pe_image_header, BaseOfCode, 0x6c, 4);
CHECK_FIELD(pe_image_header, ImageBase, 0x70, 8);
CHECK_FIELD(pe_image_header, SectionAlignment, 0x78, 4);
CHECK_FIELD(pe_image_header, FileAlignment, 0x7c, 4);
CHECK_FIELD(pe_image_header, MajorOperatingSystemVersion, 0x80, 2);
CHECK_FIELD(pe_image_header, MinorOperatingSystemVersion, 0x82, 2);
CHECK_FIELD(pe_image_header, MajorImageVersion, 0x84, 2);
CHECK_FIELD(pe_image_header, MinorImageVersion, 0x86, 2);
CHECK_FIELD(pe_image_header, MajorSubsystemVersion, 0x88, 2);
CHECK_FIELD(pe_image_header, MinorSubsystemVersion, 0x8a, 2);
CHECK_FIELD(pe_image_header, Win32VersionValue, 0x8c, 4);
CHECK_FIELD(pe_image_header, SizeOfImage, 0x90, 4);
CHECK_FIELD(pe_image_header, SizeOfHeaders, 0x94, 4);
CHECK_FIELD(pe_image_header, CheckSum, 0x98, 4);
CHECK_FIELD(pe_image_header, Subsystem, 0x9c, 2);
CHECK_FIELD(pe_image_header, DllCharacteristics, 0x9e, 2);
CHECK_FIELD(pe_image_header, SizeOfStackReserve, 0xa0, 8);
CHECK_FIELD(pe_image_header, SizeOfStackCommit, 0xa8, 8);
CHECK_FIELD(pe_image_header, SizeOfHeapReserve, 0xb0, 8);
CHECK_FIELD(pe_image_header, SizeOfHeapCommit, 0xb8, 8);
CHECK_FIELD(pe_image_header, LoaderFlags, 0xc0, 4);
CHECK_FIELD(pe_image_header, NumberOfRvaAndSizes, 0xc4, 4);
CHECK_FIELD(pe_image_header, DataDirectory, 0xc8, 48);
CHECK_FIELD(pe_image_header, sections, 0xf8, 160);

// The optional header runs from Magic to the section table.
static_assert(offsetof(pe_image_header, sections) - offsetof(pe_image_header, Magic) == 0xa0);

inline constexpr u16 pe_dos_signature = 0x5a4d;     // "MZ"
inline constexpr u32 pe_fixed_value = 0x818223cd;
inline constexpr u32 pe_signature_value = 0x4550;   // "PE\0\0"
inline constexpr u16 pe_machine_x86_64 = 0x8664;
inline constexpr u16 pe_machine_i386 = 0x014c;
// Executable image, line numbers and debug information stripped.
inline constexpr u16 pe_image_characteristics = 0x0206;
inline constexpr u16 pe_magic_pe32_plus = 0x020b;
inline constexpr u32 pe_section_alignment = 0x1000;
inline constexpr u32 pe_file_alignment = 0x200;
inline constexpr u32 pe_headers_bytes = 0x1000;
inline constexpr u16 pe_subsystem_efi_application = 10;
inline constexpr u16 pe_dll_nx_compatible = 0x0100;
// Section characteristics.
inline constexpr u32 pe_section_initialised_discardable_read = 0x42000040;
inline constexpr u32 pe_section_code_execute_read = 0x60000020;
inline constexpr u32 pe_section_initialised_read_write = 0xc0000040;

// One record of the .compat table; a record whose entry_kind is 0 ends it.
struct PE_PACKED compat_entry {
  u8 entry_kind;    // 1: an entry point
  u8 entry_length;  // bytes of this record
  u16 machine_type;
  u32 entry_address;  // image-relative
};
static_assert(sizeof(compat_entry) == 8);
CHECK_FIELD(compat_entry, entry_kind, 0, 1);
CHECK_FIELD(compat_entry, entry_length, 1, 1);
CHECK_FIELD(compat_entry, machine_type, 2, 2);
CHECK_FIELD(compat_entry, entry_address, 4, 4);

inline constexpr u8 compat_entry_kind_entry_point = 1;

// handover64_entry lies this far after handover32_entry, which the boot
// header's firmware_handover_offset names.
inline constexpr u32 handover64_entry_distance = 0x200;

#undef PE_PACKED
