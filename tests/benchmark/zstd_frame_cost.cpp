// The bare library decompression of a payload's zstd frame, for the
// boot-cost benchmark to count under callgrind (boot_cost.py collects only
// inside ZSTD_decompressDCtx). It links the image's own zstd objects and
// gives them memcpy, memmove and memset made of the same string instructions
// as the loader's copy routines (loader/lib/memory.cpp), so that the count is
// the decompression the image runs, without the loader around it.
//
// usage: zstd_frame_cost PAYLOAD FRAME_BYTES DECOMPRESSED_BYTES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

#include "loader/unpack_kernel.h"

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) {
  void* d = dest;
  size_t words = n / 8, rest = n % 8;
  asm volatile("rep movsq" : "+D"(d), "+S"(src), "+c"(words)::"memory");
  asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(rest)::"memory");
  return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  auto* s = static_cast<const unsigned char*>(src);
  if (s < d && size_t(d - s) < n) {
    volatile unsigned char* v = d;  // byte by byte from the end, as the loader does
    while (n--) v[n] = s[n];
    return dest;
  }
  return memcpy(dest, src, n);
}

void* memset(void* dest, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  if (n & 1) *d++ = static_cast<unsigned char>(c);
  size_t pairs = n / 2;
  const uint16_t pair = static_cast<uint16_t>((c & 0xff) * 0x0101u);
  asm volatile("rep stosw" : "+D"(d), "+c"(pairs) : "a"(pair) : "memory");
  return dest;
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zstd_frame_cost PAYLOAD FRAME_BYTES DECOMPRESSED_BYTES\n");
    return 2;
  }
  const size_t frame_bytes = std::strtoull(argv[2], nullptr, 0);
  const size_t decompressed_bytes = std::strtoull(argv[3], nullptr, 0);
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> frame(frame_bytes);
  const size_t got = std::fread(frame.data(), 1, frame_bytes, f);
  std::fclose(f);
  if (got != frame_bytes) {
    std::fprintf(stderr, "%s: %zu bytes, expected a frame of %zu\n", argv[1], got, frame_bytes);
    return 1;
  }
  std::vector<uint64_t> workspace(zstd_workspace_bytes / 8 + 1);
  ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size() * 8);
  std::vector<unsigned char> out(decompressed_bytes);
  const size_t produced =
      ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
  if (produced != decompressed_bytes) {
    std::fprintf(stderr, "%s: decompression gave %s (%zu bytes)\n", argv[1],
                 ZSTD_isError(produced) ? ZSTD_getErrorName(produced) : "a short result",
                 produced);
    return 1;
  }
  std::printf("decompressed %zu bytes from a frame of %zu\n", produced, frame_bytes);
  return 0;
}
