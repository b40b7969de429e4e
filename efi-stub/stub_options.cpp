// The command line from the load options and the stub's option parser.
#include "efi-stub/stub_options.h"

#include "boot_parameter_block.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/graphics_output.h"
#include "efi-stub/measurement.h"
#include "efi-stub/stub_state.h"
#include "efi_memory_descriptor.h"
#include "loader/lib/cmdline.h"
#include "loader/lib/format.h"
#include "loader/lib/memory.h"
#include "loader/lib/string.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "efi_protocol/loaded_image.h"

namespace {

constexpr u16 unit_line_feed = 0x000a;
constexpr u16 unit_double_quote = 0x22;
// Any attribute bit outside this mask means that the buffer is taken as ordinary text.
constexpr u32 load_option_allowed_attributes = 0x1f09;  // active, hidden, category
constexpr u32 load_option_header_bytes = 6;             // Attributes, FilePathListLength
constexpr u32 device_path_header_bytes = 4;
constexpr u8 device_path_end_type = 0x7f;
constexpr u8 device_path_end_subtype = 0xff;

bool high_surrogate(u16 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool low_surrogate(u16 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Reads byte by byte, low byte first, so the address need not be aligned.
u16 read_u16(const u8* p) { return u16(p[0] | p[1] << 8); }

}  // namespace

u32 load_options_utf8_length(const void* options, u32 units) {
  u32 count = 0;
  u32 cut = 0;
  bool quoted = false;
  for (u32 i = 0; i < units; ++i) {
    const u16 unit = utf16_unit_at(options, i);
    if (unit == 0 || unit == unit_line_feed) break;
    if (unit < 0x80) {
      if (unit == unit_double_quote)
        quoted = !quoted;
      else if (!quoted && is_space_char(char(unit)))
        cut = count;
      count += 1;
    } else if (unit < 0x800) {
      count += 2;
    } else if (high_surrogate(unit) && i + 1 == units) {
      break;  // half a pair at the buffer's end: dropped
    } else if (high_surrogate(unit) && low_surrogate(utf16_unit_at(options, i + 1))) {
      count += 4;
      ++i;
    } else {
      count += 3;  // also an unpaired surrogate, written as U+FFFD
    }
    if (count > command_line_max) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                       int(cut));
      return cut;
    }
  }
  return count;
}

