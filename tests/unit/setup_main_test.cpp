// The setup's entry computations and main flow: the stack top and heap end,
// the old command-line protocol, the order of the steps with and without a
// real-mode hook, the switch's descriptor tables, and the messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/fake_processor.h"
#include "fakes/fake_setup.h"
#include "realmode-setup/setup.h"

namespace {

TEST(SetupEntry, StackTop) {
  constexpr u32 image_end = 0x5a00;
  const struct {
    const char* name;
    bool ss_equals_ds;
    u32 sp;
    u8 flags;
    u16 heap_end;
    u32 top;
  } rows[] = {
      {"loader's SP kept, rounded to 4", true, 0xfff2, 0x81, 0xfe00, 0xfff0},
      {"loader's SP 0", true, 0, 0x81, 0xfe00, 0xfffc},
      {"iPXE-like", true, 0x9000, 0x81, 0x8e00, 0x9000},
      // SS differs: the stack ends where the loader's heap-and-stack area
      // does, 0x200 above heap_end_offset.
      {"made-up stack below the loader's area end", false, 0x7000, 0x80, 0x8e00, 0x9000},
      {"area end above 0xFFFF", false, 0x7000, 0x80, 0xfe00, 0xfffc},
      {"area end 0xFE01", false, 0x7000, 0x80, 0xfc01, 0xfe00},
      {"no heap end: 0x400 above the image", false, 0x7000, 0x00, 0xfe00, image_end + 0x400},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.top, setup_stack_top(r.ss_equals_ds, r.sp, r.flags, r.heap_end, image_end));
  }
}

TEST(SetupEntry, HeapEnd) {
  constexpr u32 image_end = 0x5a00;
  // QEMU -kernel: heap end 0xFE00, stack at 0xFFF0: the heap stops 1 KiB below SP.
  EXPECT_EQ(0xfbf0u, setup_heap_end_for(0x81, 0xfe00, 0xfff0, image_end));
  // iPXE: 0x8E00 with SP 0x9000.
  EXPECT_EQ(0x8c00u, setup_heap_end_for(0x81, 0x8e00, 0x9000, image_end));
  // A made-up stack at heap_end_offset + 0x200: the heap ends 0x400 below it.
  EXPECT_EQ(0x8c00u, setup_heap_end_for(0x80, 0x8e00, setup_stack_top(false, 0, 0x80, 0x8e00, image_end),
                                        image_end));
  // Stack far above: the field's area end.
  EXPECT_EQ(0x8200u, setup_heap_end_for(0x81, 0x8000, 0xfff0, image_end));
  // No heap end from the loader: empty heap.
  EXPECT_EQ(image_end, setup_heap_end_for(0x01, 0xfe00, 0xfff0, image_end));
}

constexpr u32 qemu64_leaf1_edx = 0x078bfbfd;
constexpr u32 qemu64_ext_edx = 0x2193fbfd;

class SetupMain : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fake_cpu();
    reset_fake_setup();
    fake_processor& cpu = fake_cpu();
    cpu.set_cpuid(0, {0xd, 0x68747541, 0x444d4163, 0x69746e65});
    cpu.set_cpuid(1, {0x00060fb1, 0, 0, qemu64_leaf1_edx});
    cpu.set_cpuid(0x80000000, {0x8000000a, 0, 0, 0});
    cpu.set_cpuid(0x80000001, {0, 0, 0, qemu64_ext_edx});
    header().load_flag_bits = 0x81;
    header().heap_end_offset = 0xfe00;
    header().protected_entry = 0x100000;
    header().setup_move_bytes = 0x8000;
  }
  void TearDown() override { reset_fake_cpu(); }

  // The header the loader filled, at its segment offsets.
  boot_header& header() { return *reinterpret_cast<boot_header*>(segment_pointer(0x1f1)); }
  void set_command_line(const std::string& line, u32 at = 0x20000) {
    std::memcpy(fake_far_pointer(at), line.c_str(), line.size() + 1);
    header().cmdline_address = at;
  }
  // Runs setup_main to its switch (or halt); false when it halted.
  bool run_setup(setup_switched* switched = nullptr) {
    try {
      setup_main();
    } catch (const setup_switched& s) {
      if (switched) *switched = s;
      return true;
    } catch (const cpu_halted&) {
      return false;
    }
    return false;
  }
  // The events from the first one equal to from, without the disk and
  // video probes' BIOS calls.
  std::vector<std::string> events_from(const std::string& from) {
    const auto& all = fake_setup().events;
    auto it = std::find(all.begin(), all.end(), from);
    std::vector<std::string> out;
    for (; it != all.end(); ++it)
      if (it->rfind("int 13", 0) != 0 && it->rfind("int 10", 0) != 0) out.push_back(*it);
    return out;
  }
};

