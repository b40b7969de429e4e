// memcmp for code the compiler generates in the image; the loader's own code
// uses bytes_differ. Host tests keep the C library's.
#include "types.h"

extern "C" int memcmp(const void* a, const void* b, u64 n) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (u64 i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