void unwrap_load_option_descriptor(u64* options, u32* options_bytes) {
  if (*options == 0 || *options_bytes < load_option_header_bytes) return;
  const u8* bytes = phys_to_pointer<const u8>(*options);
  const u32 size = *options_bytes;
  u32 attributes = 0;
  copy_bytes(&attributes, bytes, 4);
  if (attributes & ~load_option_allowed_attributes) return;
  const u32 path_list_bytes = read_u16(bytes + 4);

  u32 at = load_option_header_bytes;
  for (;;) {  // the description, NUL-terminated
    if (size - at < 2) return;
    const u16 unit = read_u16(bytes + at);
    at += 2;
    if (unit == 0) break;
  }
  const u32 paths_start = at;
  for (;;) {
    if (size - at < device_path_header_bytes) return;
    const u8 type = bytes[at];
    const u8 subtype = bytes[at + 1];
    const u16 length = read_u16(bytes + at + 2);
    if (length < device_path_header_bytes || size - at < length) return;
    at += length;
    if ((type & 0x7f) == device_path_end_type && subtype == device_path_end_subtype) break;
  }
  if (at - paths_start != path_list_bytes) return;

  if (!stub_data.warned_load_option_descriptor) {
    stub_data.warned_load_option_descriptor = 1;
    stub_log_message(STUB_LOG_WARNING
                     "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!stub_data.warned_optional_data_workaround) {
    stub_data.warned_optional_data_workaround = 1;
    stub_log_message(STUB_LOG_WARNING
                     "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
  *options = size == at ? 0 : *options + at;
  *options_bytes = size - at;
}

loaded_image_options read_loaded_image_options(u64 loaded_image) {
  return read_firmware_record<EFI_LOADED_IMAGE_PROTOCOL_X64, EFI_LOADED_IMAGE_PROTOCOL_IA32>(
      loaded_image, [](auto* li) {
        return loaded_image_options{li->LoadOptions, li->LoadOptionsSize, li->DeviceHandle};
      });
}

u64 build_command_line_from_load_options(u64 loaded_image) {
  const loaded_image_options image = read_loaded_image_options(loaded_image);
  u64 options = image.options;
  u32 options_bytes = image.options_bytes;
  // Only a buffer that exists is measured (a null pointer with a size would
  // be hashed from address 0).
  if (options != 0 && options_bytes != 0)
    measure_tagged_event_data(options, options_bytes, measurement_load_options);
  unwrap_load_option_descriptor(&options, &options_bytes);

  const u32 length =
      options ? load_options_utf8_length(phys_to_pointer<const void>(options), options_bytes / 2) : 0;
  u64 line = 0;
  if (efi_error(efi_allocate_pool(EfiLoaderData, u64{length} + 1, &line))) return 0;
  char* text = phys_to_pointer<char>(line);
  if (options) {
    // The formatter's %ls takes UTF-16, not the host's wchar_t.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    format_to_buffer_varargs(text, u64{length} + 1, "%.*ls", int(length),
                             phys_to_pointer<const u16>(options));
#pragma GCC diagnostic pop
  }
  else {
    text[0] = 0;
  }
  return line;
}

EFI_STATUS parse_stub_options(const char* command_line) {
  if (!command_line) return EFI_SUCCESS;
  const u64 length = string_length_bounded(command_line, command_line_max);
  u64 copy_address = 0;
  const EFI_STATUS status = efi_allocate_pool(EfiLoaderData, length + 1, &copy_address);
  if (efi_error(status)) return status;
  char* copy = phys_to_pointer<char>(copy_address);
  copy_bytes(copy, command_line, length);
  copy[length] = 0;

  char* next = skip_blank_chars(copy);
  while (*next) {
    char* name;
    char* value;
    next = split_next_param(next, &name, &value);
    if (!value && string_compare(name, "--") == 0) break;
    if (string_compare(name, "nokaslr") == 0) {
      stub_data.option_nokaslr = 1;
    } else if (string_compare(name, "quiet") == 0) {
      stub_log_level = 4;
    } else if (string_compare(name, "noinitrd") == 0) {
      stub_data.option_noinitrd = 1;
    } else if (string_compare(name, "no5lvl") == 0) {
      stub_data.option_no5lvl = 1;
    } else if (value && string_compare(name, "mem_encrypt") == 0) {
      if (option_list_contains(value, "on"))
        stub_data.option_mem_encrypt = 1;
      else if (option_list_contains(value, "off"))
        stub_data.option_mem_encrypt = -1;
    } else if (value && string_compare(name, "efi") == 0) {
      stub_data.option_nochunk = option_list_contains(value, "nochunk");
      stub_data.option_novamap |= u8(option_list_contains(value, "novamap"));
      loader_data.option_nosoftreserve = option_list_contains(value, "nosoftreserve");
      if (option_list_contains(value, "disable_early_pci_dma")) stub_data.option_disable_early_pci_dma = 1;
      if (option_list_contains(value, "no_disable_early_pci_dma")) stub_data.option_disable_early_pci_dma = 0;
      if (option_list_contains(value, "debug")) stub_log_level = 10;
    } else if (value && string_compare(name, "video") == 0) {
      if (string_compare_bounded(value, "efifb:", 6) == 0) parse_video_options(value + 6);
    }
  }
  efi_free_pool(copy_address);
  return EFI_SUCCESS;
}

// Returns the table's own word, not a place in the command line, so the result stays valid. Table
// order decides, not position: "hugepages=4 mem=2G" yields "mem=".
const char* find_memory_limiting_word(const char* command_line) {
  // Words in fixed slots: the image's initialised data holds no addresses.
  static constexpr char memory_limiting_words[3][14] = {"mem=", "memmap=", "hugepages="};
  for (const char* word : memory_limiting_words) {
    // Every occurrence counts that starts a word: "xmem=1G mem=2G" has one.
    for (const char* at = find_substring(command_line, word); at;
         at = find_substring(at + 1, word)) {
      // The first test keeps at[-1] from reading before the string.
      if (at == command_line || is_space_char(at[-1])) return word;
    }
  }
  return nullptr;
}
