// Our own definition of the graphics output protocol, its mode records and
// the console-out device GUID.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    make_efi_guid(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
inline constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID =
    make_efi_guid(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// EFI_GRAPHICS_OUTPUT_PROTOCOL: QueryMode(this, mode, &info_bytes, &info),
// SetMode(this, mode), Blt(...), and the mode record Mode.
#define EFI_GRAPHICS_OUTPUT_MEMBERS(X) \
  X(QueryMode, 4)                      \
  X(SetMode, 2)                        \
  X(Blt, 10)
#define EFI_GRAPHICS_OUTPUT_TAIL(F) F(N, Mode)
EFI_FUNCTION_RECORDS(EFI_GRAPHICS_OUTPUT_PROTOCOL, EFI_NO_FIELDS, EFI_GRAPHICS_OUTPUT_MEMBERS,
                     EFI_GRAPHICS_OUTPUT_TAIL);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_X64) == 0x20);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_IA32) == 0x10);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_PROTOCOL_X64, SetMode, 0x08, 8);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_PROTOCOL_X64, Mode, 0x18, 8);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_PROTOCOL_IA32, SetMode, 0x04, 4);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_PROTOCOL_IA32, Mode, 0x0c, 4);

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE; the framebuffer base is 64 bits at
// both widths.
#define EFI_GRAPHICS_OUTPUT_MODE_FIELDS(F) \
  F(U32, MaxMode)                          \
  F(U32, Mode)                             \
  F(N, Info)                               \
  F(N, SizeOfInfo)                         \
  F(U64, FrameBufferBase)                  \
  F(N, FrameBufferSize)
EFI_WIDTH_RECORDS(EFI_GRAPHICS_OUTPUT_MODE, EFI_GRAPHICS_OUTPUT_MODE_FIELDS);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_X64) == 0x28);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_IA32) == 0x1c);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_X64, Mode, 0x04, 4);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_X64, Info, 0x08, 8);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_X64, SizeOfInfo, 0x10, 8);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_X64, FrameBufferBase, 0x18, 8);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_X64, FrameBufferSize, 0x20, 8);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_IA32, Info, 0x08, 4);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_IA32, SizeOfInfo, 0x0c, 4);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_IA32, FrameBufferBase, 0x10, 8);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_IA32, FrameBufferSize, 0x18, 4);

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION (one layout at both widths).
enum : u32 {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  PixelBltOnly = 3,
};
struct EFI_WIDTH_PACKED EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  u32 Version;
  u32 HorizontalResolution;
  u32 VerticalResolution;
  u32 PixelFormat;
  u32 RedMask;
  u32 GreenMask;
  u32 BlueMask;
  u32 ReservedMask;
  u32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution, 0x04, 4);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution, 0x08, 4);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat, 0x0c, 4);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, RedMask, 0x10, 4);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, ReservedMask, 0x1c, 4);
CHECK_FIELD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine, 0x20, 4);
