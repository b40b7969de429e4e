// The setup's video step over a model video BIOS (fakes/fake_video_bios.h):
// a VGA register file, a VBE model with its mode list and mode information,
// the BIOS data area and the text screen in low memory, scripted keys and a
// scripted clock.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fakes/fake_processor.h"
#include "fakes/fake_setup.h"
#include "fakes/fake_video_bios.h"
#include "realmode-setup/setup.h"

namespace {

// Fixture for the setup's video step: a test shapes the fake VGA, VBE and BIOS data, puts a
// request in the header copy, scripts keys and calls video_mode_choose(). Results are read from
// the teletype text, the display record, the recorded register writes and BIOS calls, and the
// request word, which the step writes back. gtest runs SetUp() just once per test, so table loops
// call it again for each row, and row settings must come after that call or they are lost.
class SetupVideo : public ::testing::Test, protected fake_video_bios {
 protected:
  void SetUp() override {
    reset_fake_cpu();
    reset_fake_setup();
    install_setup_port_ops();
    // Plenty of heap by default for the screen copy and the mode lists. Tests of a short heap
    // lower this after SetUp().
    setup_data.setup_heap_end = 0xfc00;
    // 0xffff asks for the normal 80 x 25 mode, so a test that sets no request gets no prompt.
    setup_data.block.header_copy.video_mode_request = 0xffff;
    install();
  }
  void TearDown() override { reset_fake_cpu(); }

  std::string teletype() const { return fake_setup().teletype; }
  const display_record& display() const { return setup_data.block.display_record; }
  u16 request() const { return setup_data.block.header_copy.video_mode_request; }
  // The search resumes one character after each match, so overlapping occurrences count too. An
  // empty text gives 0.
  static int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Modes set through INT 10h function 0, in call order. AL carries the mode number, so the low
  // byte of EAX is enough. VBE mode sets go through function 4Fh and do not show up here.
  std::vector<u8> bios_mode_calls() const {
    std::vector<u8> r;
    for (const bios_register_block& b : fake_setup().calls_to(0x10, 0x00)) r.push_back(low_byte(b.eax));
    return r;
  }
};

// Compared byte for byte with the teletype output, including the CR LF.
const char prompt[] = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
// One column's heading. The trailing space matters: the three-column menu prints this text three
// times in a row on one line.
const char menu_header[] = "Mode: Resolution:  Type: ";

// --- requests ---

TEST_F(SetupVideo, RequestToMode) {
  // Typed text is read as hex, except that a single character is a menu key, 0-9 then a-z. Seven
  // VGA entries come first, so g, position 16, is VESA entry 9: 0x140 + 9 = 0x149. Typed 24 is
  // position 0x24 = 36, VESA entry 29, 0x15d. A request such as 0x1950 is rows 0x19 = 25 and
  // columns 0x50 = 80. VESA ids are the VBE number plus 0x200, BIOS ids the mode plus 0x100.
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
    // The other generated modes are 640, 641, 642... wide. This one gives the 400 row its trap:
    // cut to 16 bits, 0x30400 would be 0x0400 and match.
    vbe.modes[0x140].width = 1024;
    screen.supported.insert(0x20);
    // The second number is the last row, not the row count, as in the BIOS data area: 29 means the
    // 30 lines the row expects.
    screen.sizes[0x20] = {80, 29};
    // Known to the BIOS but left out of its list, so request 0x0317 can succeed only by asking for
    // the mode directly. 0x118 is left out of both and must fail.
    vbe.modes[0x117] = vbe_mode{};
    vbe.modes[0x117].bpp = 16;
    setup_data.block.header_copy.video_mode_request = r.request;
    type(r.typed);
    video_mode_choose();
    EXPECT_EQ(r.written_back, request());
    // For a framebuffer mode the line count in the row is a dummy 0, so only the VBE call and the
    // display kind are checked. 0x4000 in BX asks for the linear framebuffer.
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
    // Leftover keys would mean that the step stopped before the prompt or the menu the row was
    // written for.
    EXPECT_TRUE(keys.empty());
  }
}

