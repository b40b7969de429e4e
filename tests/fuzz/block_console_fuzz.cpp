// The block a boot loader fills: sanitizing over fuzzed bytes (the kept
// ranges survive, everything else is zero when the sentinel is set, nothing
// changes when it is not), then the text console on the fuzzed display
// record (mode, columns, lines, cursor) writing fuzzed text. Property of the
// console: no byte of the simulated first MiB outside the text buffer that
// the mode selects changes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/console.h"
#include "loader/loader_block.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "port_io.h"

namespace {

constexpr u64 text_buffer_bytes = 0x8000;
constexpr u64 first_checked = 0x90000;  // the text buffers and their neighbours
constexpr u64 last_checked = 0xd0000;

bool kept(u32 offset) {
  for (const kept_field& k : kept_field_table)
    if (offset >= k.field_offset && offset - k.field_offset < k.field_length) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  static boot_parameter_block block;
  std::vector<u8> text = in.take_bytes(in.take<u8>());
  text.push_back(0);
  std::vector<u8> bytes = in.take_bytes(sizeof(block));
  bytes.resize(sizeof(block));

  // Sanitizing.
  std::memcpy(&block, bytes.data(), sizeof(block));
  sanitize_boot_parameter_block(&block);
  const u8* after = reinterpret_cast<const u8*>(&block);
  for (u32 i = 0; i < sizeof(block); ++i) {
    if (bytes[offsetof(boot_parameter_block, sanitize_sentinel)] == 0 || kept(i))
      FUZZ_ASSERT(after[i] == bytes[i]);
    else
      FUZZ_ASSERT(after[i] == 0);
  }

  // The text console on the block's display record.
  fuzz_memory_reset();
  reset_fake_cpu();
  const boot_parameter_block& handed = fuzz_loader_block(bytes);
  loader_data.boot_port_io = {port_read_byte, port_write_byte, port_write_word};
  u8* window = low_memory_window();
  std::fill(window + first_checked, window + last_checked, 0xa5);
  configure_text_screen(handed.display_record);
  const u64 buffer = loader_data.boot_console.video_memory;
  console_write_string(reinterpret_cast<const char*>(text.data()));
  console_write_string("\n");
  scroll_text_screen();
  static const std::vector<u8> untouched(last_checked - first_checked, 0xa5);
  FUZZ_ASSERT(buffer >= first_checked && buffer + text_buffer_bytes <= last_checked);
  FUZZ_ASSERT(std::memcmp(window + first_checked, untouched.data(), buffer - first_checked) == 0);
  FUZZ_ASSERT(std::memcmp(window + buffer + text_buffer_bytes, untouched.data(),
                          last_checked - buffer - text_buffer_bytes) == 0);
  return 0;
}
