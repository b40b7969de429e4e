// The setup's BIOS probes: the E820 map, E801 and 88h sizes, the IST query,
// the disk records and MBR signatures, and the A20 gate.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_processor.h"
#include "fakes/fake_setup.h"
#include "realmode-setup/setup.h"

namespace {

// The signature goes to the BIOS in EDX and has to come back in EAX; an answer without it discards
// the map.
constexpr u32 smap = 0x534d4150;
constexpr u32 command_line_at = 0x20000;

// The register block starts with carry set, so a scripted answer that returns without calling this
// counts as a failed call.
void clear_carry(bios_register_block& r) { r.eflags &= ~eflags_carry; }

class SetupProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fake_cpu();
    reset_fake_setup();
    install_setup_port_ops();
    // The probes run here without setup_main, which would fill both fields; the MBR sector buffer
    // needs a heap end and the flag that says it is valid.
    setup_data.setup_heap_end = 0xfc00;
    setup_data.block.header_copy.load_flag_bits = load_flag_heap_end_valid;
  }
  void TearDown() override { reset_fake_cpu(); }

  void set_command_line(const std::string& line) {
    std::memcpy(fake_far_pointer(command_line_at), line.c_str(), line.size() + 1);
    setup_data.block.header_copy.cmdline_address = command_line_at;
  }
};

// --- E820 ---

struct e820_script {
  u32 entries;             // answers available
  // -1 matches no call index. {10, 5} therefore means ten answers with a carry on call 5, and {10,
  // -1, 2} a missing signature on call 2.
  int carry_at = -1;       // this call (0-based) fails
  int bad_signature_at = -1;
};

void script_e820(const e820_script& s) {
  // The script is captured by value because the handler runs after this function has returned.
  fake_setup().answer_ax(0x15, 0xe820, [s](const bios_register_block& in, bios_register_block& out) {
    // EBX is the continuation value: 0 on the first call, then whatever the previous answer
    // returned, used here as the entry's index.
    const u32 i = in.ebx;
    if (static_cast<int>(i) == s.carry_at || i >= s.entries) return;
    ASSERT_EQ(20u, in.ecx);
    ASSERT_EQ(smap, in.edx);
    // Base, length and type all derive from the index, so a misplaced entry shows: index 5 gives
    // base 0x500000, length 0x1005, type 2.
    memory_map_entry e{u64{i} << 20, 0x1000 + i, 1 + i % 4};
    std::memcpy(fake_far_pointer((u32{in.es} << 4) + low_word(in.edi)), &e, sizeof(e));
    clear_carry(out);
    out.eax = static_cast<int>(i) == s.bad_signature_at ? 0 : smap;
    out.ebx = i + 1 == s.entries ? 0 : i + 1;
    out.ecx = 20;
  });
}

TEST_F(SetupProbes, E820Map) {
  // A carry after some entries ends the map and keeps them, while a lost signature throws away the
  // two already stored, so the count is 0 after three calls. With 200 answers available the 129th
  // call is not made.
  const struct {
    const char* name;
    e820_script script;
    u32 count;
    size_t calls;
  } rows[] = {
      {"seven entries", {7}, 7, 7},
      {"carry on the first call", {7, 0}, 0, 1},
      {"carry after five", {10, 5}, 5, 6},
      {"no signature on the third", {10, -1, 2}, 0, 3},
      {"more than 128", {200}, 128, 128},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    script_e820(r.script);
    memory_size_detect();
    EXPECT_EQ(r.count, setup_data.block.legacy_map_count);
    size_t e820_calls = 0;
    for (const bios_register_block& c : fake_setup().calls_to(0x15, 0xe8)) e820_calls += c.eax == 0xe820;
    EXPECT_EQ(r.calls, e820_calls);
    for (u32 i = 0; i < r.count; ++i) {
      const memory_map_entry& e = setup_data.block.legacy_memory_map[i];
      EXPECT_EQ(u64{i} << 20, u64{e.base_address});
      EXPECT_EQ(0x1000u + i, u64{e.length});
      EXPECT_EQ(1 + i % 4, u32{e.range_type});
    }
  }
}

