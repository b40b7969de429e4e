// The three video adapters: VGA-class text modes from fixed lists, VESA text
// and linear-framebuffer modes from the VBE mode list, and plain BIOS text
// modes tried one by one ("scan"); the EDID read through VBE; the VGA
// register access they share.
#include "realmode-setup/setup.h"
#include "realmode-setup/video.h"

namespace {

constexpr u8 bios_video_interrupt = 0x10;
constexpr u32 set_mode_function = 0x0000;
constexpr u32 set_cursor_shape_function = 0x0100;
constexpr u32 read_video_mode_function = 0x0f00;
constexpr u32 load_font_8x14_function = 0x1111;
constexpr u32 load_font_8x8_function = 0x1112;
constexpr u32 alternate_select_function = 0x1200;
constexpr u32 alternate_select_1201 = 0x1201;
constexpr u8 select_ega_information = 0x10;
constexpr u8 select_print_screen = 0x20;
constexpr u8 select_350_lines = 0x30;
// Used with AX = 1201h, which turns cursor emulation off.
constexpr u8 select_cursor_emulation_off = 0x34;
constexpr u32 display_combination_function = 0x1a00;
constexpr u8 display_combination_supported = 0x1a;
constexpr u32 cursor_lines_6_7 = 0x0607;
constexpr u32 cursor_lines_11_12 = 0x0b0c;
constexpr u8 text_mode_colour = 3;

constexpr u32 vbe_controller_function = 0x4f00;
constexpr u32 vbe_mode_info_function = 0x4f01;
constexpr u32 vbe_set_mode_function = 0x4f02;
constexpr u32 vbe_dac_function = 0x4f08;
constexpr u32 vbe_pm_interface_function = 0x4f0a;
constexpr u32 vbe_ddc_function = 0x4f15;
constexpr u16 vbe_success = 0x004f;
constexpr u16 vbe_lowest_listing_version = 0x0102;
constexpr u16 vbe_ddc_version = 0x0200;
constexpr u16 vbe_list_end = 0xffff;
// Keeps listed ids within the VESA range: 0x200 + 0x1ff is 0x3ff, the last of its 0x200 ids.
constexpr u16 vbe_mode_number_last = 0x1ff;
constexpr u16 vbe_linear_framebuffer_bit = 0x4000;
constexpr u8 vbe_ddc_capabilities = 0;
constexpr u8 vbe_ddc_read_edid = 1;
constexpr u8 dac_bits_default = 6;
constexpr u8 dac_bits_wanted = 8;
constexpr u8 edid_absent_fill = 0x13;

// VGA ports and registers.
constexpr u16 misc_output_read_port = 0x3cc;
constexpr u16 misc_output_write_port = 0x3c2;
constexpr u8 misc_io_address_colour = 0x01;
constexpr u16 crtc_colour_port = 0x3d4;
constexpr u16 crtc_mono_port = 0x3b4;
constexpr u16 crtc_to_input_status = 6;  // input status 1 at CRTC base + 6
constexpr u16 attribute_port = 0x3c0;
constexpr u16 attribute_read_port = 0x3c1;
constexpr u8 attribute_palette_access_off = 0x20;
constexpr u8 attribute_mode_control = 0x10;
constexpr u8 attribute_graphics_bit = 0x01;
constexpr u16 graphics_controller_port = 0x3ce;
constexpr u8 graphics_misc = 0x06;
constexpr u8 graphics_misc_graphics_bit = 0x01;
constexpr u8 crtc_vertical_total = 0x06;
constexpr u8 crtc_overflow = 0x07;
constexpr u8 crtc_cursor_location_low = 0x0f;
constexpr u8 crtc_vertical_retrace_start = 0x10;
constexpr u8 crtc_vertical_retrace_end = 0x11;
constexpr u8 crtc_vertical_display_end = 0x12;
constexpr u8 crtc_vertical_blank_start = 0x15;
constexpr u8 crtc_vertical_blank_end = 0x16;
constexpr u8 misc_480_keep = 0x0d;
constexpr u8 misc_480_set = 0xe2;

constexpr u16 bda_screen_columns = 0x4a;
constexpr u16 bda_rows_minus_one = 0x84;
constexpr u8 bios_mode_first_scanned = 0x14;
constexpr u8 bios_mode_last = 0x7f;

constexpr video_mode_entry cga_modes[] = {{mode_id_vga_80x25, 80, 25, 0}};
// The same id gives 43 rows here and 50 on VGA, because the 8-line font fills 350 scan lines on
// one and 400 on the other.
constexpr video_mode_entry ega_modes[] = {{mode_id_vga_80x25, 80, 25, 0}, {mode_id_vga_8x8_font, 80, 43, 0}};
constexpr video_mode_entry vga_modes[] = {
    {mode_id_vga_80x25, 80, 25, 0}, {mode_id_vga_8x8_font, 80, 50, 0}, {mode_id_vga_80x43, 80, 43, 0},
    {mode_id_vga_80x28, 80, 28, 0}, {mode_id_vga_80x30, 80, 30, 0},    {mode_id_vga_80x34, 80, 34, 0},
    {mode_id_vga_80x60, 80, 60, 0},
};

struct class_list {
  const char* name;
  const video_mode_entry* modes;
  int count;
};
// Indexed by adapter class, so the order must follow the values 0, 1 and 2, and each count must
// match its array.
constexpr class_list class_lists[] = {
    {"CGA/MDA/HGC", cga_modes, 1},
    {"EGA", ega_modes, 2},
    {"VGA", vga_modes, 7},
};

// These indexes must agree with the order of adapter_defaults in video.cpp.
video_adapter& vga_adapter() { return video_adapter_table[0]; }
video_adapter& vesa_adapter() { return video_adapter_table[1]; }
video_adapter& bios_adapter() { return video_adapter_table[2]; }

// A VBE call with an optional buffer, passed as its offset in the setup segment. Calls that need
// no buffer pass nullptr.
bios_register_block vbe_call(u32 eax, u32 ebx, u32 ecx, const void* buffer) {
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = eax;
  in.ebx = ebx;
  in.ecx = ecx;
  in.edi = segment_offset(buffer);
  bios_interrupt_call(bios_video_interrupt, &in, &out);
  return out;
}

// VBE returns 4Fh in AL when the function is supported and 0 in AH when it succeeded, so both are
// checked in one comparison.
bool vbe_ok(const bios_register_block& r) { return low_word(r.eax) == vbe_success; }

// Zeroes a block before the BIOS fills it, so that fields the BIOS leaves alone read as 0 and not
// as the values of the mode queried before.
template <typename T>
void clear_record(T& record) {
  u8* p = reinterpret_cast<u8*>(&record);
  for (u32 i = 0; i < sizeof(T); ++i) p[i] = 0;
}

// Supported and BIOS output must be set and graphics clear: the attributes masked with 0x15 must
// give 0x05.
bool vbe_mode_is_text(const vbe_mode_info_block& m) { return (m.mode_attributes & vbe_text_mask) == vbe_text_value; }
// All four bits must be set, 0x99 together, so a graphics mode without a linear framebuffer is
// refused.
bool vbe_mode_is_usable_graphics(const vbe_mode_info_block& m) {
  return (m.mode_attributes & vbe_graphics_required) == vbe_graphics_required;
}

void set_bios_mode(u8 mode) { video_bios_call(set_mode_function | mode); }
// Bit 7 only tells that the screen was not cleared, so it is removed before modes are compared.
u8 current_bios_mode() { return low_byte(video_bios_call(read_video_mode_function).eax) & 0x7f; }

video_mode_entry* heap_entry(u16 offset) { return reinterpret_cast<video_mode_entry*>(segment_pointer(offset)); }

}  // namespace

