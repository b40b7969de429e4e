// Graphics output against the fake firmware at both widths: the "efifb:"
// tokens, the adapter and mode choice with its messages, the framebuffer
// and EDID records, and the mode list's key wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/graphics_output.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "fakes/fake_firmware.h"
#include "efi_protocol/edid.h"
#include "efi_protocol/graphics_output.h"
#include "efi_protocol/simple_text_input.h"
#include "fakes/state_guard.h"

namespace {

using ::testing::IsEmpty;

using mode_info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// The last value is the scan line in pixels. It equals the width, so these modes have no padding;
// tests that need padding change PixelsPerScanLine afterwards. The masks stay zero because the
// pixel format already fixes the layout.
mode_info bgrx(u32 w, u32 h) { return {0, w, h, PixelBlueGreenRedReserved8BitPerColor, 0, 0, 0, 0, w}; }
mode_info rgbx(u32 w, u32 h) { return {0, w, h, PixelRedGreenBlueReserved8BitPerColor, 0, 0, 0, 0, w}; }
// The masks come in the order red, green, blue, reserved. Their bits also decide the depth, for
// example 24 for ff0000, ff00 and ff.
mode_info bitmask(u32 w, u32 h, u32 r, u32 g, u32 b, u32 x) {
  return {0, w, h, PixelBitMask, r, g, b, x, w};
}
// The scan line is zero as there is no linear framebuffer to describe, which makes such a mode
// unusable here however large it is.
mode_info blt_only(u32 w, u32 h) { return {0, w, h, PixelBltOnly, 0, 0, 0, 0, 0}; }

// One fake adapter: its modes, the mode record the firmware keeps, and the
// interface, all in firmware memory.
struct fake_adapter {
  // A mode's number is its index in this vector.
  std::vector<mode_info> modes;
  // May be shorter than modes: QueryMode treats a mode without an entry as one that succeeds.
  std::vector<bool> query_fails;
  u32 current = 0;
  u64 frame_buffer = 0x80000000;
  // Address of the protocol structure, which the mode services also use to find the adapter again.
  // Zero makes HandleProtocol refuse the graphics protocol for this handle.
  u64 interface = 0;
  // Raw bytes, because the layout is the X64 or the IA32 one depending on the width of the fake.
  u8* mode_record = nullptr;
  mode_info* current_info = nullptr;
  bool console_out = false;
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  // Addresses of EDID protocols from edid_protocol(); zero means that the handle does not offer
  // that protocol.
  u64 edid_active = 0, edid_discovered = 0;
};

// The fake's services answer from the adapters vector at the time of each call, so a test can add,
// change or erase adapters between runs. A handle is the adapter's index plus one, and is
// therefore renumbered by an erase.
class EfiGraphics : public ::testing::TestWithParam<int> {
 protected:
  stub_state_guard stub_reset;
  EfiGraphics() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    fw.set_service("HandleProtocol", 3, 0b110, [this](fake_firmware& f, const std::vector<u64>& a) {
      const u64 handle = a[0];
      EFI_GUID guid;
      std::memcpy(&guid, reinterpret_cast<const void*>(a[1]), 16);
      // Handles start at 1, which keeps zero free as the null handle. With two adapters, 1 and 2
      // are valid and 3 is refused.
      if (handle == 0 || handle > adapters.size()) return EFI_UNSUPPORTED;
      fake_adapter& ad = adapters[handle - 1];
      // Stays zero when the GUID is unknown or the adapter lacks the protocol, and both cases end
      // in EFI_UNSUPPORTED.
      u64 answer = 0;
      if (same(guid, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) answer = ad.interface;
      // The handler needs only a nonzero value here to report that the protocol is present; there
      // is no structure behind it.
      if (same(guid, EFI_CONSOLE_OUT_DEVICE_GUID) && ad.console_out) answer = 0x1;
      if (same(guid, EFI_EDID_ACTIVE_PROTOCOL_GUID)) answer = ad.edid_active;
      if (same(guid, EFI_EDID_DISCOVERED_PROTOCOL_GUID)) answer = ad.edid_discovered;
      if (!answer) return EFI_UNSUPPORTED;
      // Writes a firmware-sized integer, since the caller's slot is 4 bytes wide on the 32-bit
      // fake and 8 on the other.
      f.write_uintn(a[2], answer);
      return EFI_SUCCESS;
    });
    fw.set_service("LocateHandleBuffer", 5, 0b11010,
                   [this](fake_firmware& f, const std::vector<u64>& a) {
                     if (adapters.empty()) return EFI_NOT_FOUND;
                     // Handles are packed at the firmware's pointer size: the second one lies at
                     // offset 8 on 64-bit and at offset 4 on 32-bit. Copying the first 4 bytes of
                     // a u64 takes its low half, as x86 is little-endian.
                     const u64 entry = f.width / 8;
                     u8* list = static_cast<u8*>(f.allocate_low(entry * adapters.size()));
                     for (u64 i = 0; i < adapters.size(); ++i) {
                       const u64 handle = i + 1;
                       std::memcpy(list + i * entry, &handle, entry);
                     }
                     const u64 address = reinterpret_cast<u64>(list);
                     // Entering the block in the pool makes the caller responsible for freeing it;
                     // TearDown fails if an entry is left.
                     f.pool[address] = entry * adapters.size();
                     f.write_uintn(a[3], adapters.size());
                     f.write_uintn(a[4], address);
                     return EFI_SUCCESS;
                   });
    fw.set_service("GOP.QueryMode", 4, 0b1100, [this](fake_firmware& f, const std::vector<u64>& a) {
      fake_adapter& ad = by_interface(a[0]);
      const u32 mode = u32(a[1]);
      if (mode >= ad.modes.size() || (mode < ad.query_fails.size() && ad.query_fails[mode]))
        return EFI_DEVICE_ERROR;
      // Every successful query hands out a fresh pool copy, so a caller that walks the modes has
      // to free one block per mode.
      auto* info = static_cast<mode_info*>(f.allocate_low(sizeof(mode_info)));
      *info = ad.modes[mode];
      f.pool[reinterpret_cast<u64>(info)] = sizeof(mode_info);
      f.write_uintn(a[2], sizeof(mode_info));
      f.write_uintn(a[3], reinterpret_cast<u64>(info));
      return EFI_SUCCESS;
    });
    fw.set_service("GOP.SetMode", 2, 0, [this](fake_firmware&, const std::vector<u64>& a) {
      fake_adapter& ad = by_interface(a[0]);
      // The scripted failure comes before select(), so a failed call leaves the current mode and
      // its record as they were.
      if (efi_error(ad.set_mode_status)) return ad.set_mode_status;
      if (a[1] >= ad.modes.size()) return EFI_UNSUPPORTED;
      select(ad, u32(a[1]));
      return EFI_SUCCESS;
    });
  }
  ~EfiGraphics() override { remove_fake_firmware(); }
  // Runs before the destructor, while the fake is still installed, and so covers each test of this
  // fixture and of the one derived from it.
  void TearDown() override {
    EXPECT_THAT(fw.problems, IsEmpty());
    EXPECT_THAT(fw.pool, IsEmpty());  // handle buffer and every mode information freed
  }