TEST_F(SetupProbes, E801AndExtendedMemory) {
  // AX and CX count KiB from 1 to 16 MiB, BX and DX count 64 KiB blocks above 16 MiB; CX and DX
  // are taken when AX and BX are 0. So 0x3c00 + 0x100 * 64 = 0x7c00. AX 0x2000, less than the full
  // 15 MiB, is stored alone, and AX 0x4000, more than 15 MiB, is rejected with 0.
  const struct {
    u16 ax, bx, cx, dx;
    bool carry;
    u32 e801;
  } rows[] = {
      {0x3c00, 0x100, 0, 0, false, 0x7c00},
      {0, 0, 0x3c00, 0x200, false, 0xbc00},
      {0x3c00, 0x1efe, 0x3c00, 0x1efe, false, 0x7fb80},  // SeaBIOS, pc, 512 MiB
      {0x2000, 0, 0, 0, false, 0x2000},
      {0x4000, 0, 0, 0, false, 0},
      {0x3c00, 0x100, 0, 0, true, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ax);
    SetUp();
    fake_setup().answer_ax(0x15, 0xe801, [r](const bios_register_block&, bios_register_block& out) {
      if (!r.carry) clear_carry(out);
      out.eax = r.ax;
      out.ebx = r.bx;
      out.ecx = r.cx;
      out.edx = r.dx;
    });
    memory_size_detect();
    EXPECT_EQ(r.e801, setup_data.block.e801_memory_kib);
  }

  // 88h: only an answer with carry clear is stored.
  for (bool carry : {false, true}) {
    SetUp();
    fake_setup().answer_ah(0x15, 0x88, [carry](const bios_register_block&, bios_register_block& out) {
      if (!carry) clear_carry(out);
      out.eax = 0xfc00;
    });
    memory_size_detect();
    EXPECT_EQ(carry ? 0 : 0xfc00, setup_data.block.display_record.extended_memory_kib);
  }
}

// INT 16h AH=02h: AL is the shift state the kernel gets (AH is not); then
// the fastest typematic rate after the shortest delay.
TEST_F(SetupProbes, KeyboardShiftFlagsStored) {
  fake_setup().answer_ah(0x16, 0x02, [](const bios_register_block&, bios_register_block& out) {
    out.eax = 0x12345a;
    clear_carry(out);
  });
  keyboard_setup();
  EXPECT_EQ(0x5a, setup_data.block.keyboard_shift_flags);
  const auto typematic = fake_setup().calls_to(0x16, 0x03);
  ASSERT_EQ(1u, typematic.size());
  EXPECT_EQ(0x0305u, typematic[0].eax);
  EXPECT_EQ(0u, typematic[0].ebx);
}

TEST_F(SetupProbes, IstOnlyWhenCarryIsClear) {
  for (bool carry : {false, true}) {
    SetUp();
    // SeaBIOS fails the call with EAX 0x8680 and EDX kept.
    fake_setup().answer_ax(0x15, 0xe980, [carry](const bios_register_block& in, bios_register_block& out) {
      EXPECT_EQ(0x47534943u, in.edx);
      if (!carry) clear_carry(out);
      out.eax = carry ? 0x8680 : 0x11;
      out.ebx = 0x22;
      out.ecx = 0x33;
    });
    ist_query();
    const boot_parameter_block& b = setup_data.block;
    if (carry) {
      EXPECT_EQ(0u, b.gsic_eax | b.gsic_ebx | b.gsic_ecx | b.gsic_edx);
    } else {
      EXPECT_EQ(0x11u, b.gsic_eax);
      EXPECT_EQ(0x22u, b.gsic_ebx);
      EXPECT_EQ(0x33u, b.gsic_ecx);
      // The handler leaves EDX alone and an answer starts as a copy of the request, so the value
      // stored is the one the query sent.
      EXPECT_EQ(0x47534943u, b.gsic_edx);
    }
  }
}

// --- disks ---

struct fake_drive {
  bool extensions = true;
  u16 sector_bytes = 512;
  u32 signature = 0;
  bool boot_signature = true;
  bool readable = true;
};

struct disk_script {
  std::map<u8, fake_drive> drives;
  std::vector<u32> read_buffers;  // linear addresses of the sector reads
};

