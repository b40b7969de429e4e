// The command line from the load options (length walk, cut, UTF-16 to
// UTF-8, a whole EFI_LOAD_OPTION unwrapped) and the stub's option parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/graphics_output.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "efi_tcg2.h"
#include "fakes/fake_firmware.h"
#include "fakes/state_guard.h"
#include "loader/loader_state.h"
#include "loader/soft_reserved.h"
#include "efi_protocol/loaded_image.h"
#include "efi_protocol/tcg2.h"

namespace {

using ::testing::IsEmpty;

// Both states are cleared because the parser writes to both: most options land in stub_data,
// nosoftreserve in loader_data.
void reset_options() {
  reset_stub_state();
  reset_loader_state();
}

// The test parameter is the firmware's pointer width in bits. The loaded image and its options sit
// in fake firmware memory, so a test body only sets the bytes and compares text.
class EfiOptions : public ::testing::TestWithParam<int> {
 protected:
  EfiOptions() : fw(GetParam()) {
    reset_options();
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    // Low memory is needed because set_options narrows the buffer's address to 32 bits on 32-bit
    // firmware; a higher address would lose its top half.
    image = static_cast<u8*>(fw.allocate_low(0x1000));
    buffer = static_cast<u8*>(fw.allocate_low(0x4000));
  }
  // The fake is uninstalled here, before the member fw is destroyed, so the pointer handed to
  // install_fake_firmware does not outlive its object.
  ~EfiOptions() override {
    remove_fake_firmware();
    reset_options();
  }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }

  // Load options of these bytes (null when absent) in the loaded image.
  void set_options(const std::vector<u8>* bytes, u32 size_override = ~0u) {
    // Without bytes the address stays 0 and the size 0. A size_override then gives the pair "size
    // but no buffer"; ~0u means no override.
    u64 at = 0;
    u32 size = 0;
    if (bytes) {
      // The rest of the buffer keeps the previous row's bytes, which exposes a read past the size:
      // "root=/dev/sda" without NUL lies over the first 13 units of "console=ttyS0 quiet", so an
      // overrun would show " quiet". There is no bounds check, so options must fit in 0x4000
      // bytes.
      std::memcpy(buffer, bytes->data(), bytes->size());
      at = reinterpret_cast<u64>(buffer);
      size = u32(bytes->size());
    }
    if (size_override != ~0u) size = size_override;
    // The two layouts differ in pointer size, so the fields must be written through the structure
    // of the width under test.
    if (fw.width == 32) {
      auto* li = reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL_IA32*>(image);
      li->LoadOptions = u32(at);
      li->LoadOptionsSize = size;
    } else {
      auto* li = reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL_X64*>(image);
      li->LoadOptions = at;
      li->LoadOptionsSize = size;
    }
  }
  // The builder returns the address of a NUL-terminated string. Even an empty command line must
  // have a nonzero address; 0 fails the test and is not dereferenced.
  std::string build() {
    const u64 line = build_command_line_from_load_options(reinterpret_cast<u64>(image));
    EXPECT_NE(0u, line);
    return line ? std::string(reinterpret_cast<const char*>(line)) : std::string();
  }