bios_register_block video_bios_call(u32 eax, u32 ebx, u32 ecx) {
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = eax;
  in.ebx = ebx;
  in.ecx = ecx;
  bios_interrupt_call(bios_video_interrupt, &in, &out);
  return out;
}

// --- VGA register access ---

u16 vga_crtc_port() {
  return (setup_data.setup_port_ops.read_byte(misc_output_read_port) & misc_io_address_colour) ? crtc_colour_port
                                                                                               : crtc_mono_port;
}

u8 vga_reg_read_indexed(u16 port, u8 index) {
  const port_io_table& ops = setup_data.setup_port_ops;
  ops.write_byte(index, port);
  return ops.read_byte(static_cast<u16>(port + 1));
}

// One word write sends the index to the port and the value to the port above it: value 0xdf for
// index 0x12 goes out as 0xdf12.
void vga_reg_write_indexed(u8 value, u16 port, u8 index) {
  setup_data.setup_port_ops.write_word(static_cast<u16>(u16{value} << 8 | index), port);
}

// The attribute controller takes index and data at one port through a
// flip-flop: reading input status 1 puts it at the index. The index goes
// out with palette access off, so the screen stays on; a last status read
// leaves the flip-flop at the index for the BIOS.
u8 vga_attribute_read(u16 crtc, u8 index) {
  const port_io_table& ops = setup_data.setup_port_ops;
  const u16 status = static_cast<u16>(crtc + crtc_to_input_status);
  ops.read_byte(status);
  ops.write_byte(static_cast<u8>(index | attribute_palette_access_off), attribute_port);
  const u8 value = ops.read_byte(attribute_read_port);
  ops.read_byte(status);
  return value;
}