// The handlers hold a reference to the script, so it must outlive each probe run, and the sector
// read appends to its read_buffers for the test to inspect.
void script_disks(disk_script& s) {
  fake_setup_machine& m = fake_setup();
  m.answer_ah(0x13, 0x41, [&s](const bios_register_block& in, bios_register_block& out) {
    auto it = s.drives.find(low_byte(in.edx));
    // Carry stays set for an absent drive, one without extensions or a request lacking 0x55aa in
    // BX; success swaps the bytes to 0xaa55.
    if (it == s.drives.end() || !it->second.extensions || low_word(in.ebx) != 0x55aa) return;
    clear_carry(out);
    out.ebx = 0xaa55;
    out.eax = 0x3000;
    out.ecx = 0x0007;
  });
  m.answer_ah(0x13, 0x48, [&s](const bios_register_block& in, bios_register_block& out) {
    const fake_drive& d = s.drives.at(low_byte(in.edx));
    u8* p = fake_far_pointer((u32{in.ds} << 4) + low_word(in.esi));
    // The caller has to put the buffer's size, 0x4a, in its first word before the call.
    EXPECT_EQ(0x4a, p[0] | p[1] << 8);
    p[0x18] = static_cast<u8>(d.sector_bytes);
    p[0x19] = static_cast<u8>(d.sector_bytes >> 8);
    clear_carry(out);
  });
  m.answer_ah(0x13, 0x08, [](const bios_register_block& in, bios_register_block& out) {
    // ES:DI has to be zero on entry; since the reset block carries the setup segment in ES, the
    // caller must clear it explicitly.
    EXPECT_EQ(0, in.es);
    EXPECT_EQ(0u, in.edi);
    clear_carry(out);
    out.ecx = 0x4f3f;  // cylinder 0x4f + bits 8-9 from CL, 63 sectors
    out.edx = 0x0f01;
  });
  m.answer_ax(0x13, 0x0201, [&s](const bios_register_block& in, bios_register_block& out) {
    auto it = s.drives.find(low_byte(in.edx));
    if (it == s.drives.end() || !it->second.readable) return;
    EXPECT_EQ(1u, in.ecx);
    const u32 linear = (u32{in.es} << 4) + low_word(in.ebx);
    s.read_buffers.push_back(linear);
    u8* p = fake_far_pointer(linear);
    std::memcpy(p + 0x1b8, &it->second.signature, 4);
    if (it->second.boot_signature) {
      p[0x1fe] = 0x55;
      p[0x1ff] = 0xaa;
    }
    clear_carry(out);
  });
}

