// Physical addresses are u64; phys_to_pointer is the one place that turns
// them into pointers. The loader runs identity-mapped, so in the image this
// is the identity. Host tests map the fixed low addresses the loader reads
// (BIOS data area, 0xE0000-0xFFFFF, text memory) into a simulated window.
#pragma once

#include "types.h"

#ifdef BOOT_HOST_BUILD
void* host_phys_to_pointer(u64 address);
u64 host_pointer_to_phys(const void* pointer);
#endif

template <typename T = u8>
inline T* phys_to_pointer(u64 address) {
#ifdef BOOT_HOST_BUILD
  return static_cast<T*>(host_phys_to_pointer(address));
#else
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
#endif
}

inline u64 pointer_to_phys(const void* pointer) {
#ifdef BOOT_HOST_BUILD
  return host_pointer_to_phys(pointer);
#else
  return reinterpret_cast<std::uintptr_t>(pointer);
#endif
}