  fake_firmware fw;
  u8* image;
  u8* buffer;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiOptions, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// Writes each unit low byte first. A character above U+FFFF is already two units in the string, so
// U+1F600 becomes 3d d8 00 de. With nul false the text ends at the size alone.
std::vector<u8> utf16(const std::u16string& text, bool nul = true) {
  std::vector<u8> bytes;
  for (char16_t unit : text) {
    bytes.push_back(u8(unit));
    bytes.push_back(u8(unit >> 8));
  }
  if (nul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The length walk and the conversion agree: the text that reaches the
// kernel, and its length, whatever the units.
TEST_P(EfiOptions, LengthWalkAndConversion) {
  const std::u16string long_word(3000, u'a');
  const std::u16string exact(2047, u'b');
  // The only blank outside the quotes is at offset 1, so an overlong line has to be cut back to
  // "x".
  const std::u16string quoted = u"x \"" + std::u16string(2100, u'q') + u" r\"";
  // Each row gives raw bytes, the expected UTF-8 line and the exact console output, empty where no
  // truncation is expected. Some literals are split before "b" because b is a hex digit and would
  // otherwise join the escape in front of it.
  const struct {
    const char* name;
    std::vector<u8> options;
    std::string line;
    const char* message;
  } cases[] = {
      {"QEMU's -append: text and NUL", utf16(u"console=ttyS0 quiet"), "console=ttyS0 quiet", ""},
      {"without NUL", utf16(u"root=/dev/sda", false), "root=/dev/sda", ""},
      {"cut at LF", utf16(u"a b\nc d"), "a b", ""},
      {"two-, three- and four-byte characters", utf16(u"\u00e9\u20ac\U0001F600"),
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
      {"unpaired low surrogate", utf16(u"a\xdc00" "b"), "a\xef\xbf\xbd" "b", ""},
      {"high surrogate before NUL", utf16(u"a\xd800"), "a\xef\xbf\xbd", ""},
      {"high surrogate as the buffer's last unit", utf16(u"ab\xd800", false), "ab", ""},
      {"odd last byte ignored", {'h', 0, 'i', 0, 'x'}, "hi", ""},
      {"exactly 2047 bytes", utf16(exact), std::string(2047, 'b'), ""},
      {"2048 bytes cut at the last unquoted blank", utf16(exact + u" c"), std::string(2047, 'b'),
       "EFI stub: ERROR: Command line is too long: truncated to 2047 bytes\r\n"},
      {"no blank before the limit", utf16(long_word), "",
       "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
      {"blanks inside quotes are no cut point", utf16(quoted), "x",
       "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n"},
      {"a quoted blank before the limit is no cut point",
       utf16(u"a \"b c" + std::u16string(2100, u'd') + u"\""), "a",
       "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n"},
      {"blanks after the closing quote cut again",
       utf16(u"a \"b c\" " + std::u16string(2100, u'd')), "a \"b c\"",
       "EFI stub: ERROR: Command line is too long: truncated to 7 bytes\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Output accumulates over the rows, so it is cleared to compare each row's message alone.
    fw.output_strings.clear();
    set_options(&c.options);
    const std::string line = build();
    EXPECT_EQ(c.line, line);
    EXPECT_EQ(c.message, fw.console_text());
  }
}

TEST_P(EfiOptions, NoOptionsGiveAnEmptyLine) {
  set_options(nullptr);
  EXPECT_EQ("", build());
  set_options(nullptr, 40);  // a size without a buffer
  EXPECT_EQ("", build());
  // One byte is less than a UTF-16 unit, so no character can come from it.
  const std::vector<u8> one = {'x'};
  set_options(&one);
  EXPECT_EQ("", build());
}

// An EFI_LOAD_OPTION handed over whole: its OptionalData is the command
// line, with the two warnings once; anything that fails a test is text.
std::vector<u8> load_option(u32 attributes, const std::u16string& description,
                            std::vector<u8> paths, int path_length_delta,
                            const std::vector<u8>& optional) {
  // Bytes 0 to 3 hold the attributes and 4 to 5 the path list length; the NUL-terminated
  // description, the paths and the optional data follow without padding. With "L" and a 12-byte
  // path list, OptionalData starts at 6 + 4 + 12 = 22.
  std::vector<u8> b(6);
  std::memcpy(b.data(), &attributes, 4);
  // The delta changes the recorded length only, not the bytes present. A delta of 4 on 12 path
  // bytes records 16, a list that would reach into the optional data.
  const u16 length = u16(paths.size() + path_length_delta);
  std::memcpy(b.data() + 4, &length, 2);
  const auto d = utf16(description);
  b.insert(b.end(), d.begin(), d.end());
  b.insert(b.end(), paths.begin(), paths.end());
  b.insert(b.end(), optional.begin(), optional.end());
  return b;
}
// Two nodes, each with its total length in bytes 2 and 3: one of 8 bytes carrying a NUL-terminated
// "a", then the 4-byte end node, 12 bytes in all.
const std::vector<u8> file_then_end = {4, 4, 8, 0, 'a', 0, 0, 0, 0x7f, 0xff, 4, 0};
// A 9-byte node: the path list has odd length, OptionalData an odd address.
const std::vector<u8> odd_node_then_end = {4, 4, 9, 0, 'a', 0, 'b', 0, 0, 0x7f, 0xff, 4, 0};

// The raw load options are measured (PCR 9 through TCG2) whenever there is
// a buffer, before any unwrapping; a size without a buffer is not hashed.
TEST_P(EfiOptions, LoadOptionsMeasuredOnlyWithABuffer) {
  const int w = fw.width / 8;
  u8* tcg2 = static_cast<u8*>(fw.allocate_low(sizeof(EFI_TCG2_PROTOCOL_X64)));
  const u64 extend = fw.protocol_member("TCG2.HashLogExtendEvent", 5);
  // The function is the protocol's third member, hence slot 2. Copying w bytes of the
  // little-endian value stores its low half on 32-bit firmware.
  std::memcpy(tcg2 + 2 * w, &extend, w);
  fw.protocols[{EFI_TCG2_PROTOCOL_GUID.first_half, EFI_TCG2_PROTOCOL_GUID.second_half}] =
      reinterpret_cast<u64>(tcg2);
  std::vector<std::pair<u64, u64>> hashed;  // data, bytes
  const bool wide = fw.width == 64;
  // On 32-bit firmware each 64-bit argument takes two slots: this, flags (2), data (2), length (2)
  // and event make 8. Data is therefore joined from slots 3 and 4, and the length from 5 and 6.
  fw.set_service("TCG2.HashLogExtendEvent", wide ? 5 : 8, 0,
                 [&](fake_firmware&, const std::vector<u64>& a) {
                   hashed.emplace_back(wide ? a[2] : a[3] | a[4] << 32,
                                       wide ? a[3] : a[5] | a[6] << 32);
                   return EFI_SUCCESS;
                 });
  set_options(nullptr, 40);
  EXPECT_EQ("", build());
  EXPECT_THAT(hashed, IsEmpty());
  const auto text = utf16(u"quiet");
  set_options(&text, 1);  // one byte: measured, though no unit is read
  EXPECT_EQ("", build());
  // The option is 6 + 4 + 12 + 12 = 34 bytes, and all of them must be hashed although only "quiet"
  // reaches the command line.
  const auto whole = load_option(1, u"L", file_then_end, 0, text);
  set_options(&whole);
  EXPECT_EQ("quiet", build());
  const u64 at = reinterpret_cast<u64>(buffer);
  // The list has gathered calls since the start of the test, so it also shows that each of the two
  // builds with a buffer measured exactly once.
  EXPECT_EQ((std::vector<std::pair<u64, u64>>{{at, 1}, {at, whole.size()}}), hashed);
}

TEST_P(EfiOptions, WholeLoadOptionIsUnwrapped) {
  const std::string warnings =
      "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
      "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
  const auto text = utf16(u"root=/dev/vda1");
  const struct {
    const char* name;
    std::vector<u8> options;
    bool unwrapped;
    // Compared only for rows that are unwrapped; the others leave it empty.
    std::string line;
  } cases[] = {
      {"OptionalData taken", load_option(1, u"Kernel", file_then_end, 0, text), true, "root=/dev/vda1"},
      {"empty OptionalData", load_option(0x109, u"L", file_then_end, 0, {}), true, ""},
      {"OptionalData at an odd address", load_option(1, u"L", odd_node_then_end, 0, text), true,
       "root=/dev/vda1"},
      {"attribute bit 1 (force reconnect)", load_option(2, u"L", file_then_end, 0, text), false, ""},
      {"path list length off by 4", load_option(1, u"L", file_then_end, 4, text), false, ""},
      {"node length below 4", load_option(1, u"L", {4, 4, 2, 0}, 0, text), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh state, as the warnings would stay silent after the first unwrapped
    // row.
    reset_options();
    fw.output_strings.clear();
    set_options(&c.options);
    u64 at = reinterpret_cast<u64>(buffer);
    u32 size = u32(c.options.size());
    // Works on local copies of the address and size, so the loaded image still describes the whole
    // descriptor and build() below has to unwrap it again.
    unwrap_load_option_descriptor(&at, &size);
    // A rejected descriptor must leave both values as they were; a change in either counts as
    // unwrapped.
    EXPECT_EQ(c.unwrapped, at != reinterpret_cast<u64>(buffer) || size != c.options.size());
    EXPECT_EQ(c.unwrapped ? warnings : "", fw.console_text());
    if (c.unwrapped) {
      fw.output_strings.clear();
      EXPECT_EQ(c.line, build());  // the warnings come once per boot
      EXPECT_EQ("", fw.console_text());
    }
  }
}

// The options in command-line order, later words overriding earlier ones.
TEST_P(EfiOptions, ParserTable) {
  // Some rows pin rules that are easy to break: a later efi= word clears nochunk and nosoftreserve
  // set by an earlier one, no_disable_early_pci_dma wins in either order within one value, an
  // unknown mem_encrypt value keeps the earlier setting, and a bare "--" ends parsing while "--=x"
  // does not.
  const struct {
    const char* line;
    u8 nokaslr, noinitrd, no5lvl, nochunk, nosoftreserve, pci_dma;
    // mem_encrypt is 1 for on, -1 for off and 0 when not given. The log level is 5 by default, 4
    // after quiet and 10 after efi=debug, the later word winning.
    s32 mem_encrypt, level;
  } cases[] = {
      {"nokaslr=whatever quiet noinitrd no5lvl", 1, 1, 1, 0, 0, 0, 0, 4},
      {"quiet efi=debug", 0, 0, 0, 0, 0, 0, 0, 10},
      {"efi=debug quiet", 0, 0, 0, 0, 0, 0, 0, 4},
      {"efi=nochunk,nosoftreserve efi=novamap", 0, 0, 0, 0, 0, 0, 0, 5},
      {"efi=nochunk,nosoftreserve", 0, 0, 0, 1, 1, 0, 0, 5},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", 0, 0, 0, 0, 0, 0, 0, 5},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", 0, 0, 0, 0, 0, 0, 0, 5},
      {"efi=disable_early_pci_dmax efi=disable_early_pci_dma", 0, 0, 0, 0, 0, 1, 0, 5},
      {"mem_encrypt=off,on", 0, 0, 0, 0, 0, 0, 1, 5},
      {"mem_encrypt=off", 0, 0, 0, 0, 0, 0, -1, 5},
      {"mem_encrypt=maybe mem_encrypt efi", 0, 0, 0, 0, 0, 0, 0, 5},
      {"mem_encrypt=on mem_encrypt=maybe", 0, 0, 0, 0, 0, 0, 1, 5},
      {"mem_encrypt=off mem_encrypt=of,onn", 0, 0, 0, 0, 0, 0, -1, 5},
      {"quiet -- nokaslr", 0, 0, 0, 0, 0, 0, 0, 4},
      {"--=x nokaslr", 1, 0, 0, 0, 0, 0, 0, 5},
      {"\"nokaslr\"", 1, 0, 0, 0, 0, 0, 0, 5},
      {"NOKASLR nokaslrx", 0, 0, 0, 0, 0, 0, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Options persist between calls, so without this a flag set by one row would show up in the
    // next.
    reset_options();
    EXPECT_EQ(EFI_SUCCESS, parse_stub_options(c.line));
    EXPECT_EQ(c.nokaslr, stub_data.option_nokaslr);
    EXPECT_EQ(c.noinitrd, stub_data.option_noinitrd);
    EXPECT_EQ(c.no5lvl, stub_data.option_no5lvl);
    EXPECT_EQ(c.nochunk, stub_data.option_nochunk);
    EXPECT_EQ(c.nosoftreserve, loader_data.option_nosoftreserve);
    EXPECT_EQ(!c.nosoftreserve, honours_soft_reserved_memory());
    EXPECT_EQ(c.pci_dma, stub_data.option_disable_early_pci_dma);
    EXPECT_EQ(c.mem_encrypt, stub_data.option_mem_encrypt);
    EXPECT_EQ(c.level, stub_log_level);
  }
  EXPECT_THAT(fw.pool, IsEmpty());  // every copy freed
}

TEST_P(EfiOptions, ParserEdges) {
  EXPECT_EQ(EFI_SUCCESS, parse_stub_options(nullptr));
  // A null line must return before any copy is allocated.
  EXPECT_THAT(fw.calls, IsEmpty());
  // Only the first 2047 bytes are read.
  const std::string long_line = std::string(2040, 'a') + " nokaslr";
  // The line is 2040 + 8 = 2048 bytes, so the limit drops its last letter and leaves "nokasl",
  // which matches nothing. This check comes before the 2038-byte line, which sets the flag.
  EXPECT_EQ(EFI_SUCCESS, parse_stub_options(long_line.c_str()));
  EXPECT_EQ(0, stub_data.option_nokaslr);
  const std::string fits = std::string(2030, 'a') + " nokaslr";
  EXPECT_EQ(EFI_SUCCESS, parse_stub_options(fits.c_str()));
  EXPECT_EQ(1, stub_data.option_nokaslr);
  // A "video" value is the stub's only after "efifb:".
  for (const char* line : {"video=1024x768", "video=efifb", "video=vesafb:1024x768", "video"}) {
    // Cleared for each line so that a request left by one cannot be taken for the result of the
    // next.
    stub_data.graphics_request = {};
    EXPECT_EQ(EFI_SUCCESS, parse_stub_options(line));
    EXPECT_EQ(u32(graphics_request_none), stub_data.graphics_request.request_kind) << line;
  }
  EXPECT_EQ(EFI_SUCCESS, parse_stub_options("video=efifb:1024x768"));
  EXPECT_EQ(u32(graphics_request_resolution), stub_data.graphics_request.request_kind);
  // For a resolution request this field holds the width.
  EXPECT_EQ(1024u, stub_data.graphics_request.mode_or_width);
  stub_data.graphics_request = {};
  // A failed copy records nothing.
  reset_options();
  // The scripted failure hits the allocation for the parser's copy of the line; its status must
  // come back unchanged.
  fw.scripted_status["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, parse_stub_options("nokaslr"));
  // Depends on the reset above, since the 2038-byte line had left the flag at 1.
  EXPECT_EQ(0, stub_data.option_nokaslr);
}

}  // namespace
