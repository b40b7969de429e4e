// The setup's video step over a model video BIOS: a VGA register file, a VBE
// model with its mode list and mode information, the BIOS data area and the
// text screen in low memory, scripted keys and a scripted clock.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_processor.h"
#include "fakes/fake_setup.h"
#include "realmode-setup/setup.h"

namespace {

constexpr u32 text_memory = 0xb8000;
constexpr u32 mono_text_memory = 0xb0000;
// The list lies at linear 0x90000 plus list_offset, and the setup gets it as a segment:offset
// pair.
constexpr u16 mode_list_segment = 0x9000;

// Thrown when the setup waits for a key after the script has run out, so that a blocking read ends
// the test instead of hanging it.
struct out_of_keys {};

// These two change part of a 32-bit register and keep the rest, as a 16-bit BIOS does. The second
// one sets BH when given EBX.
u32 with_low_word(u32 reg, u16 value) { return (reg & 0xffff0000u) | value; }
u32 with_high_byte(u32 reg, u8 value) { return (reg & 0xffff00ffu) | u32{value} << 8; }

// The VGA ports: miscellaneous output, CRTC (index/data, word writes), the
// attribute controller with its flip-flop, the graphics controller.
struct vga_registers {
  // Bit 0 moves the CRTC between 0x3D4 and 0x3B4. 0x67 has it set, so a write to 0x3B4 does not
  // reach the model.
  u8 misc = 0x67;  // colour: CRTC at 0x3D4
  u8 crtc[0x20] = {};
  u8 crtc_index = 0;
  u8 attribute[0x20] = {};
  u8 attribute_index = 0;
  // State of the flip-flop behind port 0x3C0: false when the next write is an index, true when it
  // is data.
  bool attribute_at_data = false;
  std::vector<u8> attribute_index_writes;
  u8 graphics[0x10] = {};
  u8 graphics_index = 0;
  std::vector<std::pair<u8, u8>> crtc_writes;  // (index, value)
  std::vector<u8> misc_writes;
  u16 crtc_port() const { return (misc & 1) ? 0x3d4 : 0x3b4; }
};

// The defaults describe a mode the setup accepts, so a test names just what it changes. In the
// attributes bit 0 means supported, bit 4 graphics and bit 7 a linear framebuffer. 0x9b has all
// three, and 0x07 is a supported text mode. For text modes width and height are columns and rows.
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
  // BX is kept as passed, so the linear framebuffer bit 0x4000 is visible: graphics mode 0x118
  // appears as 0x4118.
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

// Runs video_mode_choose against the models below. The handlers capture the fixture and look at it
// on every call, so a test can change vga, vbe, screen or keys after SetUp and before the run. The
// usual course is SetUp, the model's changes, the request in the header copy, the typed keys, then
// the run and the checks on the display record, the teletype text and the logged calls.
class SetupVideo : public ::testing::Test {
 protected:
  vga_registers vga;
  vbe_bios vbe;
  screen_bios screen;
  std::deque<std::pair<int, u8>> keys;  // (clock reads before it is there, key)
  int clock_reads = 0, tick_reads = 0;
  bool clock_fails = false, ticks_fail = false;
  u8 edid[128];

  // Tables call this again for each row, so every model and counter is put back here. Tests must
  // make their changes after it, or they are lost.
  void SetUp() override {
    vga = {};
    vbe = {};
    screen = {};
    keys.clear();
    clock_reads = tick_reads = 0;
    clock_fails = ticks_fail = false;
    reset_fake_cpu();
    reset_fake_setup();
    install_setup_port_ops();
    setup_data.setup_heap_end = 0xfc00;
    setup_data.block.header_copy.video_mode_request = 0xffff;
    // A pattern that varies from byte to byte, with the EDID header at its start, tells a true
    // copy from the 0x13 filler.
    for (int i = 0; i < 128; ++i) edid[i] = static_cast<u8>(i * 7 + 1);
    std::memcpy(edid, "\x00\xff\xff\xff\xff\xff\xff\x00", 8);
    // attach_ports keeps the port handlers it finds and passes unknown ports on to them, so it has
    // to come after the resets and install_setup_port_ops.
    attach_ports();
    script_bios();
    set_bda(80, 24, 16);
  }
  void TearDown() override { reset_fake_cpu(); }

  void set_bda(u16 columns, u8 rows_minus_one, u8 font) {
    // The BIOS data area holds the columns as a word at 0x44A, the rows minus one as a byte at
    // 0x484 and the character height as a word from 0x485, hence the zero high byte at 0x486.
    std::memcpy(fake_far_pointer(0x44a), &columns, 2);
    *fake_far_pointer(0x484) = rows_minus_one;
    *fake_far_pointer(0x485) = font;
    *fake_far_pointer(0x486) = 0;
  }

