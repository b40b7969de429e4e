/*
 * Answers the setup's video interrupts and VGA port accesses from plain records that a test can
 * edit. Installing resets those records, chains the port handlers in front of the earlier ones,
 * scripts the interrupts and writes the screen size to the BIOS data area. The handlers read the
 * records at the time of each call, so changes made after installing take effect. Keys and clock
 * are tied together: reading the time is what makes typed keys appear.
 */
#include "fakes/fake_video_bios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes/fake_processor.h"
#include "fakes/fake_setup.h"

#ifdef FAKES_REPORT_TO_GTEST
#include <gtest/gtest.h>
#endif

namespace {

u32 with_low_word(u32 reg, u16 value) { return (reg & 0xffff0000u) | value; }
u32 with_high_byte(u32 reg, u8 value) { return (reg & 0xffff00ffu) | u32{value} << 8; }

void ok(bios_register_block& out) { out.eflags &= ~eflags_carry; }
// AL = 4F says the function is supported; AH is 0 for success and 1 for failure. The upper half of
// EAX is kept.
void vbe_answer(bios_register_block& out, bool success) { out.eax = with_low_word(out.eax, success ? 0x004f : 0x014f); }
// Real-mode addressing: ES 0x9000 with DI 0x0010 is linear 0x90010.
u8* es_di(const bios_register_block& in) { return fake_far_pointer((u32{in.es} << 4) + low_word(in.edi)); }

// A register the setup must pass with this value: a unit test fails; any
// other user of the fake stops.
void expect_register(const char* what, u32 expected, u32 actual) {
  if (expected == actual) return;
#ifdef FAKES_REPORT_TO_GTEST
  // This failure is not fatal to the test, so the handler goes on and still answers.
  ADD_FAILURE() << "video BIOS: " << what << " 0x" << std::hex << actual << ", expected 0x" << expected;
#else
  std::fprintf(stderr, "fake video BIOS: %s 0x%x, expected 0x%x\n", what, actual, expected);
  std::abort();
#endif
}

}  // namespace

void fake_video_bios::install() {
  vga = {};
  vbe = {};
  screen = {};
  keys.clear();
  clock_reads = tick_reads = 0;
  clock_fails = ticks_fail = false;
  // Multiplying by an odd number gives 128 different bytes, so a shifted or partial copy shows up.
  // The first 8 are then overwritten.
  for (int i = 0; i < 128; ++i) edid[i] = static_cast<u8>(i * 7 + 1);
  std::memcpy(edid, "\x00\xff\xff\xff\xff\xff\xff\x00", 8);
  attach_ports();
  script_bios();
  set_bda(80, 24, 16);
}

void fake_video_bios::set_bda(u16 columns, u8 rows_minus_one, u8 font) {
  std::memcpy(fake_far_pointer(0x44a), &columns, 2);
  *fake_far_pointer(0x484) = rows_minus_one;
  *fake_far_pointer(0x485) = font;
  *fake_far_pointer(0x486) = 0;
}

void fake_video_bios::type(const std::string& text) {
  // The 1 keeps a key hidden from the status call until the clock or tick count has been read
  // once, so a drain loop before that finds the keyboard empty.
  for (char c : text) keys.push_back({1, static_cast<u8>(c)});
}

void fake_video_bios::vesa_graphics_modes(int count, u16 first) {
  for (int i = 0; i < count; ++i) {
    const u16 n = static_cast<u16>(first + i);
    vbe.list.push_back(n);
    vbe.modes[n] = vbe_mode{};
    // Each mode gets its own width, so a test can tell them apart: a count of 3 gives widths 640,
    // 641 and 642.
    vbe.modes[n].width = static_cast<u16>(640 + i);
  }
}

void fake_video_bios::attach_ports() {
  fake_processor& cpu = fake_cpu();
  // The earlier handlers must be copied before they are replaced; the new ones pass on the ports
  // they don't model.
  auto read_before = cpu.on_read8;
  auto write_before = cpu.on_write;
  cpu.on_read8 = [this, read_before](u16 port) -> u8 {
    if (port == 0x3cc) return vga.misc;
    if (port == vga.crtc_port() + 1) return vga.crtc[vga.crtc_index & 0x1f];
    // The status port, 0x3da in colour or 0x3ba in mono. Reading it makes the next write to 0x3c0
    // an index again.
    if (port == vga.crtc_port() + 6) {
      vga.attribute_at_data = false;
      return 0;
    }
    if (port == 0x3c1) return vga.attribute[vga.attribute_index];
    if (port == 0x3cf) return vga.graphics[vga.graphics_index & 0x0f];
    return read_before(port);
  };
  cpu.on_write = [this, write_before](u16 port, u16 value, bool is_word) {
    const u8 low = static_cast<u8>(value), high = static_cast<u8>(value >> 8);
    if (port == vga.crtc_port()) {
      vga.crtc_index = low;
      // A word write carries the index in its low byte and the data in its high byte: 0x0e11 puts
      // 0x0e in register 0x11.
      if (is_word) {
        vga.crtc[low & 0x1f] = high;
        vga.crtc_writes.push_back({low, high});
      }
    } else if (port == 0x3c2) {
      // Bit 0 moves the CRTC ports, so this write changes which ports the following accesses must
      // use.
      vga.misc = low;
      vga.misc_writes.push_back(low);
    } else if (port == 0x3c0) {
      if (!vga.attribute_at_data) {
        vga.attribute_index = low & 0x1f;
        // The raw byte is logged: a write of 0x20 selects register 0 but is recorded as 0x20.
        vga.attribute_index_writes.push_back(low);
      } else {
        vga.attribute[vga.attribute_index] = low;
      }
      vga.attribute_at_data = !vga.attribute_at_data;
    } else if (port == 0x3ce) {
      vga.graphics_index = low;
    } else if (write_before) {
      write_before(port, value, is_word);
    }
  };
}

