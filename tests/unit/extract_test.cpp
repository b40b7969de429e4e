// The extraction driver run whole on the host: the block in the simulated low
// memory, the fixture kernel's payload, the loader's identity tables built as
// the relocated tail builds them, and UARTs on the fake port bus. Covers the
// block changes, the console set-up, the destination checks with their
// messages, the mapping of the kernel's region and the spurious-NMI line.
//
// This program is linked at a fixed address (see tests/kernel-fixture): a
// position-independent host program lives above 64 TiB, where the driver
// refuses its heap (that refusal is extract_high_heap_test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

#include "boot_parameter_block.h"
#include "confidential/confidential_state.h"
#include "confidential/unaccepted_memory.h"
#include "fakes/fake_carried_payload.h"
#include "fakes/state_guard.h"
#include "loader/loader_state.h"
#include "support/aligned_buffer.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"
#include "support/payload_files.h"
#include "fakes/fake_tdx_module.h"
#include "fakes/fake_uart.h"
#include "loader/console.h"
#include "loader/efi_tables.h"
#include "elf64.h"
#include "loader/exception_tables.h"
#include "loader/extract.h"
#include "loader/guest_hooks.h"
#include "loader/heap.h"
#include "loader/page_tables.h"
#include "payload_format.h"
#include "loader/unpack_kernel.h"
#include "physical_memory.h"
#include "port_io.h"
#include "unaccepted_memory_table.h"

namespace {

constexpr u64 mib = 0x100000;
constexpr u64 block_address = 0x10000;
constexpr u64 line_address = 0x20000;
constexpr u64 mono_text = 0xb0000;
constexpr u64 colour_text = 0xb8000;
constexpr u64 text_bytes = 0x8000;

const std::string nokaslr_warning = serial_warning("KASLR disabled: 'nokaslr' on cmdline.");

// A 2 MiB leaf for address under the loader's 4-level tables.
bool mapped_2m(u64 address) {
  u64 table = loader_data.identity_map_top_table;
  for (int level = 4; level >= 2; --level) {
    const u64 entry = phys_to_pointer<u64>(table)[(address >> (12 + 9 * (level - 1))) & 511];
    if (!(entry & pte_present)) return false;
    if (level == 2) return (entry & pte_large) && (entry & 0x000ffffffff00000) == (address & ~(2 * mib - 1));
    table = entry & 0x000ffffffffff000;
  }
  return false;
}

// A zstd frame of stored blocks, so that a test can hand the driver a
// decompressed kernel it has changed.
std::vector<u8> stored_frame(const std::vector<u8>& data) {
  std::vector<u8> frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0};  // magic; single segment, 8-byte size
  u64 size = data.size();
  frame.insert(frame.end(), reinterpret_cast<u8*>(&size), reinterpret_cast<u8*>(&size) + 8);
  for (u64 at = 0; at < data.size();) {
    u32 block = static_cast<u32>(std::min<u64>(data.size() - at, 128 * 1024));
    u32 header = block << 3 | (at + block == data.size() ? 1 : 0);
    frame.insert(frame.end(), reinterpret_cast<u8*>(&header), reinterpret_cast<u8*>(&header) + 3);
    frame.insert(frame.end(), data.begin() + at, data.begin() + at + block);
    at += block;
  }
  u32 length = static_cast<u32>(size);
  frame.insert(frame.end(), reinterpret_cast<u8*>(&length), reinterpret_cast<u8*>(&length) + 4);
  return frame;
}

