// The build banner: NUL-terminated text in read-only data that names the
// project, its version, the compiler and the build. Generated at configure
// time (cmake/build_banner.cmake).
#pragma once

#include "types.h"

// The array is at least this long, padded with NULs after the text.
inline constexpr u32 build_banner_min_bytes = 152;

extern const char build_banner[];
// The array's size: the text, its NUL and any padding.
extern const u32 build_banner_bytes;
