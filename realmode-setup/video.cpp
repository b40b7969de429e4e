// The video step: records the text screen, keeps a copy of its contents,
// lists the adapters' modes, sets the mode the loader asked for (or the one
// chosen from the menu), reads the EDID, records the screen again and puts
// the old contents back into the new text mode.
#include "realmode-setup/video.h"

#include "realmode-setup/setup.h"

namespace {

constexpr u8 bios_video_interrupt = 0x10;
constexpr u8 bios_keyboard_interrupt = 0x16;
constexpr u8 bios_clock_interrupt = 0x1a;
constexpr u32 set_cursor_function = 0x0200;
constexpr u32 read_cursor_function = 0x0300;
constexpr u32 read_video_mode_function = 0x0f00;
constexpr u32 key_read_function = 0x0000;
constexpr u32 key_status_function = 0x0100;
constexpr u32 clock_ticks_function = 0x0000;
constexpr u32 rtc_time_function = 0x0200;
constexpr u16 bios_data_segment = 0x0040;
constexpr u16 bda_screen_columns = 0x4a;  // u16
constexpr u16 bda_rows_minus_one = 0x84;  // u8
constexpr u16 bda_char_height = 0x85;     // u16
constexpr u8 cursor_flag_disabled = 0x01;
constexpr u8 cursor_start_disabled_bit = 0x20;
constexpr u8 cursor_line_mask = 0x1f;          // CH: start line, CL: end line
constexpr u8 video_mode_number_mask = 0x7f;  // bit 7: "screen not cleared"
constexpr u16 text_segment_mono = 0xb000;
constexpr u16 text_segment_colour = 0xb800;
// Row count recorded for class 0 adapters, where text_mode_state_store does not use the BIOS data
// area's row byte.
constexpr u8 class0_rows = 25;
// A space, 0x20 in the low byte, with attribute 0x07 in the high byte: light grey on black.
constexpr u16 blank_cell = 0x0720;
// Heap kept free beyond the screen copy: 256 cells of 2 bytes are 512 bytes, enough for 64 mode
// entries of 8 bytes.
constexpr u32 screen_copy_reserve_cells = 256;
constexpr int timeout_clock_changes = 30;
constexpr int timeout_tick_changes = 546;  // about 30 s at 18.2 ticks a second
constexpr u8 crtc_overflow = 0x07;
constexpr u8 crtc_vertical_retrace_end = 0x11;
constexpr u8 crtc_vertical_display_end = 0x12;
constexpr u8 crtc_write_protect = 0x80;
constexpr u8 overflow_display_end_bits = 0x42;  // bit 8 in bit 1, bit 9 in bit 6
constexpr int menu_input_max = 4;
constexpr int menu_single_column_max = 19;
constexpr int menu_wide_columns = 3;

constexpr char key_enter = 0x0d;
constexpr char key_backspace = 0x08;
constexpr char key_bell = 0x07;

// The order matters twice: video_adapters.cpp reaches its entries by index 0, 1 and 2, and menu
// positions are counted through the table in this order. BIOS is marked 1 because its probe
// switches through modes on the live screen. VGA has an empty extra id range, so its modes can be
// set only when listed.
constexpr video_adapter adapter_defaults[video_adapter_count] = {
    {"VGA", vga_mode_apply, vga_adapter_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vbe_mode_apply, vbe_modes_list, nullptr, 0, 0, mode_id_vesa_first, mode_id_vesa_count},
    {"BIOS", bios_mode_apply, bios_modes_list, nullptr, 0, 1, mode_id_bios_first, mode_id_bios_count},
};

bool visible(const video_mode_entry& e) { return e.width != 0 && e.height != 0; }
// (rows << 8) + columns, in 32 bits: 1024 x 768 gives 0x30400, which no
// 16-bit request matches.
u32 size_id(const video_mode_entry& e) { return (u32{e.height} << 8) + e.width; }

bios_register_block interrupt(u8 number, u32 eax) {
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = eax;
  bios_interrupt_call(number, &in, &out);
  return out;
}

void far_write_cell(u16 segment, u32 cell, u16 value) {
  machine::far_write_byte(segment, static_cast<u16>(cell * 2), static_cast<u8>(value));
  machine::far_write_byte(segment, static_cast<u16>(cell * 2 + 1), static_cast<u8>(value >> 8));
}

// Copies the text cells to the heap. The size fields are filled in first and cells stays 0, so
// when the heap is too small the caller sees that there is no copy. For 80 x 25 the copy takes
// 4000 bytes and needs 4512 free.
void screen_save() {
  const display_record& d = setup_data.block.display_record;
  saved_screen = {d.text_columns, d.text_lines, d.cursor_column, d.cursor_row, 0};
  const u32 cells = u32{d.text_columns} * d.text_lines;
  if (video_heap_free() < (cells + screen_copy_reserve_cells) * 2) return;
  saved_screen.cells = video_heap_take(cells * 2);
  u8* copy = segment_pointer(saved_screen.cells);
  for (u32 i = 0; i < cells * 2; ++i) copy[i] = machine::far_read_byte(video.text_segment, static_cast<u16>(i));
}

// Writes the saved cells into the current text mode, whose size may differ. Rows and columns
// beyond the new size are dropped, and new ones are blanked. The caller must check that
// saved_screen.cells is not 0, and must have recorded the new size and text segment first.
void screen_restore() {
  const display_record& d = setup_data.block.display_record;
  const u32 xs = d.text_columns, ys = d.text_lines;
  const u8* saved = segment_pointer(saved_screen.cells);
  u32 cell = 0;
  for (u32 y = 0; y < ys; ++y) {
    u32 x = 0;
    if (y < saved_screen.rows) {
      for (; x < xs && x < saved_screen.columns; ++x) {
        // The source index uses the old width while cell runs on through the new one: from 80 to
        // 132 columns, row 1 is read at cell 80 and written at cell 132.
        const u32 from = (y * saved_screen.columns + x) * 2;
        far_write_cell(video.text_segment, cell++, static_cast<u16>(saved[from] | saved[from + 1] << 8));
      }
    }
    for (; x < xs; ++x) far_write_cell(video.text_segment, cell++, blank_cell);
  }
  // The old cursor position may lie outside a smaller screen, so it is pulled back to the last
  // column or row.
  u32 column = saved_screen.cursor_column, row = saved_screen.cursor_row;
  if (xs && column >= xs) column = xs - 1;
  if (ys && row >= ys) row = ys - 1;
  bios_register_block in;
  bios_regs_reset(&in);
  in.eax = set_cursor_function;
  in.edx = row << 8 | column;
  bios_interrupt_call(bios_video_interrupt, &in, nullptr);
  cursor_state_store();
}

// Reprograms the last displayed scan line as rows times font height, less one. With 25 rows of 16
// lines that is 399, or 0x18f: 0x8f goes to the display end register and bit 8 to bit 1 of the
// overflow register.
void display_end_recompute() {
  const u32 font = bios_data_byte(bda_char_height);
  const u32 rows = video.forced_rows ? video.forced_rows : bios_data_byte(bda_rows_minus_one) + 1u;
  const u32 end = rows * font - 1;
  const u16 crtc = vga_crtc_port();
  // The protect bit locks CRTC registers 0 to 7, which include the overflow register written
  // below, so it has to be cleared first.
  vga_reg_write_indexed(static_cast<u8>(vga_reg_read_indexed(crtc, crtc_vertical_retrace_end) & ~crtc_write_protect),
                        crtc, crtc_vertical_retrace_end);
  vga_reg_write_indexed(static_cast<u8>(end), crtc, crtc_vertical_display_end);
  const u8 overflow = vga_reg_read_indexed(crtc, crtc_overflow);
  vga_reg_write_indexed(
      static_cast<u8>((overflow & ~overflow_display_end_bits) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)), crtc,
      crtc_overflow);
}