TEST_F(SetupVideo, Bit15RecomputesTheDisplayEnd) {
  // Bit 7 of CRTC register 0x11 write-protects registers 0 to 7. It has to be cleared before the
  // overflow register 0x07 can change, hence 0x0e afterwards.
  vga.crtc[0x11] = 0x8e;
  // Bit 6 of the overflow register is bit 9 of the display end. 399 is below 512, so this stale
  // bit must be gone at the end, leaving just bit 1: 0x02.
  vga.crtc[0x07] = 0x40;
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  // 8f01 is mode 0f01 with bit 15 set. The bit stays in the request that is written back.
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
  // The number beside a key is the clock read at which it turns up; 0 means it is waiting before
  // the prompt. The first clock read is only the starting point, so 30 changes take 31 reads.
  // After x at read 1 a new wait costs another 31, 32 in all. 547 tick reads are a starting read
  // plus 546 ticks, 30 s at about 18.2 a second. If both clocks fail, the wait ends at once.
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
    // Space and timeout both mean "keep the current mode", written back as 0x0f04.
    EXPECT_EQ(0x0f04, request());
    EXPECT_EQ(r.clock_reads, clock_reads);
    EXPECT_EQ(r.tick_reads, tick_reads);
    EXPECT_EQ(r.bells, count_of(teletype(), "\a"));
    // A wrong key rings the bell and restarts the wait, but the prompt is not printed again.
    EXPECT_EQ(1, count_of(teletype(), prompt));
    EXPECT_EQ(0, count_of(teletype(), menu_header));
  }
}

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
      // Position 7 follows the seven VGA entries, and 300 is VBE mode 0x100 plus 0x200.
      EXPECT_NE(std::string::npos, t.find("\r\n7 300  640x768x8   VESA  \r\n")) << t;
    } else {
      // Three to a line; 20 entries leave the last line with two.
      EXPECT_NE(std::string::npos, t.find("0 F00   80x25      VGA   1 F01   80x50      VGA   "
                                          "2 F02   80x43      VGA   \r\n"))
          << t;
      // j is position 19, the thirteenth VESA mode: 0x10C + 0x200 = 30C, with a width of 640 + 12
      // = 652.
      EXPECT_NE(std::string::npos, t.find("j 30C  652x768x8   VESA  \r\n")) << t;
    }
    EXPECT_NE(std::string::npos, t.find("Enter a video mode or \"scan\" to scan for additional modes: \r\n"));
    EXPECT_EQ(0x0f04, request());
  }
}

// Hidden entries count towards the three-column layout: 19 shown, 20 listed.
TEST_F(SetupVideo, MenuColumnsCountHiddenEntries) {
  vesa_graphics_modes(13);
  // A mode with zero height stays in the list but is not printed, so 12 of the 13 VESA modes
  // appear.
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
  // The room is heap end minus heap pointer, here negative. Taken as an unsigned number it would
  // look huge, and the step would save the screen past the end of its heap.
  setup_data.setup_heap_end = fake_setup_image_end() - 0x100;
  std::memcpy(fake_far_pointer(fake_video_text_memory), &cell, 2);
  setup_data.block.header_copy.video_mode_request = 0xfffe;
  video_mode_choose();
  EXPECT_EQ(50, display().text_lines);
  u16 first;
  std::memcpy(&first, fake_far_pointer(fake_video_text_memory), 2);
  EXPECT_EQ(0, first);  // nothing saved, nothing put back
  EXPECT_EQ(0, saved_screen.cells);
  // Three VESA modes are on offer, so an empty list shows that the lack of room stopped it, not a
  // lack of modes.
  EXPECT_EQ(0, video_adapter_table[1].mode_count);
}