  static bool same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, 16) == 0; }

  // An unknown address is reported as a test failure. The first adapter is then returned merely to
  // have a valid reference, which requires that the vector is not empty.
  fake_adapter& by_interface(u64 interface) {
    for (auto& ad : adapters)
      if (ad.interface == interface) return ad;
    ADD_FAILURE() << "unknown adapter";
    return adapters[0];
  }

  // The mode record's Mode, Info and base follow the selected mode.
  void select(fake_adapter& ad, u32 mode) {
    ad.current = mode;
    *ad.current_info = ad.modes[mode];
    // Both layouts receive the whole 64-bit framebuffer base, so 32-bit firmware can report one
    // above 4 GiB as well.
    if (fw.width == 64) {
      auto* m = reinterpret_cast<EFI_GRAPHICS_OUTPUT_MODE_X64*>(ad.mode_record);
      m->Mode = mode;
      m->FrameBufferBase = ad.frame_buffer;
    } else {
      auto* m = reinterpret_cast<EFI_GRAPHICS_OUTPUT_MODE_IA32*>(ad.mode_record);
      m->Mode = mode;
      m->FrameBufferBase = ad.frame_buffer;
    }
  }

  // Builds the protocol structure, the mode record and the mode information in firmware memory and
  // links them by address. The returned reference points into the adapters vector, so it is valid
  // only until the next add_adapter(), erase or clear; make changes through it before that. The
  // firmware-side blocks stay where they are when the vector grows.
  fake_adapter& add_adapter(std::vector<mode_info> modes, u32 current, bool console_out = false) {
    adapters.emplace_back();
    fake_adapter& ad = adapters.back();
    ad.modes = std::move(modes);
    ad.console_out = console_out;
    // The addresses must fit in 32 bits, because the IA32 branch below narrows them with u32().
    ad.current_info = static_cast<mode_info*>(fw.allocate_low(sizeof(mode_info)));
    ad.mode_record = static_cast<u8*>(fw.allocate_low(0x40));
    u8* gop = static_cast<u8*>(fw.allocate_low(0x20));
    ad.interface = reinterpret_cast<u64>(gop);
    const u64 info = reinterpret_cast<u64>(ad.current_info);
    const u64 record = reinterpret_cast<u64>(ad.mode_record);
    // A count, not the last number: five modes are numbered 0 to 4.
    const u32 max_mode = u32(ad.modes.size());
    if (fw.width == 64) {
      auto* p = reinterpret_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_X64*>(gop);
      p->QueryMode = fw.member_address("GOP.QueryMode");
      p->SetMode = fw.member_address("GOP.SetMode");
      p->Mode = record;
      auto* m = reinterpret_cast<EFI_GRAPHICS_OUTPUT_MODE_X64*>(ad.mode_record);
      m->MaxMode = max_mode;
      m->Info = info;
      m->SizeOfInfo = sizeof(mode_info);
    } else {
      auto* p = reinterpret_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_IA32*>(gop);
      p->QueryMode = u32(fw.member_address("GOP.QueryMode"));
      p->SetMode = u32(fw.member_address("GOP.SetMode"));
      p->Mode = u32(record);
      auto* m = reinterpret_cast<EFI_GRAPHICS_OUTPUT_MODE_IA32*>(ad.mode_record);
      m->MaxMode = max_mode;
      m->Info = u32(info);
      m->SizeOfInfo = sizeof(mode_info);
    }
    // Has to come after the allocations, as it writes through current_info and mode_record. It
    // fills in the Mode number, the current information and the framebuffer base, which the
    // branches above leave out.
    select(ad, current);
    return ad;
  }

  // An EDID protocol of size bytes whose byte i is first + i.
  u64 edid_protocol(u32 size, u8 first) {
    u8* bytes = static_cast<u8*>(fw.allocate_low(size + 1));
    // The value wraps at 256: with first 0x40, byte 192 is 0 again. The wrap does not matter to
    // EdidCopy, which checks the first 128 bytes with the same cast.
    for (u32 i = 0; i < size; ++i) bytes[i] = u8(first + i);
    u8* p = static_cast<u8*>(fw.allocate_low(16));
    const u64 at = reinterpret_cast<u64>(bytes);
    if (fw.width == 64) {
      auto* e = reinterpret_cast<EFI_EDID_PROTOCOL_X64*>(p);
      e->SizeOfEdid = size;
      e->Edid = at;
    } else {
      auto* e = reinterpret_cast<EFI_EDID_PROTOCOL_IA32*>(p);
      e->SizeOfEdid = size;
      e->Edid = u32(at);
    }
    return reinterpret_cast<u64>(p);
  }

  // Only parses: the outcome waits in stub_data.graphics_request until run() acts on it. Tests
  // that loop over requests therefore reset that record for each case.
  void request(const char* text) { parse_video_options(text); }

  EFI_STATUS run() { return configure_graphics_output(&display, edid); }

  // Argument 1 of SetMode is the mode number, so the list shows which modes were asked for and in
  // what order, including calls that failed.
  std::vector<u64> set_mode_calls() const {
    std::vector<u64> modes;
    for (const auto& c : fw.calls_to("GOP.SetMode")) modes.push_back(c.arguments[1]);
    return modes;
  }

  fake_firmware fw;
  std::vector<fake_adapter> adapters;
  display_record display{};
  u8 edid[128] = {};
};