// The value of a letter or digit in base 36, so that one key can name positions 0 to 35. The
// caller must pass only letters and digits; upper and lower case give the same value.
int menu_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return c - 'A' + 10;
}

void menu_show() {
  int total = 0;
  for (const video_adapter& a : video_adapter_table) total += a.mode_count;
  // The total includes entries without a size, which are not printed, so it can exceed the number
  // of lines shown.
  const int columns = total > menu_single_column_max ? menu_wide_columns : 1;
  for (int i = 0; i < columns; ++i) print_formatted("Mode: Resolution:  Type: ");
  print_formatted("\n");
  char key = '0';
  int on_line = 0;
  for (const video_adapter& a : video_adapter_table) {
    for (int i = 0; i < a.mode_count; ++i) {
      const video_mode_entry& e = a.modes[i];
      if (!visible(e)) continue;
      const u32 id = e.mode_id ? e.mode_id : size_id(e);
      char res[16];
      if (e.depth)
        format_to_buffer_varargs_16(res, "%dx%d", int{e.height}, int{e.depth});
      else
        format_to_buffer_varargs_16(res, "%d", int{e.height});
      print_formatted("%c %03X %4dx%-7s %-6s", key, id, int{e.width}, res, a.name);
      if (++on_line == columns) {
        print_formatted("\n");
        on_line = 0;
      }
      // Keys run 0 to 9, then a to z, and match the positions that video_mode_set counts over
      // visible entries. After 35 the key is blank, and such a mode has to be chosen by its
      // number.
      if (key == '9')
        key = 'a';
      else if (key == 'z')
        key = ' ';
      else if (key != ' ')
        ++key;
    }
  }
  if (on_line) print_formatted("\n");
}

