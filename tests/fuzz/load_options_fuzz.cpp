// The EFI stub's reading of the firmware's load options over fuzzed bytes:
// the EFI_LOAD_OPTION test and unwrap, the length walk and the UTF-16 to
// UTF-8 conversion of the command line. The options lie in a piece of
// exactly their size, so a read past them is an ASan finding; the converted
// line must have exactly the walked length and stay within 2047 bytes.
// Input: the load options.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "efi-stub/console.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_memory.h"
#include "loader/lib/format.h"
#include "physical_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  stub_state_guard stub_reset;
  fuzz_memory_reset();
  stub_log_level = -1;  // no firmware console here: every message filtered
  u64 options = size ? fuzz_memory_place(data, size) : 0;
  u32 bytes = u32(size);
  const u64 original = options;
  unwrap_load_option_descriptor(&options, &bytes);
  if (options) {
    if (options < original || options + bytes != original + size) std::abort();
  } else if (bytes != 0 && original != 0) {
    std::abort();  // null OptionalData comes with size 0
  }
  if (!options) return 0;
  const u32 length = load_options_utf8_length(phys_to_pointer<const u16>(options), bytes / 2);
  if (length > command_line_max) std::abort();
  std::vector<char> line(length + 1, '\x7f');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  format_to_buffer_varargs(line.data(), line.size(), "%.*ls", int(length),
                           phys_to_pointer<const u16>(options));
#pragma GCC diagnostic pop
  if (std::strlen(line.data()) != length) std::abort();
  return 0;
}