TEST_F(SetupVideo, MenuKeysAfterTheThirtySixthAreBlank) {
  vesa_graphics_modes(31);  // 38 entries
  // Without this entry 37 are shown, one more than there are keys. z goes to the 36th shown: seven
  // VGA modes and 29 VESA modes counted past the hidden one, which is 0x11D or 31D. The next, 31E,
  // gets a blank key.
  vbe.modes[0x102].width = 0;  // hidden: no key, no position
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\r\r");
  video_mode_choose();
  const std::string t = teletype();
  EXPECT_NE(std::string::npos, t.find("z 31D  669x768x8   VESA  ")) << t;
  EXPECT_NE(std::string::npos, t.find("  31E  670x768x8   VESA  ")) << t;
  EXPECT_EQ(std::string::npos, t.find(" 302 ")) << t;
}

// Each row starts a fresh menu and types one answer. The ": " in some echoes is the end of the
// menu's question, so those rows also prove that nothing was echoed before the accepted
// characters. A backspace echoes as back, space, back to wipe the character; on an empty line it
// does nothing.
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

TEST_F(SetupVideo, ScanProbesOnce) {
  screen.supported.insert({0x20, 0x21, 0x22});
  // 24 and 41 onwards are last-row numbers, so this mode is listed as 132x25 and mode 0x21, with
  // 42, as 132x43.
  screen.sizes[0x20] = {132, 24};
  screen.sizes[0x21] = {132, 42};
  // Mode 0x22 comes up, but as graphics, so the scan must leave it out of the text modes.
  screen.graphics_modes.insert(0x22);
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  // The menu is shown three times: on Enter and after each scan command. The second one, in
  // capitals, is accepted but must not probe again, which the single try of mode 0x14 shows. 120
  // then picks BIOS mode 0x20.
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
  // ega_bl 0x10 is the value the EGA query is called with, so getting it back means no EGA
  // answered. That decides the first row although its combination value alone would say VGA. An
  // EGA that does not return 0x1a from the combination query is a plain EGA.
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
    // Keeps VESA entries out, so the counts are those of the adapter class alone.
    vbe.present = false;
    screen.ega_bl = r.ega_bl;
    screen.combination = r.combination;
    // Last row 42 means 43 lines, which tells a value read from the BIOS data apart from the fixed
    // 25.
    set_bda(80, 42, 8);
    setup_data.block.header_copy.video_mode_request = 0xfffd;
    type("\r\r");
    video_mode_choose();
    // Shorter labels are padded to six characters and so are followed by a space. The long CGA
    // label fills its column and has none.
    EXPECT_EQ(r.entries, count_of(teletype(), std::string(r.adapter) + (r.entries == 1 ? "" : " ")));
    EXPECT_EQ(r.display_kind, display().display_kind);
    EXPECT_EQ(r.ega_bl == 0x10 ? 0x0010 : 0x0003, display().ega_info_word);
    // The CGA class has 25 rows whatever the BIOS data say.
    EXPECT_EQ(r.ega_bl == 0x10 ? 25 : 43, display().text_lines);
  }
}

TEST_F(SetupVideo, VgaModeRegisterSequences) {
  using writes = std::vector<std::pair<u8, u8>>;
  // Writes shared by the 480-line modes. Register 0x11 must come first, since its bit 7 protects
  // registers 0 to 7, among them 0x06 and 0x07 that follow.
  const writes timing = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                         {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
  // Appends a mode's own display-end writes to the shared timing, since order is part of the
  // comparison.
  auto with = [&](writes more) {
    writes w = timing;
    w.insert(w.end(), more.begin(), more.end());
    return w;
  };
  // The last pair sets the display end. 30 rows of 16 and 60 of 8 both give 480 lines, end 479 =
  // 0x1DF, low byte 0xdf. 34 rows of 14 give 476, end 475 = 0x1DB, low byte 0xdb. Bit 8 sits in
  // bit 1 of 0x3e. 80 x 43 is made by BIOS calls alone and writes no CRTC register.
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
    // Bits 0, 2 and 3 of the old value 0x67, the I/O address and clock select, are kept; 0xe2 sets
    // the sync polarities among others. The result is 0x05 | 0xe2 = 0xe7.
    EXPECT_EQ(r.crtc.empty() ? std::vector<u8>{} : std::vector<u8>{(0x67 & 0x0d) | 0xe2}, vga.misc_writes);
  }
  // 350 scan lines, mode 3 again, the 8 x 8 font.
  SetUp();
  setup_data.block.header_copy.video_mode_request = 0x0f02;
  video_mode_choose();
  std::vector<u16> calls;
  // Only the calls of interest are kept. AX 0x1201 serves several subfunctions chosen by BL, so it
  // is recorded as 0x1200 | BL: 0x1230 selects the scan lines, 0x1234 switches cursor emulation.
  for (const bios_call& c : fake_setup().calls)
    if (c.number == 0x10 && (low_word(c.in.eax) == 0x1201 || low_word(c.in.eax) == 0x0003 ||
                             low_word(c.in.eax) == 0x1112))
      calls.push_back(static_cast<u16>(low_word(c.in.eax) == 0x1201 ? 0x1200 | low_byte(c.in.ebx)
                                                                    : low_word(c.in.eax)));
  // The scan line choice takes effect only at the next mode set, so mode 3 has to follow 0x1230.
  // The 8 x 8 font comes after it, because a mode set loads the default font again; 350 / 8 gives
  // 43 rows.
  EXPECT_EQ((std::vector<u16>{0x0003, 0x1230, 0x0003, 0x1112, 0x1234}), calls);
}