// The display record is all zero.
bool zero_record(const display_record& d) {
  // Comparing raw bytes covers every field of the record without naming them.
  const u8* p = reinterpret_cast<const u8*>(&d);
  for (std::size_t i = 0; i < sizeof d; ++i)
    if (p[i]) return false;
  return true;
}

struct parse_case {
  const char* text;
  graphics_request_record expected;
};

// Tokens apply from left to right, and each one writes only its own fields. So "mode=3,list" ends
// as a list request that still holds 3, and "800x600,auto,mode=7" keeps the height of 600. A
// malformed token such as "1024x" changes nothing that was set before it. Numbers follow the C
// prefixes: 010 is 8. In the pixel format -1 means no preference, 0 is rgb and 1 is bgr.
TEST(VideoOptions, TokensTable) {
  stub_state_guard stub_reset;
  const parse_case cases[] = {
      {"mode=3", {graphics_request_mode, 3, 0, 0, 0}},
      {"mode=0x3", {graphics_request_mode, 3, 0, 0, 0}},
      {"mode=010", {graphics_request_mode, 8, 0, 0, 0}},
      {"mode=", {graphics_request_mode, 0, 0, 0, 0}},
      {"mode=,list,mode=", {graphics_request_mode, 0, 0, 0, 0}},
      {"1024x768", {graphics_request_resolution, 1024, 768, -1, 0}},
      {"1024x768-rgb", {graphics_request_resolution, 1024, 768, 0, 0}},
      {"1024x768-bgr", {graphics_request_resolution, 1024, 768, 1, 0}},
      {"1024x768-24", {graphics_request_resolution, 1024, 768, -1, 24}},
      {"1024x768-288", {graphics_request_resolution, 1024, 768, -1, 32}},  // low 8 bits
      {"auto", {graphics_request_auto, 0, 0, 0, 0}},
      {"list", {graphics_request_list, 0, 0, 0, 0}},
      {"mode=3,list", {graphics_request_list, 3, 0, 0, 0}},
      {"list,foo", {graphics_request_list, 0, 0, 0, 0}},
      {"list,mode=3x", {graphics_request_list, 0, 0, 0, 0}},
      {"auto,1024x", {graphics_request_auto, 0, 0, 0, 0}},
      {"auto,800x600-xyz", {graphics_request_auto, 0, 0, 0, 0}},
      {"list,autox", {graphics_request_list, 0, 0, 0, 0}},
      {"list,800x600-rgbx", {graphics_request_list, 0, 0, 0, 0}},
      {"foo", {graphics_request_none, 0, 0, 0, 0}},
      {"", {graphics_request_none, 0, 0, 0, 0}},
      {"800x600,auto,mode=7", {graphics_request_mode, 7, 600, -1, 0}},
  };
  for (const auto& c : cases) {
    // Without the reset, fields that a case's tokens do not write would still hold the values of
    // the previous case.
    stub_data.graphics_request = {};
    parse_video_options(c.text);
    const auto& r = stub_data.graphics_request;
    EXPECT_EQ(r.request_kind, c.expected.request_kind) << c.text;
    EXPECT_EQ(r.mode_or_width, c.expected.mode_or_width) << c.text;
    EXPECT_EQ(r.height, c.expected.height) << c.text;
    EXPECT_EQ(r.pixel_format, c.expected.pixel_format) << c.text;
    EXPECT_EQ(r.depth, c.expected.depth) << c.text;
  }
}