class ExtractDriver : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  confidential_state_guard confidential_reset;
  void SetUp() override { reset(); }
  // Everything a case starts from; the table tests call it per row.
  void reset() {
    reset_fake_cpu();
    com1 = fake_uart{0x3f8};
    com2 = fake_uart{0x2f8};
    writes_after_teardown.clear();
    std::memset(region.data, aligned_buffer::untouched, region.size);
    clear_low_memory_window();
    reset_loader_state();
    reset_confidential_state();
    spurious_nmi_count = 0;
    attach_fake_uart(com1);
    attach_fake_uart(com2);
    // Every port write made once the empty interrupt table is loaded.
    auto inner = fake_cpu().on_write;
    fake_cpu().on_write = [this, inner](u16 port, u16 value, bool word) {
      if (fake_cpu().idtr.limit == 0) writes_after_teardown.push_back(port);
      inner(port, value, word);
    };
    fake_cpu().idtr = {boot_idt_limit, 0x5000};

    payload = read_file(FIXTURE_KERNEL_PREFIX ".payload");
    auto env = read_constants(FIXTURE_KERNEL_PREFIX ".env");
    constants = {static_cast<u32>(env["payload_bytes"]), static_cast<u32>(env["decompressed_bytes"]),
                 env["kernel_memory_extent"], env["main_code_length"], env["entry_code_offset"],
                 env["entry_code_length"], env["relocation_limit"]};
    fake_kernel_payload = {payload.data(), constants};

    block = phys_to_pointer<boot_parameter_block>(block_address);
    block->display_record.bios_video_mode = 3;
    block->display_record.text_columns = 80;
    block->display_record.text_lines = 25;
    set_command_line("nokaslr earlyprintk=serial,ttyS0,115200");
  }
  void TearDown() override {
    reset_fake_cpu();
    spurious_nmi_count = 0;
    fake_kernel_payload = {};
  }

  void set_command_line(const char* text) {
    block->header_copy.cmdline_address = text ? static_cast<u32>(line_address) : 0;
    if (text) std::strcpy(phys_to_pointer<char>(line_address), text);
  }

  // The driver as the relocated tail calls it, after the identity map is
  // built; nullopt when it halted.
  std::optional<u64> run(u64 output) {
    build_boot_identity_map(block);
    try {
      return unpack_kernel_image(block, output);
    } catch (const cpu_halted&) {
      return std::nullopt;
    }
  }

  std::string screen_text(u64 base, u64 cell, u64 count) const {
    std::string text;
    for (u64 i = 0; i < count; ++i) text += static_cast<char>(low_memory_window()[base + 2 * (cell + i)]);
    return text;
  }
  bool screen_blank(u64 base) const {
    for (u64 i = 0; i < text_bytes; ++i)
      if (low_memory_window()[base + i] != 0) return false;
    return true;
  }
  std::vector<u16> crtc_ports_written() const {
    std::vector<u16> ports;
    for (const auto& a : fake_cpu().port_log)
      if (a.kind == port_access::write8 && (a.port == 0x3b4 || a.port == 0x3b5 || a.port == 0x3d4 || a.port == 0x3d5))
        ports.push_back(a.port);
    return ports;
  }

  fake_uart com1{0x3f8};
  fake_uart com2{0x2f8};
  std::vector<u16> writes_after_teardown;
  std::vector<u8> payload;
  link_constants constants{};
  boot_parameter_block* block = nullptr;
  aligned_buffer region{0x600000};
};

// The whole road: the block amended, the heap set up, the region mapped, the
// entry returned, the exception handling torn down last.
TEST_F(ExtractDriver, UnpacksAndReturnsTheEntry) {
  // A kernel whose entry lies 0x2340 into its region.
  std::vector<u8> image(constants.decompressed_bytes);
  std::vector<u64> workspace(ZSTD_estimateDCtxSize() / 8 + 1);
  ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size() * 8);
  ASSERT_EQ(image.size(), ZSTD_decompressDCtx(dctx, image.data(), image.size(), payload.data(),
                                              payload.size() - 4));
  u64 entry = kernel_link_physical + 0x2340;
  std::memcpy(image.data() + offsetof(elf64_header, e_entry), &entry, sizeof(entry));
  std::vector<u8> frame = stored_frame(image);
  link_constants c = constants;
  c.payload_bytes_copy = static_cast<u32>(frame.size());
  fake_kernel_payload = {frame.data(), c};

  block->header_copy.load_flag_bits = 0x83;
  // An RSDP in the BIOS area for the ACPI step to find.
  u8* rsdp = low_memory_window() + 0xe0010;
  std::memcpy(rsdp, "RSD PTR ", 8);
  u8 sum = 0;
  for (int i = 0; i < 20; ++i) sum = static_cast<u8>(sum + rsdp[i]);
  rsdp[8] = static_cast<u8>(-sum);
  // A heap too small for the decompression context: the driver must set its own.
  loader_data.boot_heap = {pointer_to_phys(loader_heap_region), pointer_to_phys(loader_heap_region) + 16, 0,
                           0};

  ASSERT_EQ(region.address() + 0x2340, run(region.address()));

  EXPECT_EQ(0x81, block->header_copy.load_flag_bits);
  EXPECT_EQ(block_address, loader_data.boot_parameter_block_address);
  EXPECT_EQ(0xe0010u, block->acpi_root_pointer);
  EXPECT_EQ(pointer_to_phys(loader_heap_region), loader_data.boot_heap.heap_base);
  EXPECT_EQ(loader_data.boot_heap.heap_base + loader_heap_bytes, loader_data.boot_heap.heap_limit);
  for (u64 a = region.address(); a < region.address() + region.size; a += 2 * mib)
    EXPECT_TRUE(mapped_2m(a)) << std::hex << a;
  // The first loadable segment in its place.
  elf64_header header;
  std::memcpy(&header, image.data(), sizeof(header));
  for (u32 i = 0; i < header.e_phnum; ++i) {
    elf64_program_header ph;
    std::memcpy(&ph, image.data() + header.e_phoff + i * sizeof(ph), sizeof(ph));
    if (ph.p_type != pt_load) continue;
    EXPECT_EQ(0, std::memcmp(region.data + ph.p_paddr - kernel_link_physical, image.data() + ph.p_offset,
                             ph.p_filesz));
    break;
  }
  EXPECT_EQ(0, fake_cpu().idtr.limit);
  EXPECT_EQ(0u, u64{fake_cpu().idtr.base});
  EXPECT_EQ(nokaslr_warning, com1.transmitted);
  EXPECT_TRUE(writes_after_teardown.empty());
}

