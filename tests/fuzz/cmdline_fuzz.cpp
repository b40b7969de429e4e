// The command-line lookups over a fuzzed line: find_option_value_at and
// find_option_flag_at read the line in place, up to the end of the 64 KiB
// block that holds its start, never changing it. The line lies at the top of
// the simulated first MiB, so a read past that block's end is an ASan
// finding. Input: one byte naming the option (one of a fixed set, or the
// next bytes), the low 4 bits of the line's address, the line.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/lib/cmdline.h"

namespace {

constexpr const char* options[] = {"earlyprintk", "console", "nokaslr", "mem", "memmap", "acpi", "a", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz_input in{data, size};
  const u8 choice = in.take<u8>();
  std::string option;
  if (choice < 8) {
    option = options[choice];
  } else {
    const auto bytes = in.take_bytes(choice % 16);
    option.assign(bytes.begin(), bytes.end());
    option = option.c_str();  // up to its first NUL
  }
  const fuzz_line text = fuzz_take_top_line(in);
  const u64 line = text.address;

  fuzz_memory_reset();
  u8* window = low_memory_window();
  fuzz_place_line(text);
  const std::vector<u8> before(window + fuzz_window_top_block, window + low_memory_window_bytes);

  for (int buffer_size : {0, 1, 7, 64}) {
    char buffer[65];
    std::memset(buffer, 0x5a, sizeof(buffer));
    const int length = find_option_value_at(line, option.c_str(), buffer, buffer_size);
    FUZZ_ASSERT(length >= -1);
    // At most size - 1 bytes and a NUL; nothing past the buffer.
    for (int i = buffer_size; i < static_cast<int>(sizeof(buffer)); ++i) FUZZ_ASSERT(buffer[i] == 0x5a);
    if (length >= 0 && buffer_size > 0) {
      const int copied = length < buffer_size - 1 ? length : buffer_size - 1;
      FUZZ_ASSERT(buffer[copied] == 0);
      FUZZ_ASSERT(std::strlen(buffer) <= static_cast<std::size_t>(copied));
    }
  }
  const int position = find_option_flag_at(line, option.c_str());
  FUZZ_ASSERT(position >= 0);
  FUZZ_ASSERT(find_option_value_at(0, option.c_str(), nullptr, 0) == -1);
  FUZZ_ASSERT(find_option_flag_at(0, option.c_str()) == -1);

  // The lookups only read.
  FUZZ_ASSERT(std::memcmp(before.data(), window + fuzz_window_top_block, before.size()) == 0);
  return 0;
}