TEST_F(SetupMain, StepOrderAndExit) {
  set_command_line("earlyprintk=serial quiet");
  header().protected_entry = 0x200000;  // a loader's moved entry is obeyed
  setup_switched s{};
  ASSERT_TRUE(run_setup(&s));
  const std::vector<std::string> expected = {
      "int 15 ec00", "int 15 e820", "int 15 e801", "int 15 8800", "int 16 0200", "int 16 0305",
      "int 15 e980",
      // interrupts off and NMI masked, A20 (on already), coprocessor, PICs
      "cli", "port 70<-80", "port f0<-0", "port f1<-0", "port a1<-ff", "port 21<-fb",
      "lidt", "lgdt", "switch"};
  EXPECT_EQ(expected, events_from("int 15 ec00"));
  // The target operating mode announced: long mode only (BX = 2).
  const auto announce = fake_setup().calls_to(0x15, 0xec);
  ASSERT_EQ(1u, announce.size());
  EXPECT_EQ(0xec00u, announce[0].eax);
  EXPECT_EQ(2u, announce[0].ebx);
  EXPECT_EQ(u32{fake_setup_segment} * 16 + fake_setup_state_offset, s.block_linear);
  EXPECT_EQ(0x200000u, s.entry);
  EXPECT_EQ(0x0000u, u16{fake_setup().idtr.limit});
  EXPECT_EQ(0x0u, u32{fake_setup().idtr.base});
  EXPECT_EQ(0x27u, u16{fake_setup().gdtr.limit});
  // The block holds the loader's header.
  EXPECT_EQ(0x200000u, u32{setup_data.block.header_copy.protected_entry});
  EXPECT_EQ(0xfe00u, u16{setup_data.block.header_copy.heap_end_offset});
  EXPECT_EQ(0xfbf0u, setup_data.setup_heap_end);
  // The CPU check ran before the first BIOS probe.
  EXPECT_FALSE(fake_cpu().cpuid_log.empty());
}

TEST_F(SetupMain, RealModeHookReplacesInterruptMasking) {
  header().realmode_hook = 0x12340010;
  ASSERT_TRUE(run_setup());
  const std::vector<std::string> expected = {"far call",    "port f0<-0",  "port f1<-0", "port a1<-ff",
                                             "port 21<-fb", "lidt",        "lgdt",       "switch"};
  EXPECT_EQ(expected, events_from("far call"));
  EXPECT_EQ(std::vector<u32>{0x12340010}, fake_setup().far_calls);
  EXPECT_FALSE(fake_setup().interrupts_disabled);
}

// The video step on a BIOS without VGA or VBE, asked to keep the mode: the
// text screen and cursor as the BIOS reports them, 25 rows, the EDID "none"
// (0x13 bytes), the request written back as it was.
TEST_F(SetupMain, VideoStepRecordsTheTextScreen) {
  const u16 columns = 80, cell_height = 16;
  std::memcpy(fake_far_pointer(0x44a), &columns, 2);
  std::memcpy(fake_far_pointer(0x485), &cell_height, 2);
  fake_setup().answer_ah(0x10, 0x03, [](const bios_register_block&, bios_register_block& out) {
    out.edx = 0x0305;  // row 3, column 5
    out.ecx = 0x2000;  // cursor start line with the disable bit
  });
  fake_setup().answer_ah(0x10, 0x0f, [](const bios_register_block&, bios_register_block& out) {
    out.eax = 0x5083;  // mode 3 with bit 7, 80 columns
    out.ebx = 0x0100;  // page 1
  });
  header().video_mode_request = 0x0f04;
  ASSERT_TRUE(run_setup());
  const display_record& d = setup_data.block.display_record;
  EXPECT_EQ(5, d.cursor_column);
  EXPECT_EQ(3, d.cursor_row);
  EXPECT_EQ(1, d.cursor_flags);
  EXPECT_EQ(3, d.bios_video_mode);
  EXPECT_EQ(1, u16{d.bios_video_page});
  EXPECT_EQ(16, u16{d.char_cell_height});
  EXPECT_EQ(80, d.text_columns);
  EXPECT_EQ(25, d.text_lines);
  for (u8 b : setup_data.block.edid_copy) EXPECT_EQ(0x13, b);
  EXPECT_EQ(0x0f04u, u16{setup_data.block.header_copy.video_mode_request});
}