// Loads the 8-line ROM font into block 0 and selects the print screen routine that copes with
// other row counts. Cursor emulation goes off before the shape is set, otherwise the BIOS may
// rescale the lines; 6 and 7 are the bottom two of the cell.
void vga_font_8x8() {
  video_bios_call(load_font_8x8_function, 0);
  video_bios_call(alternate_select_function, select_print_screen);
  video_bios_call(alternate_select_1201, select_cursor_emulation_off);
  video_bios_call(set_cursor_shape_function, 0, cursor_lines_6_7);
}

void vga_font_8x14() {
  video_bios_call(load_font_8x14_function, 0);
  video_bios_call(alternate_select_1201, select_cursor_emulation_off);
  video_bios_call(set_cursor_shape_function, 0, cursor_lines_11_12);
}

// Changes the vertical timing to 480 visible lines. The overflow value 0x3e supplies the high bits
// of the other registers: with it, display end 0xdf means 0x1df, or 479, and vertical total 0x0b
// means 0x20b, or 523, which stands for 525 lines.
void vga_timing_480() {
  const u16 crtc = vga_crtc_port();
  // This has to be the first write, because registers 0 to 7, with the total and the overflow
  // among them, ignore writes while protected.
  vga_reg_write_indexed(0x0c, crtc, crtc_vertical_retrace_end);  // write protection off
  vga_reg_write_indexed(0x0b, crtc, crtc_vertical_total);
  vga_reg_write_indexed(0x3e, crtc, crtc_overflow);
  vga_reg_write_indexed(0xea, crtc, crtc_vertical_retrace_start);
  vga_reg_write_indexed(0xdf, crtc, crtc_vertical_display_end);
  vga_reg_write_indexed(0xe7, crtc, crtc_vertical_blank_start);
  vga_reg_write_indexed(0x04, crtc, crtc_vertical_blank_end);
  const port_io_table& ops = setup_data.setup_port_ops;
  // Keeps the CRTC address and clock bits and sets both sync polarity bits, which mark 480 lines
  // to the monitor. A value of 0x67 becomes 0xe7.
  ops.write_byte(static_cast<u8>((ops.read_byte(misc_output_read_port) & misc_480_keep) | misc_480_set),
                 misc_output_write_port);
}

// Sets the last visible line after vga_timing_480. The fixed overflow value has display end bit 8
// set and bit 9 clear, so lines must be from 257 to 512. For 476 lines, 475 is 0x1db and 0xdb is
// written.
void vga_display_end(u16 lines) {
  const u16 crtc = vga_crtc_port();
  vga_reg_write_indexed(0x3e, crtc, crtc_overflow);
  vga_reg_write_indexed(static_cast<u8>(lines - 1), crtc, crtc_vertical_display_end);
}