// Reads the menu input; false for an empty one, else its value in *value.
bool menu_input(u32* value) {
  print_formatted("Enter a video mode or \"scan\" to scan for additional modes: ");
  char buffer[menu_input_max];
  int length = 0;
  for (;;) {
    const char c = static_cast<char>(key_read());
    if (c == key_enter) {
      print_formatted("\n");
      break;
    }
    if (c == key_backspace) {
      if (length) {
        print_formatted("\b \b");
        --length;
      }
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // Further characters are ignored without an echo, which keeps the buffer within bounds and
      // the screen in step with it.
      if (length < menu_input_max) {
        buffer[length++] = c;
        console_put_char(c);
      }
    }
  }
  // Accumulated in 32 bits: "scan" and sizes such as 1024 x 768 pass 16.
  u32 v = 0;
  for (int i = 0; i < length; ++i) v = v * 16 + static_cast<u32>(menu_digit(buffer[i]));
  *value = v;
  return length != 0;
}

// Returns the mode to try. Nothing is checked here: an unknown number makes video_mode_set fail,
// and video_mode_choose then calls this again.
u16 ask_loop() {
  print_formatted("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  // Keys typed before the prompt must not answer it.
  key_drain();
  for (;;) {
    const int k = key_wait_timeout();
    // A key without an ASCII code also reads as 0, so it ends the wait just as the timeout does.
    if (k == 0 || k == ' ') return mode_id_keep;
    if (k == key_enter) break;
    console_put_char(key_bell);
  }
  for (;;) {
    menu_show();
    u32 v;
    if (!menu_input(&v)) return mode_id_keep;
    if (v != menu_value_scan) return static_cast<u16>(v);
    // Lists the BIOS modes and shows the menu again. A second "scan" changes nothing, as
    // adapters_probe runs each class once.
    adapters_probe(1);
  }
}

bool tick_count(u32* ticks) {
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = clock_ticks_function;
  // Carry goes in clear, because a set carry afterwards is taken as failure.
  in.eflags = 0;
  bios_interrupt_call(bios_clock_interrupt, &in, &out);
  if (out.eflags & eflags_carry) return false;
  *ticks = low_word(out.ecx) << 16 | low_word(out.edx);
  return true;
}

}  // namespace

// Empty until video_mode_choose copies adapter_defaults in; the probes then fill in the lists and
// counts.
constinit video_adapter video_adapter_table[video_adapter_count] = {};
constinit video_state video = {};
constinit saved_screen_record saved_screen = {};

u8 bios_data_byte(u16 offset) { return machine::far_read_byte(bios_data_segment, offset); }
u16 bios_data_word(u16 offset) {
  return static_cast<u16>(bios_data_byte(offset) | bios_data_byte(static_cast<u16>(offset + 1)) << 8);
}

