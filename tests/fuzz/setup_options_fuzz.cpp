// The 16-bit setup's command-line lookups and serial options over a fuzzed
// line. The lookups read through FS from the line's address to the end of
// its segment's 64 KiB window: the line lies in the last window of the
// simulated first MiB, so a read past it is an ASan finding, and they never
// write. The serial options, with fuzzed port answers (the divisor read
// back): either no serial console and no port touched, or every access
// within the chosen UART's eight registers, all below 0x10000. Input: one
// byte naming the option, one for the port answers, the low 4 bits of the
// line's address, the line. The loader core's copies (find_option_value_at,
// find_option_flag_at, configure_boot_serial_console) must answer the same
// and make the same port accesses.
#include <cstring>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_setup.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/console.h"
#include "loader/lib/cmdline.h"
#include "loader/loader_state.h"
#include "loader/serial_console.h"
#include "physical_memory.h"
#include "port_io.h"
#include "realmode-setup/setup.h"

namespace {

constexpr const char* options[] = {"earlyprintk", "console", "edd", "quiet", "debug", "a", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u8 choice = in.take<u8>();
  const u8 read_answer = in.take<u8>();
  std::string option = options[choice % (sizeof(options) / sizeof(options[0]))];
  const fuzz_line text = fuzz_take_top_line(in);
  const u32 line = static_cast<u32>(text.address);

  fuzz_memory_reset();
  reset_fake_cpu();
  reset_fake_setup();
  u8* window = low_memory_window();
  fuzz_place_line(text);
  const std::vector<u8> before(window + fuzz_window_top_block, window + low_memory_window_bytes);

  for (int buffer_size : {0, 1, 8, 32, 64}) {
    char buffer[65], core_buffer[65];
    std::memset(buffer, 0x5a, sizeof(buffer));
    std::memset(core_buffer, 0x5a, sizeof(core_buffer));
    const int length = find_option_value_at_16(line, option.c_str(), buffer, buffer_size);
    FUZZ_ASSERT(length >= -1);
    for (int i = buffer_size; i < static_cast<int>(sizeof(buffer)); ++i) FUZZ_ASSERT(buffer[i] == 0x5a);
    if (length >= 0 && buffer_size > 0) {
      const int copied = length < buffer_size - 1 ? length : buffer_size - 1;
      FUZZ_ASSERT(buffer[copied] == 0);
    }
    FUZZ_ASSERT(find_option_value_at(line, option.c_str(), core_buffer, buffer_size) == length);
    FUZZ_ASSERT(std::memcmp(buffer, core_buffer, sizeof(buffer)) == 0);
  }
  const int position = find_option_flag_at_16(line, option.c_str());
  FUZZ_ASSERT(position >= 0);
  FUZZ_ASSERT(find_option_flag_at(line, option.c_str()) == position);
  FUZZ_ASSERT(std::memcmp(before.data(), window + fuzz_window_top_block, before.size()) == 0);

  // The loader core's serial console from the same line, then the setup's.
  reset_fake_cpu();
  fake_cpu().on_read8 = [read_answer](u16 port) { return static_cast<u8>(read_answer ^ port); };
  fake_cpu().on_write = [](u16, u16, bool) {};
  fuzz_loader_block().header_copy.cmdline_address = line;
  loader_data.boot_port_io = {port_read_byte, port_write_byte, port_write_word};
  configure_boot_serial_console();
  const u32 core_port = loader_data.boot_console.serial_console_port;
  const std::vector<port_access> core_accesses = fake_cpu().port_log;
  reset_loader_state();

  reset_fake_cpu();
  install_setup_port_ops();
  fake_cpu().on_read8 = [read_answer](u16 port) { return static_cast<u8>(read_answer ^ port); };
  fake_cpu().on_write = [](u16, u16, bool) {};
  setup_data.block.header_copy.cmdline_address = line;
  configure_boot_serial_console_16();
  const u32 base = setup_data.setup_serial_port;
  if (base == 0) {
    FUZZ_ASSERT(fake_cpu().port_log.empty());
  } else {
    FUZZ_ASSERT(base + 7 <= 0xffff);
    for (const port_access& a : fake_cpu().port_log) FUZZ_ASSERT(a.port >= base && a.port - base < 8);
  }
  FUZZ_ASSERT(base == core_port);
  FUZZ_ASSERT(fake_cpu().port_log == core_accesses);
  return 0;
}
