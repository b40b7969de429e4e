// One member list, both firmware layouts. A UEFI record whose layout depends
// on the firmware's width is written once as a list of (kind, name) pairs and
// expanded into NAME_X64 (UINTN and pointers 8 bytes) and NAME_IA32 (4
// bytes). Kinds:
//   N         UINTN, a pointer or a function pointer: u64 on X64, u32 on IA32
//   U64, U32, U16, U8   fixed-width fields, the same at both widths
//   HDR       EFI_TABLE_HEADER
//   PAD_X64   4 bytes of padding present only on X64 (before a UINTN)
//   PAD_IA32  4 bytes of padding present only on IA32 (before a UINT64, or
//             at the end, which UEFI's natural alignment asks for)
// The records are packed with that explicit padding, so the layout is the same
// whatever compiler and ABI include it (the image, the host tests and the
// 32-bit test programs); every offset is checked with CHECK_FIELD beside the
// list.
//
// Function tables whose members carry an arity (the boot and runtime
// services, the console protocols) use the (name, arity) form instead:
// EFI_FUNCTION_X64 / EFI_FUNCTION_IA32.
#pragma once

#include "types.h"

#define EFI_WIDTH_PACKED __attribute__((packed))

#define EFI_KIND_X64_N(name) u64 name;
#define EFI_KIND_X64_U64(name) u64 name;
#define EFI_KIND_X64_U32(name) u32 name;
#define EFI_KIND_X64_U16(name) u16 name;
#define EFI_KIND_X64_U8(name) u8 name;
#define EFI_KIND_X64_HDR(name) EFI_TABLE_HEADER name;
#define EFI_KIND_X64_PAD_X64(name) u32 name;
#define EFI_KIND_X64_PAD_IA32(name)

#define EFI_KIND_IA32_N(name) u32 name;
#define EFI_KIND_IA32_U64(name) u64 name;
#define EFI_KIND_IA32_U32(name) u32 name;
#define EFI_KIND_IA32_U16(name) u16 name;
#define EFI_KIND_IA32_U8(name) u8 name;
#define EFI_KIND_IA32_HDR(name) EFI_TABLE_HEADER name;
#define EFI_KIND_IA32_PAD_X64(name)
#define EFI_KIND_IA32_PAD_IA32(name) u32 name;

#define EFI_FIELD_X64(kind, name) EFI_KIND_X64_##kind(name)
#define EFI_FIELD_IA32(kind, name) EFI_KIND_IA32_##kind(name)
#define EFI_FUNCTION_X64(name, arity) u64 name;
#define EFI_FUNCTION_IA32(name, arity) u32 name;

// Declares the records X64_NAME and IA32_NAME from the list FIELDS(F);
// EFI_WIDTH_RECORDS names them NAME_X64 and NAME_IA32.
#define EFI_WIDTH_RECORDS_AS(X64_NAME, IA32_NAME, FIELDS)                   \
  struct EFI_WIDTH_PACKED X64_NAME {                                        \
    FIELDS(EFI_FIELD_X64)                                                   \
  };                                                                        \
  struct EFI_WIDTH_PACKED IA32_NAME {                                       \
    FIELDS(EFI_FIELD_IA32)                                                  \
  }
#define EFI_WIDTH_RECORDS(NAME, FIELDS) EFI_WIDTH_RECORDS_AS(NAME##_X64, NAME##_IA32, FIELDS)

// Declares NAME_X64 and NAME_IA32 from the fields HEAD(F), the functions
// FUNCTIONS(X) of (name, arity) pairs, then the fields TAIL(F).
#define EFI_FUNCTION_RECORDS(NAME, HEAD, FUNCTIONS, TAIL)                   \
  struct EFI_WIDTH_PACKED NAME##_X64 {                                      \
    HEAD(EFI_FIELD_X64) FUNCTIONS(EFI_FUNCTION_X64) TAIL(EFI_FIELD_X64)     \
  };                                                                        \
  struct EFI_WIDTH_PACKED NAME##_IA32 {                                     \
    HEAD(EFI_FIELD_IA32) FUNCTIONS(EFI_FUNCTION_IA32) TAIL(EFI_FIELD_IA32)  \
  }
#define EFI_NO_FIELDS(F)
#define EFI_TABLE_HEADER_FIELD(F) F(HDR, Hdr)
