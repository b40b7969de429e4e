// The payload tool's ELF reader over fuzzed kernel files. Properties of an
// accepted kernel: every LOAD segment's offset lies in the file; the
// decompressed data holds every stored byte of every segment at its file
// offset unchanged (the stripped header included only
// where no segment lies), the relocation list ends the data and no two of
// its fields overlap; a refused one gets a message naming the file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_memory.h"
#include "elf64.h"
#include "tools/payload/kernel_image.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  const std::vector<u8> elf(data, data + size);
  kernel_image_build out;
  const std::string message = build_kernel_image("kernel.elf", elf, &out);
  if (!message.empty()) {
    FUZZ_ASSERT(message.rfind("kernel.elf: ", 0) == 0);
    return 0;
  }
  elf64_header header;
  std::memcpy(&header, elf.data(), sizeof(header));
  FUZZ_ASSERT(out.image.size() == out.constants.decompressed_bytes);
  FUZZ_ASSERT(out.relocation_list_offset + 4 * (2 + out.relocations_64 + out.relocations_32) == out.image.size());
  for (u32 i = 0; i < header.e_phnum; ++i) {
    elf64_program_header ph;
    std::memcpy(&ph, elf.data() + header.e_phoff + u64{i} * sizeof(ph), sizeof(ph));
    if (ph.p_type != pt_load) continue;
    FUZZ_ASSERT(ph.p_offset <= elf.size());
    if (ph.p_filesz == 0) continue;
    FUZZ_ASSERT(ph.p_offset + ph.p_filesz <= out.relocation_list_offset);
    FUZZ_ASSERT(std::memcmp(out.image.data() + ph.p_offset, elf.data() + ph.p_offset, ph.p_filesz) == 0);
  }
  // The list: a 0 word, the 64-bit fields, a 0 word, the 32-bit fields.
  struct field {
    u32 offset;
    u32 width;
  };
  std::vector<field> fields;
  const u8* list = out.image.data() + out.relocation_list_offset;
  auto word = [&](u64 i) {
    u32 w;
    std::memcpy(&w, list + 4 * i, 4);
    return w;
  };
  FUZZ_ASSERT(word(0) == 0 && word(1 + out.relocations_64) == 0);
  for (u32 i = 0; i < out.relocations_64; ++i) fields.push_back({word(1 + i), 8});
  for (u32 i = 0; i < out.relocations_32; ++i) fields.push_back({word(2 + out.relocations_64 + i), 4});
  std::sort(fields.begin(), fields.end(), [](const field& a, const field& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < fields.size(); ++i)
    FUZZ_ASSERT(u64{fields[i - 1].offset} + fields[i - 1].width <= fields[i].offset);
  return 0;
}
