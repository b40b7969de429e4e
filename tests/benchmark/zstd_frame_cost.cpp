// The bare library decompression of a payload's zstd frame, for the
// boot-cost benchmark to count under callgrind (boot_cost.py collects only
// inside ZSTD_decompressDCtx). It links the image's own zstd objects and the
// image's own memcpy, memmove and memset (loader/lib/memory.cpp), so that the
// count is the decompression the image runs, without the loader around it.
//
// usage: zstd_frame_cost PAYLOAD FRAME_BYTES DECOMPRESSED_BYTES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

#include "loader/console.h"
#include "loader/unpack_kernel.h"

// The image's copy routine warns through the boot console when it has to copy
// backwards; the count leaves the console out.
void emit_warning_message(const char*) {}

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