// Rounds the heap pointer itself up to an even offset, even when nothing is taken afterwards. The
// mode list builders use the result as the start of their array.
u16 video_heap_align() {
  setup_data.setup_heap_pointer = (setup_data.setup_heap_pointer + 1) & ~1u;
  return static_cast<u16>(setup_data.setup_heap_pointer);
}

// Counts from the rounded pointer, so a following video_heap_take of up to this many bytes
// succeeds. A pointer at or past the end gives 0 rather than a wrapped difference.
u32 video_heap_free() {
  const u32 end = setup_data.setup_heap_end, pointer = (setup_data.setup_heap_pointer + 1) & ~1u;
  return end > pointer ? end - pointer : 0;
}

u16 video_heap_take(u32 n) {
  if (video_heap_free() < n) return 0;
  const u16 at = video_heap_align();
  setup_data.setup_heap_pointer += n;
  return at;
}

// Records position and visibility. The cursor counts as off when its disable bit is set or its end
// line lies above its start line, such as start 7 and end 6. The flag is only added here, so a
// later call with a visible cursor leaves it set.
void cursor_state_store() {
  bios_register_block out = interrupt(bios_video_interrupt, read_cursor_function);
  display_record& d = setup_data.block.display_record;
  d.cursor_column = low_byte(out.edx);
  d.cursor_row = high_byte(out.edx);
  const u8 cl = low_byte(out.ecx), ch = high_byte(out.ecx);
  if ((ch & cursor_start_disabled_bit) || (cl & cursor_line_mask) < (ch & cursor_line_mask))
    d.cursor_flags |= cursor_flag_disabled;
}

// Records mode, page, cell height and size of the current text mode, and picks the segment that
// screen_save and screen_restore use. Sizes forced by the adapter's set_mode win over the BIOS
// data area; 0 means nothing is forced.
void text_mode_state_store() {
  cursor_state_store();
  const bios_register_block out = interrupt(bios_video_interrupt, read_video_mode_function);
  display_record& d = setup_data.block.display_record;
  d.bios_video_mode = low_byte(out.eax) & video_mode_number_mask;
  d.bios_video_page = high_byte(out.ebx);
  video.text_segment = d.bios_video_mode == bios_video_mode_monochrome ? text_segment_mono : text_segment_colour;
  d.char_cell_height = bios_data_word(bda_char_height);
  const u16 columns = bios_data_word(bda_screen_columns);
  const u16 rows = video.adapter_class == adapter_class_cga ? class0_rows : bios_data_byte(bda_rows_minus_one) + 1;
  d.text_columns = static_cast<u8>(video.forced_columns ? video.forced_columns : columns);
  d.text_lines = static_cast<u8>(video.forced_rows ? video.forced_rows : rows);
}

// The BIOS reports an empty buffer with the zero flag. A waiting key stays in the buffer until
// key_read takes it.
bool key_pending() { return !(interrupt(bios_keyboard_interrupt, key_status_function).eflags & eflags_zero); }
int key_read() { return low_byte(interrupt(bios_keyboard_interrupt, key_read_function).eax); }
void key_drain() {
  while (key_pending()) key_read();
}

int rtc_seconds() {
  const bios_register_block out = interrupt(bios_clock_interrupt, rtc_time_function);
  if (out.eflags & eflags_carry) return -1;
  return high_byte(out.edx);
}

// A key, or 0 after 30 changes of the clock's seconds. Without a working
// clock it counts changes of the BIOS tick count instead; without either it
// times out at once rather than wait for ever.
int key_wait_timeout() {
  int seconds = rtc_seconds();
  bool by_ticks = seconds < 0;
  u32 ticks = 0;
  int count = timeout_clock_changes;
  if (by_ticks) {
    if (!tick_count(&ticks)) return 0;
    count = timeout_tick_changes;
  }
  for (;;) {
    if (key_pending()) return key_read();
    if (!by_ticks) {
      const int s = rtc_seconds();
      // The clock stopped answering during the wait: go on with ticks and start the full tick
      // count again.
      if (s < 0) {
        if (!tick_count(&ticks)) return 0;
        by_ticks = true;
        count = timeout_tick_changes;
      } else if (s != seconds) {
        if (--count == 0) return 0;
        seconds = s;
      }
    } else {
      u32 now;
      if (!tick_count(&now)) return 0;
      if (now != ticks) {
        if (--count == 0) return 0;
        ticks = now;
      }
    }
  }
}

