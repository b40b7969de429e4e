// Fixed-width integer names used by every program of the image.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

static_assert(sizeof(void*) == 8 || sizeof(void*) == 4);

// value rounded down or up to a multiple of alignment, a power of two.
constexpr u64 align_down(u64 value, u64 alignment) { return value & ~(alignment - 1); }
constexpr u64 align_up(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The layout program (tools/records/) defines this to collect every checked
// field for the Python module and the assembly include it writes.
#ifndef BOOT_EXPORT_FIELD
#define BOOT_EXPORT_FIELD(record, field) static_assert(true)
#endif

// Checks a record field's offset and width against its documented layout.
#define CHECK_FIELD(record, field, offset, width)                   \
  static_assert(offsetof(record, field) == (offset), #field);      \
  static_assert(sizeof(record::field) == (width), #field " width"); \
  BOOT_EXPORT_FIELD(record, field)