TEST(VideoOptions, MasksAndDepth) {
  // Deliberately uninitialised: the zero mask must store both results itself.
  u8 shift, size;
  mask_to_shift_and_size(0, &shift, &size);
  EXPECT_EQ(shift, 0);
  EXPECT_EQ(size, 0);
  // The lowest set bit is 8 and the highest 23, so the size is the span 23 - 8 + 1 = 16, although
  // only eight bits are set.
  mask_to_shift_and_size(0x00f00f00, &shift, &size);  // holes count
  EXPECT_EQ(shift, 8);
  EXPECT_EQ(size, 16);
  mask_to_shift_and_size(0x80000000, &shift, &size);
  EXPECT_EQ(shift, 31);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(pixel_depth_from_masks(PixelBitMask, 0xff0000, 0xff00, 0xff, 0), 24);
  // The masks cover 5 + 6 + 5 bits, hence 16.
  EXPECT_EQ(pixel_depth_from_masks(PixelBitMask, 0xf800, 0x07e0, 0x001f, 0), 16);
  EXPECT_EQ(pixel_depth_from_masks(PixelBitMask, 0, 0, 0, 0), 0);
  // Masks count only for PixelBitMask; another format gives 32 even with zero masks.
  EXPECT_EQ(pixel_depth_from_masks(PixelBltOnly, 0, 0, 0, 0), 32);
}

// Without a request the adapter's own mode record is enough, so neither QueryMode nor SetMode may
// be called.
TEST_P(EfiGraphics, CurrentModeDescribedWithoutRequest) {
  add_adapter({bgrx(1280, 800), bgrx(640, 480)}, 0, true);
  display.cursor_column = 7;  // fields not ours stay
  EXPECT_EQ(run(), EFI_SUCCESS);
  EXPECT_THAT(fw.calls_to("GOP.SetMode"), IsEmpty());
  EXPECT_THAT(fw.calls_to("GOP.QueryMode"), IsEmpty());
  EXPECT_EQ(u32(display.cursor_column), 7u);
  EXPECT_EQ(u32(display.display_kind), 0x70);
  EXPECT_EQ(u32(display.fb_width_pixels), 1280u);
  EXPECT_EQ(u32(display.fb_height_lines), 800u);
  EXPECT_EQ(u32(display.fb_bits_per_pixel), 32u);
  // 1280 pixels of 4 bytes make 5120 bytes per line, and 800 such lines give the size checked
  // next.
  EXPECT_EQ(u32(display.fb_line_bytes), 5120u);
  EXPECT_EQ(u32(display.fb_size), 5120u * 800);
  EXPECT_EQ(u32(display.fb_base_low), 0x80000000u);
  EXPECT_EQ(u32(display.fb_base_high), 0u);
  EXPECT_EQ(u32(display.fb_capabilities), fb_capability_skip_quirks);
  EXPECT_EQ(u32(display.fb_pages), 1u);
  EXPECT_EQ(u32(display.red_shift), 16u);
  EXPECT_EQ(u32(display.green_shift), 8u);
  EXPECT_EQ(u32(display.blue_shift), 0u);
  EXPECT_EQ(u32(display.reserved_shift), 24u);
  // The four widths of 8 bits add up to the depth of 32 checked above.
  EXPECT_EQ(display.red_bits + display.green_bits + display.blue_bits + display.reserved_bits, 32);
  for (u8 b : edid) EXPECT_EQ(b, 0);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiGraphics, RecordForRgbxBitMaskAndHighFramebuffer) {
  fake_adapter& ad = add_adapter({rgbx(800, 600)}, 0);
  EXPECT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(u32(display.red_shift), 0u);
  EXPECT_EQ(u32(display.green_shift), 8u);
  EXPECT_EQ(u32(display.blue_shift), 16u);
  EXPECT_EQ(u32(display.reserved_shift), 24u);
  EXPECT_EQ(u32(display.red_bits), 8u);

  adapters.clear();
  display = {};
  fake_adapter& mask = add_adapter({bitmask(800, 600, 0xf800, 0x07e0, 0x001f, 0)}, 0);
  // add_adapter() has already copied the default base into the mode record, so select() must run
  // again to publish the new one.
  mask.frame_buffer = 0x4'c000'0000;
  select(mask, 0);
  (void)ad;
  EXPECT_EQ(run(), EFI_SUCCESS);
  // Mask f800 covers bits 11 to 15, which gives shift 11 and size 5.
  EXPECT_EQ(u32(display.red_shift), 11u);
  EXPECT_EQ(u32(display.red_bits), 5u);
  EXPECT_EQ(u32(display.green_shift), 5u);
  EXPECT_EQ(u32(display.green_bits), 6u);
  EXPECT_EQ(u32(display.blue_shift), 0u);
  EXPECT_EQ(u32(display.blue_bits), 5u);
  // An absent reserved mask is recorded as shift 0 and size 0.
  EXPECT_EQ(u32(display.reserved_shift), 0u);
  EXPECT_EQ(u32(display.reserved_bits), 0u);
  EXPECT_EQ(u32(display.fb_bits_per_pixel), 16u);
  // 800 pixels of 16 bits take 1600 bytes.
  EXPECT_EQ(u32(display.fb_line_bytes), 1600u);
  EXPECT_EQ(u32(display.fb_size), 1600u * 600);
  // The base 4c0000000 is split into its low 32 bits, c0000000, and the high part 4. A nonzero
  // high part also calls for the 64-bit capability flag, which the 1280x800 test does not have.
  EXPECT_EQ(u32(display.fb_base_low), 0xc0000000u);
  EXPECT_EQ(u32(display.fb_base_high), 4u);
  EXPECT_EQ(u32(display.fb_capabilities), fb_capability_skip_quirks | fb_capability_64bit_base);
}