TEST_F(SetupMain, SwitchGdt) {
  EXPECT_EQ(0u, setup_gdt[0]);
  EXPECT_EQ(0u, setup_gdt[1]);
  EXPECT_EQ(0x00cf9b000000ffffu, setup_gdt[2]);
  EXPECT_EQ(0x00cf93000000ffffu, setup_gdt[3]);
  EXPECT_EQ(0x0000890010000067u, setup_gdt[4]);
}

TEST_F(SetupMain, OldCommandLineProtocol) {
  const struct {
    u32 cmdline;
    u16 magic, offset;
    u32 expected;
  } rows[] = {
      {0, 0xa33f, 0x1000, u32{fake_setup_segment} * 16 + 0x1000},
      {0, 0xa33f, 0x8000, 0x98000},
      {0, 0x1234, 0x1000, 0},
      {0x20000, 0xa33f, 0x1000, 0x20000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.offset);
    SetUp();
    header().cmdline_address = r.cmdline;
    std::memcpy(segment_pointer(0x20), &r.magic, 2);
    std::memcpy(segment_pointer(0x22), &r.offset, 2);
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(r.expected, u32{setup_data.block.header_copy.cmdline_address});
  }
}

TEST_F(SetupMain, Messages) {
  const struct {
    const char* name;
    u32 cmdline_at;  // 0: none
    const char* line;
    u8 flags;
    const char* expected;  // the text's start; nullptr: no "early console"
  } rows[] = {
      {"no command line counts as debug", 0, "", 0x81, "early console in setup code\r\n"},
      {"out of reach counts as debug", 0x100000, "", 0x81, "early console in setup code\r\n"},
      {"debug", 0x20000, "debug quiet", 0x81, "early console in setup code\r\n"},
      {"debug=1 is not the flag", 0x20000, "debug=1 quiet", 0x81, nullptr},
      {"ancient loader", 0x20000, "quiet", 0x01,
       "WARNING: Ancient bootloader, some functionality may be limited!\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    header().load_flag_bits = r.flags;
    if (r.cmdline_at == 0x20000)
      set_command_line(r.line);
    else
      header().cmdline_address = r.cmdline_at;
    ASSERT_TRUE(run_setup());
    const std::string& t = fake_setup().teletype;
    if (r.expected)
      EXPECT_EQ(r.expected, t.substr(0, std::string(r.expected).size()));
    else
      EXPECT_EQ(std::string::npos, t.find("early console")) << t;
    if (r.flags == 0x01) {
      EXPECT_EQ(setup_image_end_offset(), setup_data.setup_heap_end);
      EXPECT_EQ(0, setup_data.block.mbr_signature_count);
    }
  }
}

int a20_gate_fails() { return -1; }

// Every A20 method failed: the message, then a halt before any port of the
// switch is touched.
TEST_F(SetupMain, HaltsWhenA20DoesNotOpen) {
  install_setup_port_ops();
  try {
    protected_mode_prepare_with(a20_gate_fails);
    FAIL() << "protected_mode_prepare returned";
  } catch (const setup_switched&) {
    FAIL() << "switched to protected mode without A20";
  } catch (const cpu_halted&) {
  }
  EXPECT_EQ("A20 gate not responding, unable to boot...\r\n", fake_setup().teletype);
  const std::vector<std::string> expected = {"cli", "port 70<-80"};
  EXPECT_EQ(expected, events_from("cli"));
}

TEST_F(SetupMain, HaltsOnUnfitCpu) {
  set_command_line("quiet");
  fake_cpu().set_cpuid(0x80000001, {0, 0, 0, 0});  // no long mode
  EXPECT_FALSE(run_setup());
  EXPECT_EQ(
      "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
      "Unable to boot - please use a kernel appropriate for your CPU.\r\n",
      fake_setup().teletype);
  EXPECT_TRUE(fake_setup().calls_to(0x15, 0xe8).empty());  // no probe after the refusal

}

}  // namespace
