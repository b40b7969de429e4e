// The video step, for now without mode selection: it records the text screen
// and the cursor as the BIOS left them, keeps the mode (video_mode_request is
// not touched) and leaves the EDID unread (128 bytes of 0x13, the "no EDID"
// fill). Mode lists, the menu and the adapters replace video_mode_choose's
// body later; text_mode_state_store and cursor_state_store stay.
#include "realmode-setup/setup.h"

namespace {

constexpr u8 bios_video_interrupt = 0x10;
constexpr u32 read_cursor_function = 0x0300;
constexpr u32 read_video_mode_function = 0x0f00;
constexpr u16 bios_data_segment = 0x0040;
constexpr u16 bda_screen_columns = 0x4a;  // u16
constexpr u16 bda_char_height = 0x85;     // u16
constexpr u8 cursor_flag_disabled = 0x01;
constexpr u8 cursor_start_disabled_bit = 0x20;
constexpr u8 cursor_scan_line_mask = 0x1f;  // CH: start line, CL: end line
constexpr u8 video_mode_number_mask = 0x7f;  // bit 7: "screen not cleared"
constexpr u8 edid_absent_fill = 0x13;
// The adapter class is 0 (plain) until the adapters are probed: 25 rows.
constexpr u8 class0_rows = 25;

u16 bios_data_word(u16 offset) {
  return static_cast<u16>(machine::far_read_byte(bios_data_segment, offset) |
                          machine::far_read_byte(bios_data_segment, static_cast<u16>(offset + 1)) << 8);
}

}  // namespace

void cursor_state_store() {
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = read_cursor_function;
  bios_interrupt_call(bios_video_interrupt, &in, &out);
  display_record& d = setup_data.block.display_record;
  d.cursor_column = low_byte(out.edx);
  d.cursor_row = high_byte(out.edx);
  const u8 cl = low_byte(out.ecx), ch = high_byte(out.ecx);
  if ((ch & cursor_start_disabled_bit) || (cl & cursor_scan_line_mask) < (ch & cursor_scan_line_mask))
    d.cursor_flags |= cursor_flag_disabled;
}

void text_mode_state_store() {
  cursor_state_store();
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = read_video_mode_function;
  bios_interrupt_call(bios_video_interrupt, &in, &out);
  display_record& d = setup_data.block.display_record;
  d.bios_video_mode = low_byte(out.eax) & video_mode_number_mask;
  d.bios_video_page = high_byte(out.ebx);
  d.char_cell_height = bios_data_word(bda_char_height);
  d.text_columns = static_cast<u8>(bios_data_word(bda_screen_columns));
  d.text_lines = class0_rows;
}

void video_mode_choose() {
  text_mode_state_store();
  for (u8& b : setup_data.block.edid_copy) b = edid_absent_fill;
}