TEST_F(ExtractDriver, MemoryEncryptionRequestTakesTheLaterFirstOccurrence) {
  const struct {
    const char* line;  // nullptr: no command line
    bool bit_set;
  } cases[] = {
      {"mem_encrypt=on", true},
      {"mem_encrypt=off", false},
      {"mem_encrypt=off mem_encrypt=on", true},
      {"mem_encrypt=on mem_encrypt=off", false},
      {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(no command line)");
    reset();
    block->header_copy.extended_flag_bits = 0x0001;
    block->header_copy.load_flag_bits = 0x03;
    if (c.line)
      set_command_line((std::string(c.line) + " nokaslr").c_str());
    else
      set_command_line(nullptr);
    ASSERT_TRUE(run(region.address()).has_value());
    EXPECT_EQ(c.bit_set ? 0x0081 : 0x0001, block->header_copy.extended_flag_bits);
    // Bit 1 is cleared before the randomization, which sets it again when it runs.
    EXPECT_EQ(c.line ? 0x01 : 0x03, block->header_copy.load_flag_bits);
  }
}

TEST_F(ExtractDriver, SanitizesOnlyWhenTheSentinelIsSet) {
  for (u8 sentinel : {u8{0}, u8{0xff}}) {
    SCOPED_TRACE(sentinel);
    reset();
    auto* bytes = reinterpret_cast<u8*>(block);
    std::memset(bytes + 0x0d0, 0x5a, 0x13c - 0x0d0);   // not kept
    std::memset(bytes + 0x2d0, 0x77, 20 * 5);          // legacy map entries, kept
    block->reserved_1f0 = 0x5a;                         // not kept
    block->sanitize_sentinel = sentinel;
    ASSERT_TRUE(run(region.address()).has_value());
    const u8 junk = sentinel ? 0 : 0x5a;
    for (u64 i = 0x0d0; i < 0x13c; ++i) ASSERT_EQ(junk, bytes[i]) << std::hex << i;
    EXPECT_EQ(junk, block->reserved_1f0);
    EXPECT_EQ(0, block->sanitize_sentinel);
    for (u64 i = 0x2d0; i < 0x2d0 + 100; ++i) ASSERT_EQ(0x77, bytes[i]) << std::hex << i;
    EXPECT_EQ(80, block->display_record.text_columns);
    EXPECT_EQ(line_address, block->header_copy.cmdline_address);
  }
}

// Mode 7 is the monochrome adapter; the text lands on the screen the record
// describes, at its geometry (the warning's "\n\n" puts it on row 2).
TEST_F(ExtractDriver, TextScreenFromTheDisplayRecord) {
  const struct {
    const char* name;
    u8 mode, cols, lines;
    bool sev_es;
    u16 crtc;
    u64 memory;
    bool screen_used;
  } cases[] = {
      {"colour 80x25", 3, 80, 25, false, 0x3d4, colour_text, true},
      {"monochrome 80x25", 7, 80, 25, false, 0x3b4, mono_text, true},
      {"colour 132x43", 3, 132, 43, false, 0x3d4, colour_text, true},
      {"monochrome without columns", 7, 0, 25, false, 0x3b4, mono_text, false},
      {"SEV-ES guest", 3, 80, 25, true, 0x3d4, colour_text, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    block->display_record.bios_video_mode = c.mode;
    block->display_record.text_columns = c.cols;
    block->display_record.text_lines = c.lines;
    if (c.sev_es) memory_encryption_status = 0x3;  // SEV and SEV-ES
    ASSERT_TRUE(run(region.address()).has_value());

    EXPECT_EQ(c.crtc, loader_data.boot_console.video_crtc_port);
    EXPECT_EQ(c.memory, loader_data.boot_console.video_memory);
    EXPECT_EQ(c.sev_es ? 0 : c.cols, loader_data.boot_console.screen_cols);
    EXPECT_EQ(c.sev_es ? 0 : c.lines, loader_data.boot_console.screen_lines);
    const u64 other = c.memory == mono_text ? colour_text : mono_text;
    EXPECT_TRUE(screen_blank(other));
    if (c.screen_used) {
      const std::string text = "KASLR disabled: 'nokaslr' on cmdline.";
      EXPECT_EQ(text, screen_text(c.memory, 2 * c.cols, text.size()));
      for (u16 port : crtc_ports_written()) EXPECT_TRUE(port == c.crtc || port == c.crtc + 1) << port;
      EXPECT_FALSE(crtc_ports_written().empty());
    } else {
      EXPECT_TRUE(screen_blank(c.memory));
      EXPECT_TRUE(crtc_ports_written().empty());
    }
    // The serial port carries the text in every case.
    EXPECT_EQ(nokaslr_warning, com1.transmitted);
  }
}

// The table is the processor's port instructions before the first byte goes
// out: nothing passes through what was there before.
TEST_F(ExtractDriver, PortOperationsSetBeforeAnyOutput) {
  static int stale_calls;
  stale_calls = 0;
  loader_data.boot_port_io = {[](u16) -> u8 {
                                ++stale_calls;
                                return 0;
                              },
                              [](u8, u16) { ++stale_calls; }, [](u16, u16) { ++stale_calls; }};
  ASSERT_TRUE(run(region.address()).has_value());
  EXPECT_EQ(0, stale_calls);
  EXPECT_EQ(&port_read_byte, loader_data.boot_port_io.read_byte);
  EXPECT_EQ(&port_write_byte, loader_data.boot_port_io.write_byte);
  EXPECT_EQ(&port_write_word, loader_data.boot_port_io.write_word);
  EXPECT_EQ(1, com1.divisor());
  EXPECT_EQ(nokaslr_warning, com1.transmitted);
}

// In a TDX guest the console goes through hypercalls, and the marked units
// of the firmware's unaccepted-memory table that the kernel's region touches
// are accepted and cleared before the kernel is unpacked there; the others
// stay marked for the kernel.
TEST_F(ExtractDriver, TdxGuestWithUnacceptedMemory) {
  fake_tdx_module module;
  module.install();
  const u64 units = kernel_region_bytes(constants) / (2 * mib);
  ASSERT_GE(units, 2u);
  const u64 base = region.address() - 4 * mib;
  std::vector<u64> table_words(3 + 1, 0);
  unaccepted_memory_table header{1, 2 * mib, base, 8};
  std::memcpy(table_words.data(), &header, sizeof header);
  // Units 0-1 lie below the region, 2 to units + 1 in it, units + 2 above.
  table_words[3] = 0b11 | (((u64{1} << units) - 1) << 2) | (u64{1} << (units + 2));
  efi_config_table_64 entry{};
  std::memcpy(entry.VendorGuid, &unaccepted_memory_table_guid, 16);
  entry.VendorTable = pointer_to_phys(table_words.data());
  efi_system_table_64 system_table{};
  system_table.NumberOfTableEntries = 1;
  system_table.ConfigurationTable = pointer_to_phys(&entry);
  block->firmware_handoff.loader_signature = handoff_signature_64;
  block->firmware_handoff.system_table_low = static_cast<u32>(pointer_to_phys(&system_table));
  block->firmware_handoff.system_table_high = static_cast<u32>(pointer_to_phys(&system_table) >> 32);

  ASSERT_TRUE(run(region.address()).has_value());
  EXPECT_EQ(nokaslr_warning, com1.transmitted);
  for (const auto& access : fake_cpu().port_log) EXPECT_FALSE(com1.owns(access.port)) << access.port;
  EXPECT_TRUE(accepted_exactly(module, region.address(), region.address() + units * 2 * mib));
  EXPECT_EQ(0b11 | (u64{1} << (units + 2)), table_words[3]);
}

TEST_F(ExtractDriver, SerialConsoleFromTheCommandLine) {
  const struct {
    const char* line;
    u16 port;  // 0: none
    u16 divisor;
  } cases[] = {
      {"nokaslr earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
      {"console=uart8250,io,0x3f8,38400 nokaslr", 0x3f8, 3},
      {"nokaslr", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    set_command_line(c.line);
    ASSERT_TRUE(run(region.address()).has_value());
    EXPECT_EQ(c.port, loader_data.boot_console.serial_console_port);
    EXPECT_EQ(c.port == 0x3f8 ? nokaslr_warning : "", com1.transmitted);
    EXPECT_EQ(c.port == 0x2f8 ? nokaslr_warning : "", com2.transmitted);
    if (c.port) {
      EXPECT_EQ(c.divisor, (c.port == 0x3f8 ? com1 : com2).divisor());
    }
  }
}

// The checks in their order, each fatal before anything is unpacked. With
// "nokaslr" output stays as given and virt at 16 MiB, so the virtual range
// test is driven by the region's size (the extent): 16 MiB + needed may
// reach 1 GiB exactly.
TEST_F(ExtractDriver, DestinationChecks) {
  constexpr u64 span_at_16m = 0x40000000 - 0x1000000;
  const struct {
    const char* name;
    u64 output_offset;
    u64 extent;  // 0: the fixture's
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"output 4 KiB past 2 MiB", 0x1000, 0, "Destination physical address inappropriately aligned"},
      {"output 1 MiB past 2 MiB", 0x100000, 0, "Destination physical address inappropriately aligned"},
      {"unaligned output and too large a region", 0x1000, span_at_16m + 2 * mib,
       "Destination physical address inappropriately aligned"},
      {"region ending at 1 GiB", 0, span_at_16m, nullptr},
      {"region ending 2 MiB past 1 GiB", 0, span_at_16m + 2 * mib,
       "Destination virtual address is beyond the kernel mapping area"},
      {"region ending 1 byte past 1 GiB", 0, span_at_16m + 1,
       "Destination virtual address is beyond the kernel mapping area"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    link_constants lc = constants;
    if (c.extent) lc.kernel_memory_extent = c.extent;
    fake_kernel_payload = {payload.data(), lc};
    const u64 output = region.address() + c.output_offset;
    std::optional<u64> result = run(output);
    if (c.message) {
      EXPECT_FALSE(result.has_value());
      EXPECT_EQ(nokaslr_warning + serial_fatal(c.message), com1.transmitted);
      EXPECT_TRUE(region.untouched_throughout());
    } else {
      EXPECT_EQ(output, result);
      EXPECT_EQ(nokaslr_warning, com1.transmitted);
      // The whole region is mapped, far beyond what the unpacking wrote.
      const u64 needed = align_up(c.extent, 2 * mib);
      EXPECT_TRUE(mapped_2m(output + needed - 2 * mib));
      EXPECT_FALSE(mapped_2m(output + needed));
    }
  }
}

// One plain line with the count in decimal, printed while the exception
// handling still stands; none for no NMI.
TEST_F(ExtractDriver, SpuriousNmiLineBeforeTheTeardown) {
  const struct {
    u32 count;
    const char* line;
  } cases[] = {
      {0, ""},
      {3, "Spurious early NMIs ignored: 3\n"},
      {10, "Spurious early NMIs ignored: 10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    reset();
    spurious_nmi_count = c.count;
    ASSERT_EQ(region.address(), run(region.address()));
    EXPECT_EQ(nokaslr_warning + serial_text(c.line), com1.transmitted);
    EXPECT_TRUE(writes_after_teardown.empty());
    EXPECT_EQ(0, fake_cpu().idtr.limit);
  }
}

}  // namespace