void fake_video_bios::bios_set_mode(u8 m) {
  screen.mode_sets.push_back(m);
  // The attempt is already logged, but the mode stays as it was, so a caller learns of the refusal
  // by asking for the current mode.
  if (!screen.supported.count(m)) return;
  screen.mode = m;
  auto size = screen.sizes.count(m) ? screen.sizes[m] : std::pair<u16, u8>{80, 24};
  set_bda(size.first, size.second, 16);
  const bool graphics = screen.graphics_modes.count(m) != 0;
  // Bit 0 of this register and of graphics register 6 marks a graphics mode: set in 0x01 and 0x05,
  // clear in 0x0c and 0x0e.
  vga.attribute[0x10] = graphics ? 0x01 : 0x0c;
  vga.graphics[0x06] = graphics ? 0x05 : 0x0e;
  vga.crtc[0x0f] = 0;
  screen_clear();
}

void fake_video_bios::screen_clear() {
  screen.cursor_column = screen.cursor_row = 0;
  // The buffer follows screen.mode, so a mode set must store the new mode before clearing.
  const u32 base = screen.mode == 7 ? fake_video_mono_text_memory : fake_video_text_memory;
  for (u32 i = 0; i < 80 * 60; ++i) std::memset(fake_far_pointer(base + i * 2), 0, 2);
}

