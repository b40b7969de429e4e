// The serial console options ("earlyprintk", "console") over a fuzzed
// command line, with fuzzed answers from the port bus (the divisor read
// back). Property: either no serial console and no port touched, or every
// port access lies among the eight registers of the chosen UART, whose
// registers all lie below 0x10000.
#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_processor.h"
#include "fuzz/fuzz_memory.h"
#include "loader/console.h"
#include "loader/loader_block.h"
#include "loader/serial_console.h"
#include "physical_memory.h"
#include "port_io.h"

namespace {
constexpr u64 command_line_at = 0x20000;
constexpr u64 most_line_bytes = 0x2000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz_input in{data, size};
  const u8 read_answer = in.take<u8>();
  std::vector<u8> line = in.take_bytes(most_line_bytes);

  fuzz_memory_reset();
  reset_fake_cpu();
  if (!line.empty()) std::memcpy(low_memory_window() + command_line_at, line.data(), line.size());
  static boot_parameter_block block;
  std::memset(&block, 0, sizeof(block));
  block.header_copy.cmdline_address = command_line_at;
  fuzz_memory_register(&block, sizeof(block));
  boot_parameter_block_address = pointer_to_phys(&block);
  boot_console = {};
  boot_port_io = {port_read_byte, port_write_byte, port_write_word};
  fake_cpu().on_read8 = [read_answer](u16 port) { return static_cast<u8>(read_answer ^ port); };

  configure_boot_serial_console();

  const u32 base = boot_console.serial_console_port;
  if (base == 0) {
    FUZZ_ASSERT(fake_cpu().port_log.empty());
  } else {
    FUZZ_ASSERT(base + 7 <= 0xffff);
    for (const port_access& a : fake_cpu().port_log) FUZZ_ASSERT(a.port >= base && a.port - base < 8);
  }
  boot_port_io = {};
  return 0;
}
