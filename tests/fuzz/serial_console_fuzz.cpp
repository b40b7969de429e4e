// The serial console options ("earlyprintk", "console") over a fuzzed
// command line, with fuzzed answers from the port bus (the divisor read
// back). Property: either no serial console and no port touched, or every
// port access lies among the eight registers of the chosen UART, whose
// registers all lie below 0x10000.
#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/console.h"
#include "loader/loader_state.h"
#include "loader/serial_console.h"
#include "physical_memory.h"
#include "port_io.h"

namespace {
constexpr u64 most_line_bytes = 0x2000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u8 read_answer = in.take<u8>();
  const fuzz_line line = fuzz_take_line(in, most_line_bytes);

  fuzz_memory_reset();
  reset_fake_cpu();
  fuzz_loader_block().header_copy.cmdline_address = fuzz_place_line(line);
  loader_data.boot_port_io = {port_read_byte, port_write_byte, port_write_word};
  fake_cpu().on_read8 = [read_answer](u16 port) { return static_cast<u8>(read_answer ^ port); };

  configure_boot_serial_console();

  const u32 base = loader_data.boot_console.serial_console_port;
  if (base == 0) {
    FUZZ_ASSERT(fake_cpu().port_log.empty());
  } else {
    FUZZ_ASSERT(base + 7 <= 0xffff);
    for (const port_access& a : fake_cpu().port_log) FUZZ_ASSERT(a.port >= base && a.port - base < 8);
  }
  return 0;
}