// --- VGA class ---

int vga_adapter_probe() {
  display_record& d = setup_data.block.display_record;
  const bios_register_block ega = video_bios_call(alternate_select_function, select_ega_information);
  d.ega_info_word = low_word(ega.ebx);
  u8 adapter_class = adapter_class_cga;
  // A BIOS without EGA support leaves BL as it was passed in, so a changed BL means EGA or better.
  if (low_byte(ega.ebx) != select_ega_information) {
    adapter_class = adapter_class_ega;
    // Only a BIOS that knows the display combination call returns 1Ah in AL; that tells VGA from
    // EGA.
    if (low_byte(video_bios_call(display_combination_function).eax) == display_combination_supported) {
      adapter_class = adapter_class_vga;
      d.display_kind = display_kind_vga_text;
    }
  }
  video.adapter_class = adapter_class;
  const class_list& list = class_lists[adapter_class];
  vga_adapter().name = list.name;
  vga_adapter().modes = list.modes;
  return list.count;
}

// Starts from the plain 80 x 25 mode, which resets earlier font and timing changes, and then
// adjusts it for the entry. It returns 0 without reading the result back.
int vga_mode_apply(const video_mode_entry* entry) {
  set_bios_mode(current_bios_mode() == bios_video_mode_monochrome ? bios_video_mode_monochrome : text_mode_colour);
  // Setting the mode cleared the screen, so the saved contents have to be put back.
  video.restore_pending = 1;
  video.forced_columns = entry->width;
  video.forced_rows = entry->height;
  switch (entry->mode_id) {
    case mode_id_vga_8x8_font:
      vga_font_8x8();
      break;
    case mode_id_vga_80x43:
      // The scan line choice takes effect at the next mode set, which is why the mode is set again
      // before the font is loaded: 350 lines hold 43 full rows of 8.
      video_bios_call(alternate_select_1201, select_350_lines);
      set_bios_mode(text_mode_colour);
      vga_font_8x8();
      break;
    case mode_id_vga_80x28:
      // 400 lines hold 28 full rows of 14.
      vga_font_8x14();
      break;
    case mode_id_vga_80x30:
      // With the 16-line font of the base mode, 480 lines give 30 rows.
      vga_timing_480();
      vga_display_end(480);
      break;
    case mode_id_vga_80x34:
      vga_timing_480();
      vga_font_8x14();
      // 34 rows of 14 lines need 476 of the 480 lines. The display end comes after the font,
      // because loading a font makes the BIOS reprogram the CRTC for it.
      vga_display_end(476);
      break;
    case mode_id_vga_80x60:
      vga_timing_480();
      vga_font_8x8();
      vga_display_end(480);
      break;
    default:
      break;
  }
  return 0;
}

// --- VESA ---

int vbe_modes_list() {
  vbe_controller_info_block& info = setup_data.vbe_controller_info;
  vesa_adapter().modes = heap_entry(video_heap_align());
  clear_record(info);
  const bios_register_block r = vbe_call(vbe_controller_function, 0, 0, &info);
  if (!vbe_ok(r) || info.signature[0] != 'V' || info.signature[1] != 'E' || info.signature[2] != 'S' ||
      info.signature[3] != 'A' || info.version < vbe_lowest_listing_version) {
    // No usable VBE: the EDID read sees version 0.
    clear_record(info);
    return 0;
  }
  const u16 list_segment = static_cast<u16>(info.video_mode_list >> 16);
  u32 offset = info.video_mode_list & 0xffff;
  int count = 0;
  vbe_mode_info_block& m = setup_data.vbe_mode_info;
  // The list ends at 0xFFFF, and in any case at the end of its segment.
  for (; offset + 2 <= 0x10000; offset += 2) {
    const u16 n = static_cast<u16>(machine::far_read_byte(list_segment, static_cast<u16>(offset)) |
                                   machine::far_read_byte(list_segment, static_cast<u16>(offset + 1)) << 8);
    if (n == vbe_list_end) break;
    // Checked before every take, since video_heap_take returns 0 for no room and the entry would
    // then be written at the start of the segment.
    if (video_heap_free() < sizeof(video_mode_entry)) break;
    if (n > vbe_mode_number_last) continue;
    clear_record(m);
    if (!vbe_ok(vbe_call(vbe_mode_info_function, 0, n, &m))) continue;
    // VBE gives the size of a text mode in characters and that of a graphics mode in pixels, so
    // both can be copied as they are.
    video_mode_entry e{static_cast<u16>(mode_id_vesa_first + n), m.x_resolution, m.y_resolution, 0};
    if (!vbe_mode_is_text(m)) {
      // Only single-plane modes with packed pixels or direct colour are listed; others are skipped
      // without using heap space.
      if (!vbe_mode_is_usable_graphics(m) || m.number_of_planes != 1 ||
          (m.memory_model != vbe_memory_packed_pixel && m.memory_model != vbe_memory_direct_colour))
        continue;
      e.depth = m.bits_per_pixel;
    }
    *heap_entry(video_heap_take(sizeof(video_mode_entry))) = e;
    ++count;
  }
  return count;
}