// Runs the probes of one safety class, at most once for each reset of video. The table order
// matters: the VGA probe sets the adapter class that the later BIOS scan checks.
void adapters_probe(int safety) {
  const u8 bit = static_cast<u8>(1u << safety);
  if (video.probed & bit) return;
  video.probed |= bit;
  for (video_adapter& a : video_adapter_table)
    if (a.unsafe == safety) a.mode_count = a.probe ? a.probe() : 0;
}

bool mode_in_lists(u16 id) {
  for (const video_adapter& a : video_adapter_table)
    for (int i = 0; i < a.mode_count; ++i)
      if (a.modes[i].mode_id == id) return true;
  return false;
}

// Sets a mode given by alias, menu position, mode id or size; returns 0 on success. A size is rows
// times 256 plus columns, so 80 x 25 is 0x1950. If no entry matches, an id inside an adapter's
// extra range is still tried.
int video_mode_set(u16 id) {
  if (id == mode_id_keep) return 0;
  // The aliases must be resolved before the recompute bit is stripped, because 0xffff and 0xfffe
  // have that bit set themselves. A request of 0x8f01 becomes n = 0x0f01, while m keeps the bit
  // for the end.
  const u16 m = id == mode_id_normal ? mode_id_vga_80x25 : id == mode_id_extended ? mode_id_vga_8x8_font : id;
  const u16 n = m & static_cast<u16>(~mode_id_recompute_display_end);
  int result = -1;
  bool found = false;
  u16 position = 0;
  for (const video_adapter& a : video_adapter_table) {
    for (int i = 0; i < a.mode_count && !found; ++i) {
      const video_mode_entry& e = a.modes[i];
      // Position counts visible entries across all adapters, as the menu does: with the seven VGA
      // modes listed, 7 is the first visible VESA mode. Entries without a size can still match by
      // id.
      if ((n == position && visible(e)) || n == e.mode_id || n == size_id(e)) {
        result = a.set_mode(&e);
        found = true;
      } else if (visible(e)) {
        ++position;
      }
    }
    if (found) break;
  }
  if (!found) {
    for (const video_adapter& a : video_adapter_table) {
      if (n >= a.extra_id_first && n < a.extra_id_first + a.extra_id_count) {
        // Width and height 0 leave the forced sizes at 0 where the adapter copies them, so the
        // size is then read from the BIOS data area.
        const video_mode_entry made_up{n, 0, 0, 0};
        result = a.set_mode(&made_up);
        found = true;
        break;
      }
    }
  }
  if (!found) return -1;
  if (result != 0) return result;
  if (m & mode_id_recompute_display_end) display_end_recompute();
  return 0;
}

// Runs the whole step. The old screen has to be recorded and copied before any mode is set, since
// setting one clears it, and the safe probes must run before the request is looked up.
void video_mode_choose() {
  for (int i = 0; i < video_adapter_count; ++i) video_adapter_table[i] = adapter_defaults[i];
  video = video_state{};
  saved_screen = saved_screen_record{};
  boot_header& header = setup_data.block.header_copy;
  u16 request = header.video_mode_request;
  setup_data.setup_heap_pointer = setup_image_end_offset();

  text_mode_state_store();
  screen_save();
  adapters_probe(0);
  if (request == mode_id_ask) request = ask_loop();
  // Repeats until a mode is set. Leaving the menu with an empty line, or letting the prompt time
  // out, gives mode_id_keep, which succeeds at once and so ends the loop.
  while (video_mode_set(request) != 0) {
    print_formatted("Undefined video mode number: %x\n", unsigned{request});
    request = ask_loop();
  }
  // Stores the mode finally used, which may differ from the loader's request.
  header.video_mode_request = request;
  vbe_edid_fetch();
  // In a graphics mode the text size and segment do not apply, so the first record stays and the
  // old contents are not written back.
  if (!video.graphics_mode) text_mode_state_store();
  if (video.restore_pending && !video.graphics_mode && saved_screen.cells) screen_restore();
}