TEST_F(SetupProbes, EddOptionDecidesRecordsAndSignatures) {
  // The last edd option wins, an unknown value or a bare edd acts like on, and skip and skipmbr
  // drop only the signatures. Without an edd option the records are still collected, and quiet
  // silences just the message.
  const struct {
    const char* line;
    bool records, signatures, message;
  } rows[] = {
      {"ro", true, true, true},
      {"edd=on", true, true, true},
      {"edd=off", false, false, false},
      {"edd=skipmbr", true, false, true},
      {"edd=skip", true, false, true},
      {"edd=whatever", true, true, true},
      {"edd", true, true, true},
      {"edd=off edd=on", true, true, true},
      {"quiet", true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    SetUp();
    disk_script s;
    s.drives[0x80] = {true, 512, 0xcafe0001};
    script_disks(s);
    set_command_line(r.line);
    disk_info_collect();
    const boot_parameter_block& b = setup_data.block;
    EXPECT_EQ(r.records ? 1 : 0, b.disk_record_count);
    EXPECT_EQ(r.signatures ? 1 : 0, b.mbr_signature_count);
    EXPECT_EQ(r.signatures ? 0xcafe0001u : 0u, b.mbr_signatures[0]);
    EXPECT_EQ(r.message ? "Probing EDD (edd=off to disable)... ok\r\n" : "", fake_setup().teletype);
    if (!r.records) {
      EXPECT_TRUE(fake_setup().calls.empty());
    }
  }
}

TEST_F(SetupProbes, CommandLineOutOfReachOrAbsent) {
  for (u32 address : {0u, 0x100000u}) {
    SetUp();
    disk_script s;
    s.drives[0x80] = {true, 512, 0x1234};
    script_disks(s);
    setup_data.block.header_copy.cmdline_address = address;
    disk_info_collect();
    // Both collected, and "quiet" counts as present: nothing printed.
    EXPECT_EQ(1, setup_data.block.disk_record_count);
    EXPECT_EQ(1, setup_data.block.mbr_signature_count);
    EXPECT_EQ("", fake_setup().teletype);
  }
}

TEST_F(SetupProbes, DiskRecordsAndSignatureSlots) {
  disk_script s;
  // Seven drives, 0x80 to 0x86, one more than the six records that are kept; the signature's low
  // byte repeats the drive number, so a swapped slot is noticed.
  for (u8 d = 0x80; d < 0x87; ++d) s.drives[d] = {true, 512, 0xab000000u + d};
  s.drives[0x81].boot_signature = false;
  script_disks(s);
  set_command_line("quiet");
  disk_info_collect();
  const boot_parameter_block& b = setup_data.block;
  EXPECT_EQ(6, b.disk_record_count);  // seven drives: six records
  for (u32 i = 0; i < 6; ++i) {
    const disk_info_record& r = b.disk_records[i];
    EXPECT_EQ(0x80 + i, r.drive_number);
    EXPECT_EQ(0x30, r.edd_version);
    EXPECT_EQ(0x0007, r.interface_bits);
    EXPECT_EQ(0x4f, r.chs_max_cylinder);
    EXPECT_EQ(0x0f, r.chs_max_head);
    EXPECT_EQ(63, r.chs_sectors_per_track);
  }
  // Slot d - 0x80 for every drive, the count up to the last boot signature.
  for (u32 i = 0; i < 7; ++i) EXPECT_EQ(0xab000080u + i, b.mbr_signatures[i]);
  // The record limit does not bound the signatures: the last drive, 0x86, has slot 6 and a boot
  // signature, so the count is 6 + 1.
  EXPECT_EQ(7, b.mbr_signature_count);

  // 0x80 and 0x82 with a boot signature, 0x81 without: count 3, slot 1 kept.
  SetUp();
  disk_script t;
  t.drives[0x80] = {true, 512, 1};
  // The fourth value clears boot_signature. The drive still gets its slot, and the count of 3
  // comes from 0x82 in slot 2.
  t.drives[0x81] = {true, 512, 2, false};
  t.drives[0x82] = {true, 512, 3};
  script_disks(t);
  set_command_line("quiet");
  disk_info_collect();
  EXPECT_EQ(3, setup_data.block.mbr_signature_count);
  EXPECT_EQ(2u, setup_data.block.mbr_signatures[1]);
}

TEST_F(SetupProbes, SectorBufferPlacement) {
  // A sector is read only if its size is a power of two within the allowed maximum and an aligned
  // buffer fits between the image end and the heap end. In the fifth row 0x100 bytes of heap
  // cannot hold 512.
  const struct {
    const char* name;
    u16 sector_bytes;
    u32 heap_end;
    u8 load_flags;
    bool read;
  } rows[] = {
      {"512", 512, 0xfc00, load_flag_heap_end_valid, true},
      {"4096: aligned to 4 KiB", 4096, 0xfc00, load_flag_heap_end_valid, true},
      {"1000: not a power of two", 1000, 0xfc00, load_flag_heap_end_valid, false},
      {"8192: larger than any sector", 8192, 0xfc00, load_flag_heap_end_valid, false},
      {"no room below the heap's end", 512, fake_setup_image_end() + 0x100u, load_flag_heap_end_valid,
       false},
      {"load flag bit 7 clear", 512, 0xfc00, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    disk_script s;
    s.drives[0x80] = {true, r.sector_bytes, 0x77};
    script_disks(s);
    setup_data.setup_heap_end = r.heap_end;
    setup_data.block.header_copy.load_flag_bits = r.load_flags;
    // The header's own heap end would allow the read: the setup's heap bounds it.
    setup_data.block.header_copy.heap_end_offset = 0xfe00;
    set_command_line("quiet");
    disk_info_collect();
    ASSERT_EQ(r.read ? 1u : 0u, s.read_buffers.size());
    EXPECT_EQ(r.read ? 0x77u : 0u, setup_data.block.mbr_signatures[0]);
    if (!r.read) continue;
    const u32 base = u32{fake_setup_segment} << 4;
    const u32 at = s.read_buffers[0];
    EXPECT_EQ(0u, at % r.sector_bytes);
    EXPECT_GE(at, base + fake_setup_image_end());
    EXPECT_LE(at + r.sector_bytes, base + r.heap_end);
  }
}

// --- A20 ---

std::vector<port_access> gate_writes() {
  std::vector<port_access> found;
  // Reads, and writes to port 0x80, are left out, so what remains is the ordered list of writes
  // that could change the gate.
  for (const port_access& a : fake_cpu().port_log)
    if (a.kind != port_access::read8 && a.port != 0x80) found.push_back(a);
  return found;
}

TEST_F(SetupProbes, A20AlreadyOn) {
  EXPECT_EQ(0, a20_gate_enable());
  EXPECT_TRUE(fake_setup().calls.empty());
  EXPECT_TRUE(gate_writes().empty());
}

TEST_F(SetupProbes, A20ThroughTheBios) {
  fake_setup().a20 = false;
  fake_setup().answer_ax(0x15, 0x2401, [](const bios_register_block&, bios_register_block& out) {
    fake_setup().a20 = true;
    clear_carry(out);
  });
  EXPECT_EQ(0, a20_gate_enable());
  EXPECT_TRUE(gate_writes().empty());
}

TEST_F(SetupProbes, A20ThroughTheKeyboardControllerWithASlowGate) {
  fake_setup().a20 = false;
  fake_setup().gate_delay_reads = 1000;  // longer than the short tests
  EXPECT_EQ(0, a20_gate_enable());
  // 0xd1 asks the controller to write its output port, 0xdf is the value with the A20 bit 1 set,
  // and 0xff is a null command. No write to port 0x92 follows, so the long wait saw the gate open
  // first.
  const std::vector<port_access> expected = {
      {port_access::write8, 0x64, 0xd1}, {port_access::write8, 0x60, 0xdf}, {port_access::write8, 0x64, 0xff}};
  EXPECT_EQ(expected, gate_writes());
}

TEST_F(SetupProbes, A20WithoutKeyboardControllerUsesPort92InTheSamePass) {
  fake_setup().a20 = false;
  fake_setup().kbc_present = false;
  // The write must set bit 1 and clear bit 0, which would reset the machine: 0x01 becomes 0x02.
  fake_setup().fast_gate = 0x01;  // reads back with the reset bit set
  EXPECT_EQ(0, a20_gate_enable());
  EXPECT_EQ(1u, fake_setup().calls_to(0x15, 0x24).size());
  const std::vector<port_access> expected = {{port_access::write8, 0x92, 0x02}};
  EXPECT_EQ(expected, gate_writes());
}

// Takes the place of the wrap test, whose result 0 means that the gate is closed.
int gate_never_opens(u32) { return 0; }

TEST_F(SetupProbes, A20GivesUpAfter255Passes) {
  fake_setup().a20 = false;
  // All bits read as set, so the mask applied before each write is visible: 0xff must lose bit 0
  // and keep bit 1.
  fake_setup().fast_gate = 0xff;
  EXPECT_EQ(-1, a20_gate_enable_with(gate_never_opens));
  EXPECT_EQ(255u, fake_setup().calls_to(0x15, 0x24).size());
  // Port 0x92's reset bit is never written set.
  int fast_gate_writes = 0;
  for (const port_access& a : gate_writes()) {
    if (a.port != 0x92) continue;
    ++fast_gate_writes;
    EXPECT_EQ(0x02, a.value & 0x03);
  }
  EXPECT_EQ(255, fast_gate_writes);
}

TEST_F(SetupProbes, WrapTestRestoresTheWordAndReadsTheMirror) {
  // The word at 0x200 is the one the test changes while probing; the same bytes must be back after
  // a closed and an open run.
  std::memcpy(fake_far_pointer(0x200), "\x11\x22\x33\x44", 4);
  fake_setup().a20 = false;
  EXPECT_EQ(0, a20_wrap_test(32));
  fake_setup().a20 = true;
  EXPECT_NE(0, a20_wrap_test(32));
  EXPECT_EQ(0, std::memcmp(fake_far_pointer(0x200), "\x11\x22\x33\x44", 4));
}

}  // namespace