// Sets a VBE mode and, for graphics, fills the display record with the framebuffer layout. The
// mode is queried anew because the entry may be one made up by video_mode_set for an unlisted id.
// Failures return -1 before the video state or display record is changed.
int vbe_mode_apply(const video_mode_entry* entry) {
  u16 n = static_cast<u16>(entry->mode_id - mode_id_vesa_first);
  vbe_mode_info_block& m = setup_data.vbe_mode_info;
  clear_record(m);
  if (!vbe_ok(vbe_call(vbe_mode_info_function, 0, n, &m))) return -1;
  u8 graphics = 0;
  if (!vbe_mode_is_text(m)) {
    if (!vbe_mode_is_usable_graphics(m)) return -1;
    // Asks for the linear framebuffer instead of the banked window: id 0x318 is VBE mode 0x118 and
    // is set as 0x4118.
    n |= vbe_linear_framebuffer_bit;
    graphics = 1;
  }
  if (!vbe_ok(vbe_call(vbe_set_mode_function, n, 0, nullptr))) return -1;
  video.graphics_mode = graphics;
  if (!graphics) {
    video.forced_columns = entry->width;
    video.forced_rows = entry->height;
    video.restore_pending = 1;
    return 0;
  }
  display_record& d = setup_data.block.display_record;
  d.display_kind = display_kind_vesa_framebuffer;
  d.vbe_mode_attributes = m.mode_attributes;
  d.fb_line_bytes = m.bytes_per_scan_line;
  d.fb_width_pixels = m.x_resolution;
  d.fb_height_lines = m.y_resolution;
  d.fb_bits_per_pixel = m.bits_per_pixel;
  d.fb_pages = m.number_of_image_pages;
  d.fb_base_low = m.phys_base_ptr;
  d.red_bits = m.red_mask_size;
  d.red_shift = m.red_field_position;
  d.green_bits = m.green_mask_size;
  d.green_shift = m.green_field_position;
  d.blue_bits = m.blue_mask_size;
  d.blue_shift = m.blue_field_position;
  d.reserved_bits = m.reserved_mask_size;
  d.reserved_shift = m.reserved_field_position;
  // In units of 64 KiB, as the controller reported it to vbe_modes_list.
  d.fb_size = setup_data.vbe_controller_info.total_memory;
  // Up to 8 bits a pixel go through the palette, so the colour fields hold the DAC width instead
  // of pixel masks. It is 6 unless the controller can switch and the call succeeds; then it is the
  // width returned in BH, which need not be the 8 asked for.
  if (m.bits_per_pixel <= 8) {
    u8 dac = dac_bits_default;
    if (setup_data.vbe_controller_info.capabilities & vbe_capability_switchable_dac) {
      const bios_register_block r = vbe_call(vbe_dac_function, u32{dac_bits_wanted} << 8, 0, nullptr);
      if (vbe_ok(r)) dac = high_byte(r.ebx);
    }
    d.red_bits = d.green_bits = d.blue_bits = d.reserved_bits = dac;
    d.red_shift = d.green_shift = d.blue_shift = d.reserved_shift = 0;
  }
  const bios_register_block pm = vbe_call(vbe_pm_interface_function, 0, 0, nullptr);
  // Without the protected mode interface these two fields are left as they were.
  if (vbe_ok(pm)) {
    d.vbe_pm_segment = pm.es;
    d.vbe_pm_offset = low_word(pm.edi);
  }
  return 0;
}