// --- VESA ---

TEST_F(SetupVideo, VesaListFilters) {
  // Each mode changes a few fields of a default that is listed. In the attributes, bit 0 is
  // "supported", bit 4 "graphics" and bit 7 "linear framebuffer": 0x1b is graphics without the
  // framebuffer, 0x07 a supported text mode, 0x06 the same without bit 0.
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
  // From 0xfff0 there is room for eight 16-bit numbers. With no end mark the walk must stop there
  // and not wrap to offset 0 and read on.
  vbe.list_offset = 0xfff0;
  vesa_graphics_modes(8);  // fills the segment's last 16 bytes
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\r\r");
  video_mode_choose();
  EXPECT_EQ(8, count_of(teletype(), "VESA"));
}

TEST_F(SetupVideo, VesaFramebufferRecord) {
  // The eight sizes are bit count and shift for red, green, blue and reserved. Bit 0 of the
  // capabilities says the DAC can switch to 8 bits: palette modes report 8 only if it is set and
  // the switch works, otherwise 6. Direct colour takes the mode's own masks, whatever the DAC can
  // do.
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
    // Request 0x0318 less 0x200 is mode 0x118, with 0x4000 for the linear framebuffer.
    EXPECT_EQ(0x4118, vbe.sets.at(0));
    EXPECT_EQ(display_kind_vesa_framebuffer, d.display_kind);
    EXPECT_EQ(r.mode.attributes, d.vbe_mode_attributes);
    EXPECT_EQ(r.mode.line_bytes, d.fb_line_bytes);
    EXPECT_EQ(1024, d.fb_width_pixels);
    EXPECT_EQ(768, d.fb_height_lines);
    EXPECT_EQ(r.mode.bpp, d.fb_bits_per_pixel);
    EXPECT_EQ(3, d.fb_pages);
    EXPECT_EQ(0xfd000000u, u32{d.fb_base_low});
    // The memory size is passed on in the BIOS's own 64 KB units: 0x40 stands for 4 MB and is not
    // converted to bytes.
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
    // A third value, neither EDID nor filler, so a step that leaves the buffer untouched fails
    // both kinds of row.
    std::memset(setup_data.block.edid_copy, 0x55, 128);
    video_mode_choose();
    u8 none[128];
    // Without an EDID the whole block holds 0x13, also when the read itself fails.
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
  // The menu accepts the scan command on this class, but no mode other than 3 may ever be set.
  for (u8 m : bios_mode_calls()) EXPECT_EQ(3, m);
  EXPECT_EQ(0, count_of(teletype(), "BIOS"));

  // A VGA left with the attribute flip-flop at data: every index write
  // follows a status read and keeps palette access off.
  SetUp();
  screen.supported.insert({0x14, 0x30});
  screen.graphics_modes.insert(0x30);
  // The attribute controller takes index and data through one port, switched by a flip-flop that a
  // status read resets. Starting at data catches code that writes an index without that read.
  vga.attribute_at_data = true;
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\rscan\r\r");
  video_mode_choose();
  EXPECT_FALSE(vga.attribute_index_writes.empty());
  // 0x30 is index 0x10, the mode control register that tells graphics from text, with bit 5 set so
  // that the screen stays on.
  for (u8 w : vga.attribute_index_writes) EXPECT_EQ(0x30, w);
  EXPECT_EQ(1, count_of(teletype(), "BIOS"));
  EXPECT_NE(std::string::npos, teletype().find("114   80x25      BIOS  "));
  EXPECT_EQ(std::string::npos, teletype().find(" 130 "));
  // A mode that did not come up sets the recorded mode 3 again unless it is
  // still on; the scan ends in mode 3.
  const std::vector<u8> calls = bios_mode_calls();
  // The mode set right after the first try of the given mode, or -1 if there was none.
  auto after = [&](u8 mode) {
    for (size_t i = 0; i + 1 < calls.size(); ++i)
      if (calls[i] == mode) return int{calls[i + 1]};
    return -1;
  };
  // 0x14 came up, so the failed 0x15 finds the screen out of mode 3 and sets it again. 0x16 then
  // fails with mode 3 still on, and 0x17 follows directly. 0x30 came up too, though as graphics,
  // so 0x31 is followed by mode 3.
  EXPECT_EQ(3, after(0x15));
  EXPECT_EQ(0x17, after(0x16));
  EXPECT_EQ(3, after(0x31));
  EXPECT_EQ(3, screen.mode);

  // The heap ends after two entries.
  SetUp();
  screen.supported.insert({0x14, 0x15, 0x16, 0x17});
  setup_data.block.header_copy.video_mode_request = 0xfffd;
  type("\rscan\r\r");
  // VESA entries would take heap as well and upset the count.
  vbe.present = false;
  // 16 bytes hold two list entries of 8 bytes. Four modes come up, and the other two are dropped
  // without harm to the menu.
  setup_data.setup_heap_end = fake_setup_image_end() + 16;
  video_mode_choose();
  EXPECT_EQ(2, count_of(teletype(), "BIOS"));
}