TEST_P(EfiGraphics, AdapterChoice) {
  // A BLT-only current mode is skipped even with the console-out GUID; the
  // console-out adapter beats an earlier plain one.
  add_adapter({blt_only(1024, 768)}, 0, true);
  add_adapter({bgrx(640, 480)}, 0);
  add_adapter({bgrx(800, 600)}, 0, true);
  EXPECT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(u32(display.fb_width_pixels), 800u);

  // Index 2 is the usable console-out adapter. What remains is the BLT-only one, which has the
  // GUID but no usable mode, and the plain 640x480 one.
  adapters.erase(adapters.begin() + 2);
  display = {};
  EXPECT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(u32(display.fb_width_pixels), 640u);  // no console-out: the first usable
}

TEST_P(EfiGraphics, NoUsableAdapter) {
  // A bogus PixelFormat above 2^31 is unusable too (compared unsigned).
  add_adapter({blt_only(1024, 768)}, 0, true);
  add_adapter({{0, 800, 600, 0x80000000u, 0, 0, 0, 0, 800}}, 0);
  std::memset(edid, 0, sizeof edid);
  // Handles were found but none was usable, which gives the same status as finding no handle, and
  // the record stays untouched.
  EXPECT_EQ(run(), EFI_NOT_FOUND);
  EXPECT_TRUE(zero_record(display));
  for (u8 b : edid) EXPECT_EQ(b, 0);

  adapters.clear();
  EXPECT_EQ(run(), EFI_NOT_FOUND);  // LocateHandleBuffer's own status
}