// Fills the EDID copy with the absent pattern first, so every early return leaves that pattern.
// Version 0, left by a failed vbe_modes_list, stops here as well.
void vbe_edid_fetch() {
  u8* edid = setup_data.block.edid_copy;
  for (u32 i = 0; i < sizeof(setup_data.block.edid_copy); ++i) edid[i] = edid_absent_fill;
  if (setup_data.vbe_controller_info.version < vbe_ddc_version) return;
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = vbe_ddc_function;
  in.ebx = vbe_ddc_capabilities;
  in.es = 0;
  bios_interrupt_call(bios_video_interrupt, &in, &out);
  if (!vbe_ok(out)) return;
  // The registers are set up afresh, since the capability call used a zero ES while this one needs
  // ES:DI to point at the EDID copy.
  bios_regs_reset(&in);
  in.eax = vbe_ddc_function;
  in.ebx = vbe_ddc_read_edid;
  in.edi = segment_offset(edid);
  bios_interrupt_call(bios_video_interrupt, &in, &out);
  // A failed read may have left anything there: no EDID.
  if (!vbe_ok(out))
    for (u32 i = 0; i < sizeof(setup_data.block.edid_copy); ++i) edid[i] = edid_absent_fill;
}

// --- BIOS modes ---

int bios_mode_switch(u8 mode) {
  set_bios_mode(mode);
  const u8 now = current_bios_mode();
  video.restore_pending = 1;
  if (now == mode) return 0;
  const u8 recorded = setup_data.block.display_record.bios_video_mode;
  if (now != recorded) set_bios_mode(recorded);
  return -1;
}

// The cast drops the 0x100 base of the id: 0x154 sets BIOS mode 0x54.
int bios_mode_apply(const video_mode_entry* entry) { return bios_mode_switch(static_cast<u8>(entry->mode_id)); }

// Tries the 108 modes from 0x14 to 0x7f, above the standard VGA ones, and lists those that turn
// out to be text modes. It needs the EGA or VGA registers to judge a mode, so other adapters give
// an empty list.
int bios_modes_list() {
  if (video.adapter_class != adapter_class_ega && video.adapter_class != adapter_class_vga) return 0;
  const u8 kept = setup_data.block.display_record.bios_video_mode;
  const u16 crtc = vga_crtc_port();
  bios_adapter().modes = heap_entry(video_heap_align());
  int count = 0;
  for (u16 mode = bios_mode_first_scanned; mode <= bios_mode_last; ++mode) {
    if (video_heap_free() < sizeof(video_mode_entry)) break;
    const u16 id = static_cast<u16>(mode_id_bios_first + mode);
    if (mode_in_lists(id)) continue;
    if (bios_mode_switch(static_cast<u8>(mode)) != 0) continue;
    // Either controller reporting graphics rules the mode out.
    if ((vga_attribute_read(crtc, attribute_mode_control) & attribute_graphics_bit) ||
        (vga_reg_read_indexed(graphics_controller_port, graphics_misc) & graphics_misc_graphics_bit))
      continue;
    // A freshly set text mode has its cursor at the start of the page, so a low address byte other
    // than 0 speaks against a proper text mode.
    if (vga_reg_read_indexed(crtc, crtc_cursor_location_low) != 0) continue;
    *heap_entry(video_heap_take(sizeof(video_mode_entry))) = {
        id, bios_data_word(bda_screen_columns), static_cast<u16>(bios_data_byte(bda_rows_minus_one) + 1), 0};
    ++count;
  }
  // The scan leaves the screen in the last mode tried, so the mode recorded at the start is set
  // again before the menu is printed.
  bios_mode_switch(kept);
  return count;
}