// --- screen save and restore ---

TEST_F(SetupVideo, ScreenRestore) {
  // Going to 40 columns, cursor column 60 is held at the last one, 39. The heap row has 4510 bytes
  // for a copy of 80 * 25 * 2 = 4000, which is still refused: the copy needs a margin beyond its
  // own size. Without a copy the screen and cursor are left as the mode set made them.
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
    vbe.list = {0x001};
    // Attributes 0x07 make this a text mode, which request 0x0201 reaches as 0x001 + 0x200.
    vbe.modes[0x001] = vbe_mode{.attributes = 0x07, .width = 40, .height = 25};
    if (r.heap_bytes) setup_data.setup_heap_end = fake_setup_image_end() + r.heap_bytes;
    screen.mode = r.mode;
    // Mode 7 has its text in a different segment, so both the filling and the check must use its
    // base.
    const u32 base = r.mode == 7 ? fake_video_mono_text_memory : fake_video_text_memory;
    for (u32 i = 0; i < 80 * 25; ++i) {
      // The letters repeat every 26 cells and 80 is not a multiple of 26, so each row starts two
      // letters on from the one above. A row copied to the wrong place therefore shows.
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
        // The source index always uses 80 columns, while the screen address uses the new width.
        // Row 1, column 0 must be cell 80, 80 % 26 = 2, so C, even at 40 columns; the right half
        // is cut off, not wrapped. Rows past the saved 25 are blanks with attribute 7.
        const u16 want = !r.restored ? 0 : y < 25 ? static_cast<u16>(0x1e00 | ('A' + (y * 80 + x) % 26)) : 0x0720;
        ASSERT_EQ(want, cell) << "row " << y << " column " << x;
      }
    EXPECT_EQ(r.mode, screen.mode);
  }
}

}  // namespace