TEST_P(EfiGraphics, FailingProtocolLookups) {
  // A handle whose graphics protocol cannot be had is skipped, even with
  // the console-out GUID: the next usable adapter is taken.
  fake_adapter& gone = add_adapter({bgrx(1920, 1080)}, 0, true);
  gone.interface = 0;  // HandleProtocol fails for it
  add_adapter({bgrx(800, 600)}, 0);
  // The 1920x1080 adapter would win on its console-out GUID if the failed lookup were ignored.
  EXPECT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(u32(display.fb_width_pixels), 800u);

  // Only failing handles: no adapter.
  adapters.erase(adapters.begin() + 1);
  display = {};
  EXPECT_EQ(run(), EFI_NOT_FOUND);
  EXPECT_TRUE(zero_record(display));

  // LocateHandleBuffer's own failure is the status; nothing else is asked.
  add_adapter({bgrx(800, 600)}, 0);
  // Drops the calls of the two runs above so that the count below is for this run alone.
  fw.calls.clear();
  // A usable adapter is present now, so the error can come only from the scripted status.
  fw.scripted_status["LocateHandleBuffer"] = {EFI_OUT_OF_RESOURCES};
  EXPECT_EQ(run(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(zero_record(display));
  ASSERT_EQ(fw.calls.size(), 1u);
  EXPECT_EQ(fw.calls[0].service, "LocateHandleBuffer");
}

// One request with its expected effects: the modes passed to SetMode, the recorded width and the
// exact console text. An empty set_modes means that the current mode stays.
struct mode_request_case {
  const char* option;
  std::vector<u64> set_modes;
  u32 width;  // of the record afterwards
  std::string console;
};

// A request that cannot be met is not an error: run() succeeds and describes the current 1280x800
// mode. Bad mode numbers print a message, while an unmatched resolution stays silent. Modes are
// numbered 0 to 4, so 5 tests the first invalid number. With "auto" the current mode wins, as its
// 1,024,000 pixels exceed the 786,432 of mode 4.
TEST_P(EfiGraphics, ModeRequests) {
  const std::string invalid = "EFI stub: ERROR: Requested mode is invalid\r\n";
  const std::string no_info = "EFI stub: ERROR: Couldn't get mode information\r\n";
  const std::string bad_format = "EFI stub: ERROR: Invalid PixelFormat\r\n";
  const mode_request_case cases[] = {
      {"mode=1", {1}, 640, ""},
      {"mode=0", {}, 1280, ""},
      {"mode=5", {}, 1280, invalid},
      {"mode=6", {}, 1280, invalid},
      {"mode=2", {}, 1280, bad_format},
      {"mode=3", {}, 1280, no_info},
      {"1024x768", {4}, 1024, ""},
      {"1024x768-bgr", {}, 1280, ""},
      {"1024x768-24", {4}, 1024, ""},
      {"1024x768-32", {}, 1280, ""},
      {"1280x800", {}, 1280, ""},
      {"1600x1200", {}, 1280, ""},
      {"auto", {}, 1280, ""},  // the BLT-only and unqueried larger modes skipped
  };
  for (const auto& c : cases) {
    adapters.clear();
    fw.calls.clear();
    fw.output_strings.clear();
    display = {};
    stub_data.graphics_request = {};
    // 0 current, 1 smaller, 2 BLT-only and largest, 3 failing its query,
    // 4 a 24-bit bit-mask mode, the largest usable.
    fake_adapter& ad = add_adapter({bgrx(1280, 800), bgrx(640, 480), blt_only(4096, 4096),
                                    bgrx(2048, 2048), bitmask(1024, 768, 0xff0000, 0xff00, 0xff, 0)},
                                   0);
    ad.modes[3].HorizontalResolution = 2048;
    // Mode 3 looks like a good large BGRX mode, so only its failing query keeps it from being
    // chosen.
    ad.query_fails = {false, false, false, true, false};
    request(c.option);
    EXPECT_EQ(run(), EFI_SUCCESS) << c.option;
    EXPECT_EQ(set_mode_calls(), c.set_modes) << c.option;
    EXPECT_EQ(u32(display.fb_width_pixels), c.width) << c.option;
    EXPECT_EQ(fw.console_text(), c.console) << c.option;
    // Checked per case, so a block left behind on an error path is tied to the request that caused
    // it.
    EXPECT_THAT(fw.pool, IsEmpty()) << c.option;
  }
}

// A resolution request: a current mode that matches stays although a
// lower-numbered one matches too; a mode is matched by its width, not by
// its scan line (a padded 1024x768 after a decoy 1000-pixel mode whose
// scan line is 1024).
TEST_P(EfiGraphics, ResolutionRequestsKeepCurrentAndMatchWidths) {
  mode_info decoy = bgrx(1000, 768);
  // Code that matched on the scan line would take this mode for a 1024-pixel one.
  decoy.PixelsPerScanLine = 1024;
  mode_info padded = bgrx(1024, 768);
  // The padding shows in the line length: 1280 * 4 = 5120 bytes, against 4096 for an unpadded mode
  // of the same width.
  padded.PixelsPerScanLine = 1280;
  const struct {
    const char* name;
    std::vector<mode_info> modes;
    u32 current;
    std::vector<u64> set_modes;
    u32 line_bytes;
  } cases[] = {
      {"matching current mode kept", {bgrx(1024, 768), bgrx(800, 600), bgrx(1024, 768)}, 2, {}, 4096},
      {"padded mode beside a decoy", {decoy, padded, bgrx(800, 600)}, 2, {1}, 5120},
      {"decoy current, padded chosen", {decoy, padded}, 0, {1}, 5120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapters.clear();
    fw.calls.clear();
    display = {};
    stub_data.graphics_request = {};
    add_adapter(c.modes, c.current);
    request("1024x768");
    EXPECT_EQ(run(), EFI_SUCCESS);
    // In the first case modes 0 and 2 both fit, and the empty list proves that the current mode 2
    // was not exchanged for mode 0.
    EXPECT_EQ(set_mode_calls(), c.set_modes);
    EXPECT_EQ(u32(display.fb_width_pixels), 1024u);
    EXPECT_EQ(u32(display.fb_line_bytes), c.line_bytes);
  }
}

TEST_P(EfiGraphics, FailedSetModeKeepsAdapterMode) {
  fake_adapter& ad = add_adapter({bgrx(1280, 800), bgrx(640, 480)}, 0);
  // Makes the fake refuse before it changes anything, so the adapter really remains in mode 0.
  ad.set_mode_status = EFI_DEVICE_ERROR;
  request("mode=1");
  // The failure is reported on the console but not in the status, and the display record must
  // describe the mode still in force, not the requested one.
  EXPECT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(u32(display.fb_width_pixels), 1280u);
}

// Modes are ranked by area and then by depth. 1080x1920 and 1920x1080 both have 2,073,600 pixels,
// so they tie in spite of their different shapes.
TEST_P(EfiGraphics, AutoTiesAndNothingRecorded) {
  struct tie_case {
    std::vector<mode_info> modes;
    u32 current;
    std::vector<u64> set_modes;
  };
  const tie_case cases[] = {
      // BGRX beats a 24-bit bit-mask mode of the same area, in either order.
      {{bgrx(640, 480), bitmask(1920, 1080, 0xff0000, 0xff00, 0xff, 0), bgrx(1920, 1080)}, 0, {2}},
      {{bgrx(640, 480), bgrx(1920, 1080), bitmask(1920, 1080, 0xff0000, 0xff00, 0xff, 0)}, 0, {1}},
      // Equal modes keep the lower number.
      {{bgrx(640, 480), bgrx(1080, 1920), bgrx(1920, 1080)}, 0, {1}},
      // Every mode usable by query but none recorded: the current mode stays.
      {{bgrx(640, 480), blt_only(1920, 1080)}, 0, {}},
  };
  for (const auto& c : cases) {
    adapters.clear();
    fw.calls.clear();
    stub_data.graphics_request = {};
    add_adapter(c.modes, c.current);
    request("auto");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(set_mode_calls(), c.set_modes);
  }
  // Every QueryMode fails: nothing is recorded, so mode 0 (BLT-only here)
  // is not set; the current mode 1 stays.
  adapters.clear();
  fw.calls.clear();
  stub_data.graphics_request = {};
  display = {};
  fake_adapter& ad = add_adapter({blt_only(4096, 4096), bgrx(800, 600)}, 1);
  ad.query_fails = {true, true};
  request("auto");
  EXPECT_EQ(run(), EFI_SUCCESS);
  EXPECT_THAT(fw.calls_to("GOP.SetMode"), IsEmpty());
  EXPECT_EQ(u32(display.fb_width_pixels), 800u);
}

// An active EDID takes precedence even when it is too short: 127 active bytes beside 200
// discovered ones give zeros, with no fallback. The discovered one is used only when there is no
// active protocol. At least 128 bytes are needed, and just the first 128 are copied.
TEST_P(EfiGraphics, EdidCopy) {
  struct edid_case {
    u32 active, discovered;  // sizes; 0 = no protocol
    u8 first;                // expected first byte; 0 = zeros
  };
  const edid_case cases[] = {
      {128, 0, 0x10}, {127, 0, 0}, {0, 200, 0x40}, {127, 200, 0}, {256, 200, 0x10}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    adapters.clear();
    // A nonzero filling shows that the buffer is cleared when no EDID is copied, not merely left
    // alone.
    std::memset(edid, 0xee, sizeof edid);
    fake_adapter& ad = add_adapter({bgrx(800, 600)}, 0);
    if (c.active) ad.edid_active = edid_protocol(c.active, 0x10);
    if (c.discovered) ad.edid_discovered = edid_protocol(c.discovered, 0x40);
    EXPECT_EQ(run(), EFI_SUCCESS);
    for (u32 i = 0; i < 128; ++i) EXPECT_EQ(edid[i], c.first ? u8(c.first + i) : 0) << i;
  }
  // Null display and edid are skipped.
  adapters.clear();
  add_adapter({bgrx(800, 600)}, 0);
  EXPECT_EQ(configure_graphics_output(nullptr, nullptr), EFI_SUCCESS);
}

// The mode list and its key wait, against a fake clock: the timer fires
// after its 100-ns count, a key after key_at_us (never when negative).
class EfiGraphicsList : public EfiGraphics {
 protected:
  // The base constructor has already installed the graphics services; this one adds events, the
  // timer, the stall and the console input. No real time passes: WaitForEvent and Stall only
  // advance clock_us.
  EfiGraphicsList() {
    fw.set_service("CreateEvent", 5, 0b10000, [](fake_firmware& f, const std::vector<u64>& a) {
      f.write_uintn(a[4], timer_event);
      return EFI_SUCCESS;
    });
    // The 64-bit trigger time takes one argument on 64-bit firmware but two 32-bit ones on the
    // other, low half first, which is why the argument count differs and the halves are joined.
    fw.set_service("SetTimer", fw.width == 64 ? 3 : 4, 0,
                   [this](fake_firmware& f, const std::vector<u64>& a) {
                     timer_100ns = f.width == 64 ? a[2] : (a[2] | a[3] << 32);
                     return EFI_SUCCESS;
                   });
    fw.set_service("WaitForEvent", 3, 0b110, [this](fake_firmware& f, const std::vector<u64>& a) {
      const u64 entry = f.width / 8;
      // Zeroed first, because on 32-bit firmware only the low 4 bytes of each element are copied.
      u64 events[2] = {};
      for (int i = 0; i < 2; ++i)
        std::memcpy(&events[i], reinterpret_cast<const u8*>(a[1]) + i * entry, entry);
      EXPECT_EQ(a[0], 2u);
      EXPECT_EQ(events[0], key_event);
      EXPECT_EQ(events[1], timer_event);
      // One microsecond is ten units of 100 ns. A key at 2,000,000 us makes 20,000,000 units,
      // below the 100,000,000 of the timer, so the key wins; at equal times the timer does.
      const bool key = key_at_us >= 0 && u64(key_at_us) * 10 < timer_100ns;
      clock_us += key ? u64(key_at_us) : timer_100ns / 10;
      // The result is the index into the event array: 0 for the key, 1 for the timer. The caller's
      // order is checked above, since a swap would reverse the meaning.
      f.write_uintn(a[2], key ? 0 : 1);
      return EFI_SUCCESS;
    });
    fw.set_service("CloseEvent", 1, 0, [](fake_firmware&, const std::vector<u64>& a) {
      // Only the timer event was made by the stub; the key event belongs to the console input and
      // must not be closed.
      EXPECT_EQ(a[0], timer_event);
      return EFI_SUCCESS;
    });
    fw.set_service("Stall", 1, 0, [this](fake_firmware&, const std::vector<u64>& a) {
      // Stall counts in microseconds, the unit of clock_us, so no conversion is needed.
      clock_us += a[0];
      return EFI_SUCCESS;
    });
    fw.set_service("ConIn.ReadKeyStroke", 2, 0b10, [](fake_firmware&, const std::vector<u64>& a) {
      auto* key = reinterpret_cast<EFI_INPUT_KEY*>(a[1]);
      key->ScanCode = 0;
      key->UnicodeChar = u' ';
      return EFI_SUCCESS;
    });
    u8* con_in = static_cast<u8*>(fw.allocate_low(0x18));
    if (fw.width == 64) {
      auto* p = reinterpret_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL_X64*>(con_in);
      p->ReadKeyStroke = fw.member_address("ConIn.ReadKeyStroke");
      p->WaitForKey = key_event;
    } else {
      auto* p = reinterpret_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL_IA32*>(con_in);
      p->ReadKeyStroke = u32(fw.member_address("ConIn.ReadKeyStroke"));
      p->WaitForKey = key_event;
    }
    con_in_address = reinterpret_cast<u64>(con_in);
    // The address is also kept in a member, so that a test can take the console input away with 0
    // and restore it later.
    fw.set_con_in(con_in_address);
  }
  // Arbitrary but distinct values, which let the services tell the two events apart. Being static
  // constexpr, they can be used in lambdas without a capture.
  static constexpr u32 key_event = 0x4b1;
  static constexpr u32 timer_event = 0x71e;
  u64 timer_100ns = 0;
  long key_at_us = -1;
  u64 clock_us = 0;
  u64 con_in_address = 0;
};

// The heading covers all six modes, yet mode 4 has no line because its query fails. Modes 3 and 5
// are listed as unusable, one for being BLT-only, the other for its unknown format. Each way of
// failing to wait for a key must end in the same message and a ten-second stall, so boot still
// goes on.
TEST_P(EfiGraphicsList, ListTextAndKeyWait) {
  const std::string list =
      "Available graphics modes are 0-5\r\n"
      "  * = current mode\r\n  - = unusable mode\r\n"
      "Mode   0   : Resolution 640x480-rgb\r\n"
      "Mode   1 * : Resolution 1024x768-bgr\r\n"
      "Mode   2   : Resolution 800x600-24\r\n"
      "Mode   3  -: Resolution 1920x1080-blt\r\n"
      "Mode   5  -: Resolution 320x200-xxx\r\n"
      "\r\nPress any key to continue (or wait 10 seconds)\r\n";
  const std::string no_key = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
  struct wait_case {
    long key_at_us;
    bool con_in;
    EFI_STATUS create_event;
    u64 waited_us;
    std::string after;
    const char* failing;  // SetTimer or WaitForEvent failing, or null
  };
  const wait_case cases[] = {
      {2'000'000, true, EFI_SUCCESS, 2'000'000, "", nullptr},         // a key
      {-1, true, EFI_SUCCESS, 10'000'000, "", nullptr},               // the timeout
      {-1, false, EFI_SUCCESS, 10'000'000, no_key, nullptr},          // no ConIn: the stall
      {-1, true, EFI_OUT_OF_RESOURCES, 10'000'000, no_key, nullptr},  // failing CreateEvent
      {-1, true, EFI_SUCCESS, 10'000'000, no_key, "SetTimer"},
      {-1, true, EFI_SUCCESS, 10'000'000, no_key, "WaitForEvent"},
  };
  for (const auto& c : cases) {
    adapters.clear();
    fw.calls.clear();
    fw.output_strings.clear();
    stub_data.graphics_request = {};
    clock_us = 0;
    key_at_us = c.key_at_us;
    fw.set_con_in(c.con_in ? con_in_address : 0);
    // A status scripted for the previous case could still be pending, so it is dropped before new
    // ones are set.
    fw.scripted_status.clear();
    if (efi_error(c.create_event)) fw.scripted_status["CreateEvent"] = {c.create_event};
    if (c.failing) fw.scripted_status[c.failing] = {EFI_DEVICE_ERROR};
    mode_info odd = bgrx(320, 200);
    // A value outside the known pixel formats, which the list shows as "xxx".
    odd.PixelFormat = 7;
    fake_adapter& ad = add_adapter({rgbx(640, 480), bgrx(1024, 768),
                                    bitmask(800, 600, 0xff0000, 0xff00, 0xff, 0),
                                    blt_only(1920, 1080), bgrx(1, 1), odd},
                                   1);
    ad.query_fails = {false, false, false, false, true, false};
    // The list token overrides the kind but keeps the 3. Mode 3 must not be set, and the current
    // mode 1 is what the record describes.
    request("mode=3,list");
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), list + c.after) << c.key_at_us;
    EXPECT_EQ(clock_us, c.waited_us) << c.key_at_us;
    // The stall replaces the wait, so it occurs exactly when the error was printed; after a key or
    // a timeout there is none.
    EXPECT_EQ(fw.calls_to("Stall").size(), c.after.empty() ? 0u : 1u);
    EXPECT_THAT(fw.calls_to("GOP.SetMode"), IsEmpty());
    EXPECT_EQ(u32(display.fb_width_pixels), 1024u);
    // The timer event is closed whenever it was made.
    EXPECT_EQ(fw.calls_to("CloseEvent").size(), c.con_in && !efi_error(c.create_event) ? 1u : 0u);
    if (c.con_in && !efi_error(c.create_event) && !c.failing) {
      // Ten seconds in units of 100 ns.
      EXPECT_EQ(timer_100ns, 100'000'000u);
      // The pressed key is read so that it does not stay queued; after a timeout there is nothing
      // to read.
      EXPECT_EQ(fw.calls_to("ConIn.ReadKeyStroke").size(), c.key_at_us >= 0 ? 1u : 0u);
    }
  }
}

TEST_P(EfiGraphicsList, QuietStillShowsTheList) {
  // "quiet" lowers the console level to 4: the list carries no level and
  // the key-wait error is level 3, so both still show; nothing else does.
  ASSERT_EQ(parse_stub_options("quiet video=efifb:list"), EFI_SUCCESS);
  EXPECT_EQ(stub_log_level, 4);
  EXPECT_EQ(stub_data.graphics_request.request_kind, u32(graphics_request_list));
  // Without console input the key wait fails at once, which brings out the level-3 error.
  fw.set_con_in(0);
  add_adapter({bgrx(1024, 768), blt_only(640, 480)}, 0);
  fw.calls.clear();
  EXPECT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(),
            "Available graphics modes are 0-1\r\n"
            "  * = current mode\r\n  - = unusable mode\r\n"
            "Mode   0 * : Resolution 1024x768-bgr\r\n"
            "Mode   1  -: Resolution 640x480-blt\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n"
            "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
  EXPECT_EQ(clock_us, 10'000'000u);
  EXPECT_EQ(u32(display.fb_width_pixels), 1024u);
  stub_log_level = 5;
}

// A parameterised suite is instantiated per fixture class, so the derived fixture needs its own
// line, and the tests of EfiGraphics are not run a second time through it.
INSTANTIATE_TEST_SUITE_P(Widths, EfiGraphicsList, ::testing::Values(64, 32),
                         [](const auto& info) { return "firmware" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(Widths, EfiGraphics, ::testing::Values(64, 32),
                         [](const auto& info) { return "firmware" + std::to_string(info.param); });

}  // namespace