  void attach_ports() {
    fake_processor& cpu = fake_cpu();
    auto read_before = cpu.on_read8;
    auto write_before = cpu.on_write;
    cpu.on_read8 = [this, read_before](u16 port) -> u8 {
      if (port == 0x3cc) return vga.misc;
      if (port == vga.crtc_port() + 1) return vga.crtc[vga.crtc_index & 0x1f];
      // Reading the status port, 0x3DA in colour, sets the flip-flop back to index. Code that
      // skips this read may have its index taken as data.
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
        // A word write carries the index in the low byte and the value in the high byte. A byte
        // write just selects the register, so crtc_writes logs word writes alone.
        if (is_word) {
          vga.crtc[low & 0x1f] = high;
          vga.crtc_writes.push_back({low, high});
        }
      } else if (port == 0x3c2) {
        vga.misc = low;
        vga.misc_writes.push_back(low);
      } else if (port == 0x3c0) {
        if (!vga.attribute_at_data) {
          // Bit 5 is not part of the index: it keeps the palette connected to the display. It is
          // masked off for the lookup but kept in the log, where BiosScan checks it.
          vga.attribute_index = low & 0x1f;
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

  static void ok(bios_register_block& out) { out.eflags &= ~eflags_carry; }
  // AL 0x4F says that the function exists, and AH is 0 for success or 1 for failure.
  static void vbe_answer(bios_register_block& out, bool success) {
    out.eax = with_low_word(out.eax, success ? 0x004f : 0x014f);
  }
  u8* es_di(const bios_register_block& in) { return fake_far_pointer((u32{in.es} << 4) + low_word(in.edi)); }

  void bios_set_mode(u8 m) {
    // Logged before the support check, so that attempts at modes that do not exist are counted
    // too. Such an attempt leaves the mode, the BIOS data and the screen as they were.
    screen.mode_sets.push_back(m);
    if (!screen.supported.count(m)) return;
    screen.mode = m;
    auto size = screen.sizes.count(m) ? screen.sizes[m] : std::pair<u16, u8>{80, 24};
    set_bda(size.first, size.second, 16);
    // Bit 0 of attribute register 0x10 and of graphics register 6 is set in graphics modes: 0x01
    // and 0x05 have it, 0x0c and 0x0e do not. The scan has to reject graphics modes by reading
    // these.
    const bool graphics = screen.graphics_modes.count(m) != 0;
    vga.attribute[0x10] = graphics ? 0x01 : 0x0c;
    vga.graphics[0x06] = graphics ? 0x05 : 0x0e;
    vga.crtc[0x0f] = 0;
    screen_clear();
  }

  // Clears to 0 rather than to blanks, so cells the setup puts back, or fills with 0x0720, differ
  // from cells it left alone. 80 * 60 cells cover the tallest text mode the setup programs itself.
  void screen_clear() {
    screen.cursor_column = screen.cursor_row = 0;
    const u32 base = screen.mode == 7 ? mono_text_memory : text_memory;
    for (u32 i = 0; i < 80 * 60; ++i) std::memset(fake_far_pointer(base + i * 2), 0, 2);
  }

  void script_bios() {
    fake_setup_machine& m = fake_setup();
    m.answer_ah(0x10, 0x00, [this](const bios_register_block& in, bios_register_block&) {
      bios_set_mode(low_byte(in.eax));
    });
    // AH is the column count, 0x50 = 80, and AL the current mode.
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
      // Loading the 8 x 8 font gives 400 / 8 = 50 rows in a 400-line mode, stored as 49. The other
      // case is 350 / 8 = 43 rows, stored as 42.
      set_bda(80, static_cast<u8>(*fake_far_pointer(0x484) == 24 ? 49 : 42), 8);
    });
    // 400 lines over a 14-line font give 28 rows, stored as 27.
    m.answer_ax(0x10, 0x1111, [this](const bios_register_block&, bios_register_block&) { set_bda(80, 27, 14); });
    m.answer_ax(0x10, 0x1200, [this](const bios_register_block& in, bios_register_block& out) {
      // The caller passes BL 0x10. An adapter older than the EGA leaves it as it is, so getting
      // 0x10 back means that there is no EGA.
      if (low_byte(in.ebx) == 0x10) out.ebx = (in.ebx & ~0xffu) | screen.ega_bl;
    });
    m.answer_ax(0x10, 0x1a00, [this](const bios_register_block&, bios_register_block& out) {
      // AL 0x1A confirms that the function exists, which sets a VGA apart from an EGA.
      out.eax = (out.eax & ~0xffu) | screen.combination;
    });
    m.answer_ax(0x10, 0x4f00, [this](const bios_register_block& in, bios_register_block& out) {
      if (!vbe.present) return;
      vbe_controller_info_block info{};
      std::memcpy(info.signature, "VESA", 4);
      info.version = vbe.version;
      info.capabilities = vbe.capabilities;
      info.total_memory = vbe.total_memory;
      info.video_mode_list = u32{mode_list_segment} << 16 | vbe.list_offset;
      std::memcpy(es_di(in), &info, 256);
      u32 at = (u32{mode_list_segment} << 4) + vbe.list_offset;
      for (u16 n : vbe.list) {
        std::memcpy(fake_far_pointer(at), &n, 2);
        at += 2;
      }
      // 0xFFFF ends the list. Without it the reader has to stop at the end of the segment.
      if (vbe.terminated) std::memset(fake_far_pointer(at), 0xff, 2);
      vbe_answer(out, true);
    });
    m.answer_ax(0x10, 0x4f01, [this](const bios_register_block& in, bios_register_block& out) {
      // The top two bits are flags, not part of the mode number.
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
      // The size and position bytes of the four colour fields lie next to each other from
      // red_mask_size on, so eight bytes cover them.
      std::memcpy(&b.red_mask_size, v.masks, 8);
      std::memcpy(es_di(in), &b, sizeof(b));
      vbe_answer(out, true);
    });
    m.answer_ax(0x10, 0x4f02, [this](const bios_register_block& in, bios_register_block& out) {
      const u16 n = low_word(in.ebx);
      vbe.sets.push_back(n);
      vbe_answer(out, !vbe.set_fails.count(n & 0x3fff));
      // A text mode that was set changes the BIOS data and clears the screen. A graphics mode,
      // marked by 0x4000, touches neither.
      if (!vbe.set_fails.count(n & 0x3fff) && !(n & 0x4000)) {
        const vbe_mode& v = vbe.modes[n];
        set_bda(v.width, static_cast<u8>(v.height - 1), 16);
        screen_clear();
      }
    });
    m.answer_ax(0x10, 0x4f08, [this](const bios_register_block& in, bios_register_block& out) {
      // BL 0 asks to set the DAC width and BH 8 asks for eight bits. The width that was reached
      // comes back in BH.
      EXPECT_EQ(0x0800u, in.ebx & 0xffff);
      vbe_answer(out, vbe.dac_ok);
      out.ebx = with_high_byte(out.ebx, vbe.dac_bits);
    });
    m.answer_ax(0x10, 0x4f0a, [this](const bios_register_block&, bios_register_block& out) {
      vbe_answer(out, vbe.pm_ok);
      // The pointer is filled in even when the call fails, so a setup that ignored the status
      // would record it and be caught.
      out.es = 0xc000;
      out.edi = 0x1234;
    });
    m.answer_ax(0x10, 0x4f15, [this](const bios_register_block& in, bios_register_block& out) {
      // BL 0 asks whether DDC is there, with ES:DI zero. Otherwise the EDID block itself is read
      // to ES:DI.
      if (low_byte(in.ebx) == 0) {
        EXPECT_EQ(0, in.es);
        EXPECT_EQ(0u, in.edi & 0xffff);
        return vbe_answer(out, vbe.ddc);
      }
      // A failed read still leaves 16 bytes of rubbish in the buffer, so the setup has to put its
      // filler back afterwards.
      std::memcpy(es_di(in), vbe.edid_read_ok ? edid : reinterpret_cast<const u8*>("garbage garbage garbage"),
                  vbe.edid_read_ok ? 128 : 16);
      vbe_answer(out, vbe.edid_read_ok);
    });
    m.answer_ah(0x16, 0x01, [this](const bios_register_block&, bios_register_block& out) {
      // A key becomes visible once the clock and tick reads together reach its number. 0 is there
      // from the start and gets drained before the prompt, while 1 appears after the first read of
      // the clock.
      const bool pending = !keys.empty() && keys.front().first <= clock_reads + tick_reads;
      out.eflags = pending ? out.eflags & ~eflags_zero : out.eflags | eflags_zero;
    });
    m.answer_ah(0x16, 0x00, [this](const bios_register_block&, bios_register_block& out) {
      if (keys.empty()) throw out_of_keys{};
      out.eax = keys.front().second;
      keys.pop_front();
    });
    // The clock's seconds change at every read.
    m.answer_ah(0x1a, 0x02, [this](const bios_register_block&, bios_register_block& out) {
      // Counted before the failure check, so that failed reads show up in the expected counts as
      // well.
      ++clock_reads;
      if (clock_fails) return;
      ok(out);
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
      // One tick passes with every read, so the number of reads measures how long the setup was
      // willing to wait.
      out.edx = static_cast<u32>(tick_reads);
    });
  }

  // Keys typed once the prompt has drained the keyboard, in order.
  void type(const std::string& text) {
    // Every key gets the number 1, so the whole text waits in the queue after the first clock read
    // and is taken in order.
    for (char c : text) keys.push_back({1, static_cast<u8>(c)});
  }

  // A mode list of VBE graphics modes first + i, (640 + i) x 768 x 8.
  void vesa_graphics_modes(int count, u16 first = 0x100) {
    for (int i = 0; i < count; ++i) {
      const u16 n = static_cast<u16>(first + i);
      vbe.list.push_back(n);
      vbe.modes[n] = vbe_mode{};
      vbe.modes[n].width = static_cast<u16>(640 + i);
    }
  }

  std::string teletype() const { return fake_setup().teletype; }
  const display_record& display() const { return setup_data.block.display_record; }
  u16 request() const { return setup_data.block.header_copy.video_mode_request; }
  static int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    // Searches again one character after each match, so overlapping matches would count
    // separately. The searched text must not be empty.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::vector<u8> bios_mode_calls() const {
    std::vector<u8> r;
    for (const bios_register_block& b : fake_setup().calls_to(0x10, 0x00)) r.push_back(low_byte(b.eax));
    return r;
  }
};

const char prompt[] = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
// Printed once for each column of the menu, so counting it gives columns times the number of menus
// shown.
const char menu_header[] = "Mode: Resolution:  Type: ";

// --- requests ---

TEST_F(SetupVideo, RequestToMode) {
  const struct {
    const char* name;
    u16 request;
    const char* typed;  // keys typed (Enter to the menu included)
    u16 written_back;
    u8 text_lines;
    u16 vbe_set;  // 4F02 BX, 0 for none
    const char* message;
  } rows[] = {
      {"normal: 0x0F00", 0xffff, "", 0xffff, 25, 0, nullptr},
      {"extended: 0x0F01", 0xfffe, "", 0xfffe, 50, 0, nullptr},
      {"keep", 0x0f04, "", 0x0f04, 25, 0, nullptr},
      {"position 0 typed", 0xfffd, "\r0\r", 0x0000, 25, 0, nullptr},
      {"typed g: the 17th entry", 0xfffd, "\rg\r", 0x0010, 0, 0x4000 | 0x149, nullptr},
      {"typed 24: the 37th entry", 0xfffd, "\r24\r", 0x0024, 0, 0x4000 | 0x15d, nullptr},
      {"typed 1950: the first 80 x 25", 0xfffd, "\r1950\r", 0x1950, 25, 0, nullptr},
      {"typed f07", 0xfffd, "\rf07\r", 0x0f07, 60, 0, nullptr},
      {"a VESA id in the list", 0x0345, "", 0x0345, 0, 0x4145, nullptr},
      {"a VESA id in no list is tried", 0x0317, "", 0x0317, 0, 0x4117, nullptr},
      {"a VESA id the BIOS lacks", 0x0318, "", 0x0f04, 25, 0, "Undefined video mode number: 318\r\n"},
      // 1024 x 768 is (768 << 8) + 1024 = 0x30400: no 16-bit id matches it.
      {"400 matches no size", 0xfffd, "\r400\r", 0x0f04, 25, 0, "Undefined video mode number: 400\r\n"},
      {"BIOS range without a scan", 0x0120, "", 0x0120, 30, 0, nullptr},
      {"a BIOS mode that does not come up", 0x0121, "", 0x0f04, 25, 0, "Undefined video mode number: 121\r\n"},
      {"undefined loader request prompts", 0x0abc, "\rf01\r", 0x0f01, 50, 0, "Undefined video mode number: abc\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    vesa_graphics_modes(40, 0x140);
    vbe.modes[0x140].width = 1024;
    screen.supported.insert(0x20);
    screen.sizes[0x20] = {80, 29};
    // Known to the model BIOS but absent from its list, so request 0x0317 can succeed only by
    // asking the BIOS directly.
    vbe.modes[0x117] = vbe_mode{};
    vbe.modes[0x117].bpp = 16;
    setup_data.block.header_copy.video_mode_request = r.request;
    type(r.typed);
    video_mode_choose();
    EXPECT_EQ(r.written_back, request());
    if (r.vbe_set) {
      ASSERT_FALSE(vbe.sets.empty());
      EXPECT_EQ(r.vbe_set, vbe.sets.back());
      EXPECT_EQ(display_kind_vesa_framebuffer, display().display_kind);
    } else {
      EXPECT_TRUE(vbe.sets.empty());
      EXPECT_EQ(r.text_lines, display().text_lines);
    }
    if (r.message) {
      EXPECT_NE(std::string::npos, teletype().find(r.message)) << teletype();
    }
    // A key left over would mean that the setup stopped reading before the typed input was used
    // up.
    EXPECT_TRUE(keys.empty());
  }
}

TEST_F(SetupVideo, Bit15RecomputesTheDisplayEnd) {
  // Bit 7 of register 0x11 locks CRTC registers 0 to 7. It must be cleared before the overflow
  // register 7 can change, so 0x8e becomes 0x0e.
  vga.crtc[0x11] = 0x8e;
  // Bit 6 is bit 9 of the display end. It starts set and must be cleared, since 399 is below 512.
  vga.crtc[0x07] = 0x40;
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\r8f01\r");
  video_mode_choose();
  EXPECT_EQ(0x8f01, request());
  EXPECT_EQ(50, display().text_lines);
  // 50 rows of 8 lines: end 399 = 0x18F, bit 8 into bit 1 of the overflow.
  EXPECT_EQ(0x0e, vga.crtc[0x11]);
  EXPECT_EQ(0x8f, vga.crtc[0x12]);
  EXPECT_EQ(0x02, vga.crtc[0x07]);
}

// --- prompt, timeout and menu ---

TEST_F(SetupVideo, PromptKeysAndTimeout) {
  const struct {
    const char* name;
    std::deque<std::pair<int, u8>> keys;
    bool clock_fails, ticks_fail;
    int clock_reads, tick_reads;
    int bells;
  } rows[] = {
      {"no key: 30 changes of the seconds", {}, false, false, 31, 0, 0},
      {"space", {{1, ' '}}, false, false, 1, 0, 0},
      {"space after 10 s", {{10, ' '}}, false, false, 10, 0, 0},
      // A key typed before the prompt is drained.
      {"typed ahead", {{0, ' '}}, false, false, 31, 0, 0},
      // Another key rings the bell; the wait starts again.
      {"another key, then nothing", {{1, 'x'}}, false, false, 32, 0, 1},
      // A failing clock: BIOS ticks instead, about 30 s of them.
      {"failing clock", {}, true, false, 1, 547, 0},
      {"failing clock and ticks", {}, true, true, 1, 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    setup_data.block.header_copy.video_mode_request = 0xfffd;
    keys = r.keys;
    clock_fails = r.clock_fails;
    ticks_fail = r.ticks_fail;
    video_mode_choose();
    EXPECT_EQ(0x0f04, request());
    EXPECT_EQ(r.clock_reads, clock_reads);
    EXPECT_EQ(r.tick_reads, tick_reads);
    EXPECT_EQ(r.bells, count_of(teletype(), "\a"));
    EXPECT_EQ(1, count_of(teletype(), prompt));
    EXPECT_EQ(0, count_of(teletype(), menu_header));
  }
}

// Seven VGA entries and 12 VESA modes make 19 lines in one column, and with a 13th the total of 20
// switches to three columns. Key j is position 19, the 13th VESA mode: 0x10c, shown as 30C, 640 +
// 12 = 652 pixels wide.
TEST_F(SetupVideo, MenuLayout) {
  const struct {
    int vesa_modes;
    int headers;
  } rows[] = {{12, 1}, {13, 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.vesa_modes);
    SetUp();
    vesa_graphics_modes(r.vesa_modes);
    setup_data.block.header_copy.video_mode_request = 0xfffd;
    // The first Enter opens the menu. The second is an empty answer, which keeps the current mode.
    type("\r\r");
    video_mode_choose();
    const std::string t = teletype();
    std::string header;
    for (int i = 0; i < r.headers; ++i) header += menu_header;
    EXPECT_NE(std::string::npos, t.find(header + "\r\n")) << t;
    EXPECT_EQ(r.headers, count_of(t, menu_header));
    if (r.headers == 1) {
      EXPECT_NE(std::string::npos, t.find("\r\n0 F00   80x25      VGA   \r\n")) << t;
      EXPECT_NE(std::string::npos, t.find("\r\n7 300  640x768x8   VESA  \r\n")) << t;
    } else {
      // Three to a line; 20 entries leave the last line with two.
      EXPECT_NE(std::string::npos, t.find("0 F00   80x25      VGA   1 F01   80x50      VGA   "
                                          "2 F02   80x43      VGA   \r\n"))
          << t;
      EXPECT_NE(std::string::npos, t.find("j 30C  652x768x8   VESA  \r\n")) << t;
    }
    EXPECT_NE(std::string::npos, t.find("Enter a video mode or \"scan\" to scan for additional modes: \r\n"));
    EXPECT_EQ(0x0f04, request());
  }
}

// Hidden entries count towards the three-column layout: 19 shown, 20 listed.
TEST_F(SetupVideo, MenuColumnsCountHiddenEntries) {
  vesa_graphics_modes(13);
  // A zero height hides the entry from the menu, but it stays in the list.
  vbe.modes[0x100].height = 0;
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\r\r");
  video_mode_choose();
  EXPECT_EQ(3, count_of(teletype(), menu_header));
  EXPECT_EQ(12, count_of(teletype(), "VESA"));
}

// A heap end below the heap pointer leaves no room: no screen copy, no list.
TEST_F(SetupVideo, HeapEndBelowThePointerIsNoRoom) {
  const u16 cell = 0x1e41;
  vesa_graphics_modes(3);
  // Here the heap's end minus the pointer is negative. Taken as an unsigned number it would look
  // like ample room.
  setup_data.setup_heap_end = fake_setup_image_end() - 0x100;
  std::memcpy(fake_far_pointer(text_memory), &cell, 2);
  setup_data.block.header_copy.video_mode_request = 0xfffe;
  video_mode_choose();
  EXPECT_EQ(50, display().text_lines);
  u16 first;
  std::memcpy(&first, fake_far_pointer(text_memory), 2);
  EXPECT_EQ(0, first);  // nothing saved, nothing put back
  EXPECT_EQ(0, saved_screen.cells);
  EXPECT_EQ(0, video_adapter_table[1].mode_count);
}

// The keys 0 to 9 and a to z cover 36 positions. The hidden mode takes none, so from the fourth
// VESA mode on the position is its index plus 6: index 29 gets z, and index 30 is shown without a
// key.
TEST_F(SetupVideo, MenuKeysAfterTheThirtySixthAreBlank) {
  vesa_graphics_modes(31);  // 38 entries
  vbe.modes[0x102].width = 0;  // hidden: no key, no position
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\r\r");
  video_mode_choose();
  const std::string t = teletype();
  EXPECT_NE(std::string::npos, t.find("z 31D  669x768x8   VESA  ")) << t;
  EXPECT_NE(std::string::npos, t.find("  31E  670x768x8   VESA  ")) << t;
  EXPECT_EQ(std::string::npos, t.find(" 302 ")) << t;
}

// Up to four letters and digits are accepted and echoed. A backspace wipes the character with "\b
// \b" and does nothing on an empty line, as the echo directly after the colon shows.
TEST_F(SetupVideo, MenuInputEditing) {
  const struct {
    const char* typed;
    u16 request;
    const char* echo;
  } rows[] = {
      {"f0\b01\r", 0x0f01, "f0\b \b01\r\n"},
      {"\b\bf01\r", 0x0f01, ": f01\r\n"},
      {"0f01F\r", 0x0f01, "0f01\r\n"},     // a fifth character is ignored
      {"F-0.1\r", 0x0f01, ": F01\r\n"},    // others too; capitals count
      {"\r", 0x0f04, ": \r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.typed);
    SetUp();
    setup_data.block.header_copy.video_mode_request = 0xfffd;
    type(std::string("\r") + r.typed);
    video_mode_choose();
    EXPECT_EQ(r.request, request());
    EXPECT_NE(std::string::npos, teletype().find(r.echo)) << teletype();
  }
}

// Both spellings of the command show the menu again, three times in all, but the second must not
// probe again: setting modes is slow and makes the screen flicker. 0x22 comes up as a graphics
// mode and is left out.
TEST_F(SetupVideo, ScanProbesOnce) {
  screen.supported.insert({0x20, 0x21, 0x22});
  screen.sizes[0x20] = {132, 24};
  screen.sizes[0x21] = {132, 42};
  screen.graphics_modes.insert(0x22);
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\rscan\rSCAN\r120\r");
  video_mode_choose();
  EXPECT_EQ(3, count_of(teletype(), menu_header));
  int tried_0x14 = 0;
  for (u8 m : bios_mode_calls()) tried_0x14 += m == 0x14;
  EXPECT_EQ(1, tried_0x14);
  const std::string t = teletype();
  EXPECT_NE(std::string::npos, t.find("120  132x25      BIOS  ")) << t;
  EXPECT_NE(std::string::npos, t.find("121  132x43      BIOS  ")) << t;
  EXPECT_EQ(std::string::npos, t.find(" 122 ")) << t;
  EXPECT_EQ(0x0120, request());
  EXPECT_EQ(0x20, screen.mode);
  EXPECT_EQ(132, display().text_columns);
}

// --- VGA class ---

TEST_F(SetupVideo, AdapterClasses) {
  const struct {
    const char* name;
    u8 ega_bl, combination;
    int entries;
    const char* adapter;
    u8 display_kind;
  } rows[] = {
      {"CGA/MDA/HGC", 0x10, 0x1a, 1, "CGA/MDA/HGC", 0},
      {"EGA", 0x03, 0x00, 2, "EGA", 0},
      {"VGA", 0x03, 0x1a, 7, "VGA", display_kind_vga_text},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    vbe.present = false;
    screen.ega_bl = r.ega_bl;
    screen.combination = r.combination;
    // The BIOS data claim 43 rows, so the row count shows whether the setup reads them or uses a
    // fixed 25.
    set_bda(80, 42, 8);
    setup_data.block.header_copy.video_mode_request = 0xfffd;
    type("\r\r");
    video_mode_choose();
    EXPECT_EQ(r.entries, count_of(teletype(), std::string(r.adapter) + (r.entries == 1 ? "" : " ")));
    EXPECT_EQ(r.display_kind, display().display_kind);
    EXPECT_EQ(r.ega_bl == 0x10 ? 0x0010 : 0x0003, display().ega_info_word);
    // The CGA class has 25 rows whatever the BIOS data say.
    EXPECT_EQ(r.ega_bl == 0x10 ? 25 : 43, display().text_lines);
  }
}

TEST_F(SetupVideo, VgaModeRegisterSequences) {
  using writes = std::vector<std::pair<u8, u8>>;
  // The timing shared by the 480-line modes. Register 0x11 comes first, with bit 7 clear, because
  // it unlocks registers 6 and 7. The display end is 0xdf with bit 8 from the overflow value 0x3e:
  // 0x1df = 479, thus 480 lines. That makes 30 rows of 16 lines or 60 of 8. With 0xdb the end is
  // 475, and 476 lines hold 34 rows of 14.
  const writes timing = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                         {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
  auto with = [&](writes more) {
    writes w = timing;
    w.insert(w.end(), more.begin(), more.end());
    return w;
  };
  const struct {
    u16 id;
    writes crtc;
    u8 lines;
  } rows[] = {
      {0x0f02, {}, 43},
      {0x0f05, with({{0x07, 0x3e}, {0x12, 0xdf}}), 30},
      {0x0f06, with({{0x07, 0x3e}, {0x12, 0xdb}}), 34},
      {0x0f07, with({{0x07, 0x3e}, {0x12, 0xdf}}), 60},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    SetUp();
    setup_data.block.header_copy.video_mode_request = r.id;
    video_mode_choose();
    EXPECT_EQ(r.crtc, vga.crtc_writes);
    EXPECT_EQ(r.lines, display().text_lines);
    // Keeps bits 0, 2 and 3 of the old value, with the CRTC address among them: 0x05 | 0xe2 =
    // 0xe7. The 43-row mode must not write the register.
    EXPECT_EQ(r.crtc.empty() ? std::vector<u8>{} : std::vector<u8>{(0x67 & 0x0d) | 0xe2}, vga.misc_writes);
  }
  // 350 scan lines, mode 3 again, the 8 x 8 font.
  SetUp();
  setup_data.block.header_copy.video_mode_request = 0x0f02;
  video_mode_choose();
  // Calls with AX 0x1201 are logged as 0x1200 plus BL. 0x1230 selects 350 scan lines, which takes
  // effect at the next mode set, hence the second 0x0003. 0x1112 then loads the 8-line font for
  // 350 / 8 = 43 rows, and 0x1234 turns off cursor emulation.
  std::vector<u16> calls;
  for (const bios_call& c : fake_setup().calls)
    if (c.number == 0x10 && (low_word(c.in.eax) == 0x1201 || low_word(c.in.eax) == 0x0003 ||
                             low_word(c.in.eax) == 0x1112))
      calls.push_back(static_cast<u16>(low_word(c.in.eax) == 0x1201 ? 0x1200 | low_byte(c.in.ebx)
                                                                    : low_word(c.in.eax)));
  EXPECT_EQ((std::vector<u16>{0x0003, 0x1230, 0x0003, 0x1112, 0x1234}), calls);
}

// --- VESA ---

TEST_F(SetupVideo, VesaListFilters) {
  const struct {
    const char* name;
    u16 version;
    vbe_mode mode;
    bool listed;
  } rows[] = {
      {"VBE 1.2 lists", 0x0102, vbe_mode{}, true},
      {"VBE 1.1 does not", 0x0101, vbe_mode{}, false},
      {"planar", 0x0300, vbe_mode{.memory_model = 3}, false},
      {"two planes", 0x0300, vbe_mode{.planes = 2}, false},
      {"no linear framebuffer", 0x0300, vbe_mode{.attributes = 0x1b}, false},
      {"direct colour", 0x0300, vbe_mode{.bpp = 32, .memory_model = 6}, true},
      {"text", 0x0300, vbe_mode{.attributes = 0x07, .width = 132, .height = 60}, true},
      {"text not supported", 0x0300, vbe_mode{.attributes = 0x06, .width = 132, .height = 60}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    vbe.version = r.version;
    vbe.list = {0x105, 0x2000};  // a number above 0x1FF is skipped
    vbe.modes[0x105] = r.mode;
    setup_data.block.header_copy.video_mode_request = 0xfffd;
    type("\r\r");
    video_mode_choose();
    EXPECT_EQ(r.listed ? 1 : 0, count_of(teletype(), "VESA"));
  }
}

TEST_F(SetupVideo, VesaUnterminatedListEndsWithItsSegment) {
  vbe.terminated = false;
  // Eight two-byte numbers from 0xfff0 reach exactly to the end of the segment. A reader that let
  // its offset wrap to 0 would go on through unrelated memory.
  vbe.list_offset = 0xfff0;
  vesa_graphics_modes(8);  // fills the segment's last 16 bytes
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\r\r");
  video_mode_choose();
  EXPECT_EQ(8, count_of(teletype(), "VESA"));
}

// For 8-bit modes the colour widths come from the DAC: 6 bits, or 8 if capability bit 0 is set and
// the switch succeeds. For deeper modes they are copied from the mode information. The
// protected-mode pointer stays zero unless its call succeeds.
TEST_F(SetupVideo, VesaFramebufferRecord) {
  const struct {
    const char* name;
    vbe_mode mode;
    u32 capabilities;
    bool dac_ok, pm_ok;
    u8 sizes[8];
  } rows[] = {
      {"8 bits, fixed DAC", vbe_mode{}, 0, true, false, {6, 0, 6, 0, 6, 0, 6, 0}},
      {"8 bits, switchable DAC", vbe_mode{}, 1, true, true, {8, 0, 8, 0, 8, 0, 8, 0}},
      {"8 bits, DAC switch fails", vbe_mode{}, 1, false, false, {6, 0, 6, 0, 6, 0, 6, 0}},
      {"32 bits copied",
       vbe_mode{.bpp = 32, .memory_model = 6, .masks = {8, 16, 8, 8, 8, 0, 8, 24}, .line_bytes = 4096},
       1, true, false, {8, 16, 8, 8, 8, 0, 8, 24}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    vbe.list = {0x118};
    vbe.modes[0x118] = r.mode;
    vbe.capabilities = r.capabilities;
    vbe.dac_ok = r.dac_ok;
    vbe.pm_ok = r.pm_ok;
    vbe.total_memory = 0x40;
    setup_data.block.header_copy.video_mode_request = 0x0318;
    video_mode_choose();
    const display_record& d = display();
    EXPECT_EQ(0x4118, vbe.sets.at(0));
    EXPECT_EQ(display_kind_vesa_framebuffer, d.display_kind);
    EXPECT_EQ(r.mode.attributes, d.vbe_mode_attributes);
    EXPECT_EQ(r.mode.line_bytes, d.fb_line_bytes);
    EXPECT_EQ(1024, d.fb_width_pixels);
    EXPECT_EQ(768, d.fb_height_lines);
    EXPECT_EQ(r.mode.bpp, d.fb_bits_per_pixel);
    EXPECT_EQ(3, d.fb_pages);
    EXPECT_EQ(0xfd000000u, u32{d.fb_base_low});
    // Video memory as the controller reports it, in units of 64 KiB: 0x40 is 4 MiB.
    EXPECT_EQ(0x40u, u32{d.fb_size});
    EXPECT_EQ(0u, u32{d.fb_base_high});
    const u8 got[8] = {d.red_bits, d.red_shift, d.green_bits, d.green_shift,
                       d.blue_bits, d.blue_shift, d.reserved_bits, d.reserved_shift};
    EXPECT_EQ(0, std::memcmp(r.sizes, got, 8));
    EXPECT_EQ(r.pm_ok ? 0xc000 : 0, d.vbe_pm_segment);
    EXPECT_EQ(r.pm_ok ? 0x1234 : 0, d.vbe_pm_offset);
    // A graphics mode keeps the text fields of the start and restores nothing.
    EXPECT_EQ(3, d.bios_video_mode);
    EXPECT_EQ(80, d.text_columns);
    EXPECT_EQ(25, d.text_lines);
  }
}

TEST_F(SetupVideo, Edid) {
  const struct {
    const char* name;
    bool present;
    u16 version;
    bool ddc, read_ok;
    bool copied;
  } rows[] = {
      {"VBE 3.0 with DDC", true, 0x0300, true, true, true},
      {"VBE 1.2", true, 0x0102, true, true, false},
      {"no VBE", false, 0x0300, true, true, false},
      {"no DDC", true, 0x0300, false, true, false},
      {"the read fails", true, 0x0300, true, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    vbe.present = r.present;
    vbe.version = r.version;
    vbe.ddc = r.ddc;
    vbe.edid_read_ok = r.read_ok;
    // Neither the EDID nor the filler, so a run that leaves the block untouched fails in every
    // row.
    std::memset(setup_data.block.edid_copy, 0x55, 128);
    video_mode_choose();
    u8 none[128];
    std::memset(none, 0x13, sizeof(none));
    EXPECT_EQ(0, std::memcmp(r.copied ? edid : none, setup_data.block.edid_copy, 128));
  }
}

// --- BIOS scan ---

TEST_F(SetupVideo, BiosScan) {
  // Class 0: nothing tried.
  screen.ega_bl = 0x10;
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\rscan\r\r");
  video_mode_choose();
  // On the oldest adapter class the scan tries no numbers, so setting the text mode 3 is the one
  // kind of mode call allowed.
  for (u8 m : bios_mode_calls()) EXPECT_EQ(3, m);
  EXPECT_EQ(0, count_of(teletype(), "BIOS"));

  // A VGA left with the attribute flip-flop at data: every index write
  // follows a status read and keeps palette access off.
  SetUp();
  screen.supported.insert({0x14, 0x30});
  screen.graphics_modes.insert(0x30);
  vga.attribute_at_data = true;
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\rscan\r\r");
  video_mode_choose();
  EXPECT_FALSE(vga.attribute_index_writes.empty());
  // Index 0x10 with bit 5 set. Without that bit the screen would go blank while the scan reads the
  // register.
  for (u8 w : vga.attribute_index_writes) EXPECT_EQ(0x30, w);
  EXPECT_EQ(1, count_of(teletype(), "BIOS"));
  EXPECT_NE(std::string::npos, teletype().find("114   80x25      BIOS  "));
  EXPECT_EQ(std::string::npos, teletype().find(" 130 "));
  // A mode that did not come up sets the recorded mode 3 again unless it is
  // still on; the scan ends in mode 3.
  const std::vector<u8> calls = bios_mode_calls();
  // Gives the mode set directly after the first attempt at the given one, or -1 if there is none.
  auto after = [&](u8 mode) {
    for (size_t i = 0; i + 1 < calls.size(); ++i)
      if (calls[i] == mode) return int{calls[i + 1]};
    return -1;
  };
  // 0x14 came up just before and is still on when 0x15 fails, so mode 3 is set again. It is then
  // on when 0x16 fails, and the scan goes straight to 0x17. The graphics mode 0x30 leads to the
  // same reset after 0x31.
  EXPECT_EQ(3, after(0x15));
  EXPECT_EQ(0x17, after(0x16));
  EXPECT_EQ(3, after(0x31));
  EXPECT_EQ(3, screen.mode);

  // The heap ends after two entries.
  SetUp();
  screen.supported.insert({0x14, 0x15, 0x16, 0x17});
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\rscan\r\r");
  vbe.present = false;
  // 16 bytes hold two entries of 8 bytes each. Four modes come up, but the scan has to stop
  // storing when the heap is full.
  setup_data.setup_heap_end = fake_setup_image_end() + 16;
  video_mode_choose();
  EXPECT_EQ(2, count_of(teletype(), "BIOS"));
}

// --- screen save and restore ---

TEST_F(SetupVideo, ScreenRestore) {
  const struct {
    const char* name;
    u16 request;
    u16 columns, rows;
    u8 cursor_column, cursor_row;
    u32 heap_bytes;  // above the image end, 0: plenty
    bool restored;
    u8 mode = 3;
  } rows[] = {
      {"80 x 25 into 80 x 50", 0xfffe, 80, 50, 60, 20, 0, true},
      {"80 x 25 into 40 x 25", 0x0201, 40, 25, 39, 20, 0, true},
      {"too little heap", 0xfffe, 80, 50, 0, 0, (80 * 25 + 255) * 2, false},
      {"monochrome: mode 7 kept, its own text memory", 0xffff, 80, 25, 60, 20, 0, true, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    screen.cursor_column = 60;
    screen.cursor_row = 20;
    // A VESA text mode with BIOS number 1, which request 0x0201 selects after the 0x200 offset.
    vbe.list = {0x001};
    vbe.modes[0x001] = vbe_mode{.attributes = 0x07, .width = 40, .height = 25};
    if (r.heap_bytes) setup_data.setup_heap_end = fake_setup_image_end() + r.heap_bytes;
    screen.mode = r.mode;
    const u32 base = r.mode == 7 ? mono_text_memory : text_memory;
    for (u32 i = 0; i < 80 * 25; ++i) {
      // The letters repeat every 26 cells while a row has 80, so each row starts two letters
      // further on. Copying with the wrong row length therefore gives wrong letters.
      const u16 cell = static_cast<u16>(0x1e00 | ('A' + i % 26));
      std::memcpy(fake_far_pointer(base + i * 2), &cell, 2);
    }
    setup_data.block.header_copy.video_mode_request = r.request;
    video_mode_choose();
    EXPECT_EQ(r.columns, display().text_columns);
    EXPECT_EQ(r.rows, display().text_lines);
    EXPECT_EQ(r.cursor_column, display().cursor_column);
    EXPECT_EQ(r.cursor_row, display().cursor_row);
    for (u32 y = 0; y < r.rows; ++y)
      for (u32 x = 0; x < r.columns; ++x) {
        u16 cell;
        std::memcpy(&cell, fake_far_pointer(base + (y * r.columns + x) * 2), 2);
        // The source index uses the old width of 80 even when the new screen is narrower: row 1,
        // column 0 must show cell 80, not cell 40. Rows from 25 on hold 0x0720, a grey space on
        // black.
        const u16 want = !r.restored ? 0 : y < 25 ? static_cast<u16>(0x1e00 | ('A' + (y * 80 + x) % 26)) : 0x0720;
        ASSERT_EQ(want, cell) << "row " << y << " column " << x;
      }
    EXPECT_EQ(r.mode, screen.mode);
  }
}

}  // namespace
