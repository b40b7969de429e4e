// A model video BIOS for the setup's video step, on the fake setup machine
// (fake_setup.h): a VGA register file on the port bus, a VBE model with its
// mode list and mode information, the BIOS data area's screen fields and the
// text screen in low memory, scripted keys and a scripted clock.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "types.h"

inline constexpr u32 fake_video_text_memory = 0xb8000;
inline constexpr u32 fake_video_mono_text_memory = 0xb0000;
// The VBE mode list lies in this segment, at vbe_bios::list_offset.
inline constexpr u16 fake_video_mode_list_segment = 0x9000;

// A key read (16h AH=00) with no key left to give.
struct out_of_keys {};

// The VGA ports: miscellaneous output, CRTC (index/data, word writes), the
// attribute controller with its flip-flop, the graphics controller.
struct vga_registers {
  u8 misc = 0x67;  // colour: CRTC at 0x3D4
  u8 crtc[0x20] = {};
  u8 crtc_index = 0;
  u8 attribute[0x20] = {};
  u8 attribute_index = 0;
  bool attribute_at_data = false;
  std::vector<u8> attribute_index_writes;
  u8 graphics[0x10] = {};
  u8 graphics_index = 0;
  std::vector<std::pair<u8, u8>> crtc_writes;  // (index, value)
  std::vector<u8> misc_writes;
  u16 crtc_port() const { return (misc & 1) ? 0x3d4 : 0x3b4; }
};

struct vbe_mode {
  u16 attributes = 0x9b;
  u16 width = 1024, height = 768;
  u8 bpp = 8, planes = 1, memory_model = 4;
  u8 masks[8] = {};
  u16 line_bytes = 1024;
  u8 pages = 3;
  u32 base = 0xfd000000;
};

struct vbe_bios {
  bool present = true;
  u16 version = 0x0300;
  u32 capabilities = 1;
  u16 total_memory = 0x100;
  std::vector<u16> list;
  bool terminated = true;
  u16 list_offset = 0;
  std::map<u16, vbe_mode> modes;
  std::set<u16> set_fails;
  std::vector<u16> sets;  // BX of every 4F02
  bool dac_ok = true;
  u8 dac_bits = 8;
  bool pm_ok = false;
  bool ddc = true;
  bool edid_read_ok = true;
};

// A BIOS text screen: the set modes (AH=00), the fonts, the BDA fields.
struct screen_bios {
  u8 mode = 3;
  std::set<u8> supported{3, 7};
  std::set<u8> graphics_modes;
  std::map<u8, std::pair<u16, u8>> sizes;  // mode -> columns, rows - 1
  u8 ega_bl = 0x03;                        // 1200/BL=10 answer (0x10: none)
  u8 combination = 0x1a;                   // 1A00 AL
  u8 cursor_column = 5, cursor_row = 7;
  std::vector<u8> mode_sets;
};

// The scripts capture the object: it must stay where it is while the setup
// runs. A 4F08 not asking for 8 DAC bits, or a 4F15 capability query with
// ES:DI not zero, is a misuse the fake reports.
struct fake_video_bios {
  vga_registers vga;
  vbe_bios vbe;
  screen_bios screen;
  std::deque<std::pair<int, u8>> keys;  // (clock reads before it is there, key)
  int clock_reads = 0, tick_reads = 0;
  bool clock_fails = false, ticks_fail = false;
  u8 edid[128];  // what 4F15 BL=01 answers

  // A fresh model (after reset_fake_cpu and reset_fake_setup): its ports on
  // the bus before those installed so far, its interrupts 10h, 16h and 1Ah
  // scripted, an 80 x 25 screen with a 16-line font in the BDA.
  void install();

  // The BDA's columns, rows - 1 and font height.
  void set_bda(u16 columns, u8 rows_minus_one, u8 font);
  // Keys typed once the prompt has drained the keyboard, in order.
  void type(const std::string& text);
  // A mode list of VBE graphics modes first + i, (640 + i) x 768 x 8.
  void vesa_graphics_modes(int count, u16 first = 0x100);

 private:
  void attach_ports();
  void script_bios();
  void bios_set_mode(u8 m);
  void screen_clear();
};