void fake_video_bios::script_bios() {
  fake_setup_machine& m = fake_setup();
  m.answer_ah(0x10, 0x00, [this](const bios_register_block& in, bios_register_block&) {
    bios_set_mode(low_byte(in.eax));
  });
  m.answer_ah(0x10, 0x0f, [this](const bios_register_block&, bios_register_block& out) {
    out.eax = with_low_word(out.eax, static_cast<u16>(0x5000 | screen.mode));
    out.ebx = 0;
  });
  m.answer_ah(0x10, 0x03, [this](const bios_register_block&, bios_register_block& out) {
    out.edx = u32{screen.cursor_row} << 8 | screen.cursor_column;
    out.ecx = 0x0607;
  });
  m.answer_ah(0x10, 0x02, [this](const bios_register_block& in, bios_register_block&) {
    screen.cursor_column = low_byte(in.edx);
    screen.cursor_row = high_byte(in.edx);
  });
  m.answer_ax(0x10, 0x1112, [this](const bios_register_block&, bios_register_block&) {
    // The rows follow from the scan lines: 25 rows of 16 make 400 lines, or 50 rows of 8;
    // otherwise 43 rows are reported. The byte holds rows minus one.
    set_bda(80, static_cast<u8>(*fake_far_pointer(0x484) == 24 ? 49 : 42), 8);
  });
  m.answer_ax(0x10, 0x1111, [this](const bios_register_block&, bios_register_block&) { set_bda(80, 27, 14); });
  m.answer_ax(0x10, 0x1200, [this](const bios_register_block& in, bios_register_block& out) {
    if (low_byte(in.ebx) == 0x10) out.ebx = (in.ebx & ~0xffu) | screen.ega_bl;
  });
  m.answer_ax(0x10, 0x1a00, [this](const bios_register_block&, bios_register_block& out) {
    out.eax = (out.eax & ~0xffu) | screen.combination;
  });
  m.answer_ax(0x10, 0x4f00, [this](const bios_register_block& in, bios_register_block& out) {
    if (!vbe.present) return;
    vbe_controller_info_block info{};
    std::memcpy(info.signature, "VESA", 4);
    info.version = vbe.version;
    info.capabilities = vbe.capabilities;
    info.total_memory = vbe.total_memory;
    // A far pointer, segment in the high word; the list itself is written below at the matching
    // linear address.
    info.video_mode_list = u32{fake_video_mode_list_segment} << 16 | vbe.list_offset;
    std::memcpy(es_di(in), &info, 256);
    u32 at = (u32{fake_video_mode_list_segment} << 4) + vbe.list_offset;
    for (u16 n : vbe.list) {
      std::memcpy(fake_far_pointer(at), &n, 2);
      at += 2;
    }
    // Without the 0xffff end mark, a reader runs on into whatever memory follows the list.
    if (vbe.terminated) std::memset(fake_far_pointer(at), 0xff, 2);
    vbe_answer(out, true);
  });
  m.answer_ax(0x10, 0x4f01, [this](const bios_register_block& in, bios_register_block& out) {
    // Drops the two flag bits above the mode number, so 0x4101 finds mode 0x101.
    auto it = vbe.modes.find(static_cast<u16>(low_word(in.ecx) & 0x3fff));
    if (it == vbe.modes.end()) return vbe_answer(out, false);
    const vbe_mode& v = it->second;
    vbe_mode_info_block b{};
    b.mode_attributes = v.attributes;
    b.x_resolution = v.width;
    b.y_resolution = v.height;
    b.bits_per_pixel = v.bpp;
    b.number_of_planes = v.planes;
    b.memory_model = v.memory_model;
    b.bytes_per_scan_line = v.line_bytes;
    b.number_of_image_pages = v.pages;
    b.phys_base_ptr = v.base;
    // Fills the eight consecutive mask size and position bytes that start at red_mask_size.
    std::memcpy(&b.red_mask_size, v.masks, 8);
    std::memcpy(es_di(in), &b, sizeof(b));
    vbe_answer(out, true);
  });
  m.answer_ax(0x10, 0x4f02, [this](const bios_register_block& in, bios_register_block& out) {
    const u16 n = low_word(in.ebx);
    vbe.sets.push_back(n);
    vbe_answer(out, !vbe.set_fails.count(n & 0x3fff));
    // Bit 14 asks for a linear framebuffer; only a set without it is treated as text, with width
    // and height taken as columns and rows.
    if (!vbe.set_fails.count(n & 0x3fff) && !(n & 0x4000)) {
      const vbe_mode& v = vbe.modes[n];
      set_bda(v.width, static_cast<u8>(v.height - 1), 16);
      screen_clear();
    }
  });
  m.answer_ax(0x10, 0x4f08, [this](const bios_register_block& in, bios_register_block& out) {
    expect_register("4F08 BX", 0x0800u, in.ebx & 0xffff);
    vbe_answer(out, vbe.dac_ok);
    out.ebx = with_high_byte(out.ebx, vbe.dac_bits);
  });
  m.answer_ax(0x10, 0x4f0a, [this](const bios_register_block&, bios_register_block& out) {
    vbe_answer(out, vbe.pm_ok);
    // Filled in even when the status says failure, so the caller has to go by AX.
    out.es = 0xc000;
    out.edi = 0x1234;
  });
  m.answer_ax(0x10, 0x4f15, [this](const bios_register_block& in, bios_register_block& out) {
    if (low_byte(in.ebx) == 0) {
      expect_register("4F15 BL=00 ES", 0, in.es);
      expect_register("4F15 BL=00 DI", 0u, in.edi & 0xffff);
      return vbe_answer(out, vbe.ddc);
    }
    // A failed read still leaves 16 junk bytes in the buffer, which exposes a caller that ignores
    // the status.
    std::memcpy(es_di(in), vbe.edid_read_ok ? edid : reinterpret_cast<const u8*>("garbage garbage garbage"),
                vbe.edid_read_ok ? 128 : 16);
    vbe_answer(out, vbe.edid_read_ok);
  });
  m.answer_ah(0x16, 0x01, [this](const bios_register_block&, bios_register_block& out) {
    // Reads of either clock count. The zero flag set means no key is waiting.
    const bool pending = !keys.empty() && keys.front().first <= clock_reads + tick_reads;
    out.eflags = pending ? out.eflags & ~eflags_zero : out.eflags | eflags_zero;
  });
  m.answer_ah(0x16, 0x00, [this](const bios_register_block&, bios_register_block& out) {
    // A real BIOS would wait here forever; throwing lets the test end.
    if (keys.empty()) throw out_of_keys{};
    out.eax = keys.front().second;
    keys.pop_front();
  });
  // The clock's seconds change at every read.
  m.answer_ah(0x1a, 0x02, [this](const bios_register_block&, bios_register_block& out) {
    // Counted even when the clock fails, so typed keys still become visible.
    ++clock_reads;
    if (clock_fails) return;
    ok(out);
    // Seconds go in DH: the third read gives 0x0300.
    out.edx = static_cast<u32>(clock_reads & 0xff) << 8;
  });
  m.answer_ah(0x1a, 0x00, [this](const bios_register_block&, bios_register_block& out) {
    ++tick_reads;
    if (ticks_fail) {
      out.eflags |= eflags_carry;
      return;
    }
    ok(out);
    out.ecx = 0;
    // Time moves one tick per read, so a timeout loop ends after a fixed number of polls.
    out.edx = static_cast<u32>(tick_reads);
  });
}
