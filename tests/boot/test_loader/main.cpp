// The test loader: a multiboot program that does what a boot loader does for
// the boot image's direct roads. It reads the image's boot header, builds the
// boot parameter block (clean, or dirty with the sentinel set), the command
// line, the memory map from the multiboot map, names the initial RAM disk,
// copies the protected-mode image to its load address and enters the 32-bit
// entry, or builds long-mode tables of its own (4- or 5-level, mapping only
// what the 64-bit entry is promised) and enters the 64-bit entry. The memory
// plan is in loader.ld. Everything it says goes to COM1 as "loader: " lines.
#include "cc_blob_offer.h"
#include "console.h"
#include "loader.h"
#include "loader_logic.h"
#include "long_mode.h"
#include "multiboot_info.h"
#include "probe-kernel/probe_kernel.h"
#include "processor.h"
#include "uefi_handoff.h"

using namespace test_loader;

namespace {

struct tsc_record_layout {
  extra_data_record header;
  u64 tsc;
};

alignas(4096) boot_parameter_block block_page;
alignas(4096) char kernel_cmdline[cmdline_buffer_bytes];
alignas(4096) tsc_record_layout tsc_record;
multiboot_inputs inputs;
char error_text[160];

}  // namespace

extern "C" void loader_main(u32 magic, u32 info_address) {
  serial_init();
  say("loader: test loader started\n");
  if (magic != multiboot::loader_magic) fail("not started by a multiboot boot loader");
  read_multiboot_info(reinterpret_cast<const multiboot::info*>(uintptr_t(info_address)), &inputs);
  say("loader: command line: ");
  say(inputs.cmdline);
  say("\n");

  scenario s;
  if (const char* error = parse_scenario(inputs.cmdline, &s, error_text, sizeof error_text))
    fail(error);
  const processor cpu = probe_processor();

  for (u32 i = 0; i < inputs.module_count; ++i) {
    say(i == 0 ? "loader: boot image" : "loader: initrd");
    say_pair("start", inputs.modules[i].mod_start);
    say_pair("end", inputs.modules[i].mod_end);
    say("\n");
  }
  const u8* file = reinterpret_cast<const u8*>(uintptr_t(inputs.modules[0].mod_start));
  const u32 file_bytes = inputs.modules[0].mod_end - inputs.modules[0].mod_start;
  if (file_bytes < 0x400) fail("the boot image file is shorter than its boot header");
  const auto& header =
      *reinterpret_cast<const boot_header*>(file + boot_header_file_offset);
  if (header.header_magic != header_magic_hdrs) fail("the boot image has no boot header (no \"HdrS\" at 0x202)");
  const u32 setup_bytes = (u32(header.setup_sector_count) + 1) * 512;
  if (setup_bytes >= file_bytes) fail("the boot image has no protected-mode part after its setup sectors");
  const u32 image_bytes = file_bytes - setup_bytes;
  if (u64(header.image_paragraphs) * 16 > image_bytes)
    fail("image_paragraphs names more bytes than the file holds after the setup sectors");

  memory_plan plan;
  if (!plan_memory(s.load_address, header.load_alignment, header.reserve_bytes, &plan))
    fail("load_alignment is not a power of two");
  const u64 loader_start = address_of(loader_image_start), loader_end = address_of(loader_image_end);
  if (s.check_buffer) {
    if (plan.busy_end > 0x100000000ull) fail("the image's buffer would end above 4 GiB");
    if (ranges_overlap(plan.load, plan.busy_end, loader_start, loader_end))
      fail_range("the image's memory", plan.load, plan.busy_end, "overlaps the loader", loader_start,
                 loader_end);
    for (u32 i = 0; i < inputs.module_count; ++i) {
      const multiboot::module& m = inputs.modules[i];
      if (ranges_overlap(plan.load, plan.busy_end, m.mod_start, m.mod_end))
        fail_range("the image's memory", plan.load, plan.busy_end, "overlaps a module", m.mod_start,
                   m.mod_end);
    }
    if (!inside_usable_memory(inputs.memory_map, inputs.memory_map_count, plan.load, plan.busy_end))
      fail_range("the image's memory", plan.load, plan.busy_end, "is not usable RAM", 0, 0);
  } else {
    // Entered anyway, the image must refuse the buffer before it writes into
    // it; the copied image itself must still fit where it is put.
    const u64 image_end = s.load_address + image_bytes;
    if (ranges_overlap(s.load_address, image_end, loader_start, loader_end))
      fail_range("the image", s.load_address, image_end, "overlaps the loader", loader_start,
                 loader_end);
    for (u32 i = 0; i < inputs.module_count; ++i) {
      const multiboot::module& m = inputs.modules[i];
      if (ranges_overlap(s.load_address, image_end, m.mod_start, m.mod_end))
        fail_range("the image", s.load_address, image_end, "overlaps a module", m.mod_start, m.mod_end);
    }
    say("loader: warning: the image's buffer is not checked (checkbuffer=0)\n");
  }

  u32 initrd_address = 0, initrd_length = 0;
  if (inputs.module_count > 1) {
    initrd_address = inputs.modules[1].mod_start;
    initrd_length = inputs.modules[1].mod_end - inputs.modules[1].mod_start;
    if (u64(initrd_address) + initrd_length - 1 > header.initrd_limit && initrd_length)
      fail("the initrd lies above the image's initrd_limit");
  }

  u32 cmdline_address = 0;
  if (s.has_cmdline) {
    u32 length = s.cmdline_length;
    const u32 limit = header.cmdline_max < cmdline_buffer_bytes - 1 ? header.cmdline_max
                                                                    : cmdline_buffer_bytes - 1;
    if (length > limit) {
      say("loader: warning: kernel command line cut to cmdline_max bytes\n");
      length = limit;
    }
    for (u32 i = 0; i < length; ++i) kernel_cmdline[i] = s.cmdline[i];
    kernel_cmdline[length] = 0;
    s.cmdline = kernel_cmdline;
    s.cmdline_length = length;
    cmdline_address = address_of(kernel_cmdline);
  }

  const bool with_tsc = s.tsc_record && cpu.tsc;
  const u32 rsdp = find_bios_rsdp();
  if (s.uefi && rsdp == 0)
    fail("no ACPI root pointer in 0xe0000-0xfffff to offer through the configuration tables");
  u32 records = 0;
  u64 chain_head = 0;
  if (with_tsc) {
    tsc_record.header = extra_data_record{0, PROBE_TSC_RECORD_TYPE, sizeof(u64)};
    tsc_record.tsc = 0;
    chain_head = address_of(&tsc_record);
    ++records;
  }
  build_block(&block_page, block_inputs{file, s.dirty_block, s.screen, s.load_address,
                                        cmdline_address, initrd_address, initrd_length, 0,
                                        inputs.memory_map, inputs.memory_map_count});
  if (s.uefi) {
    const u32 type4 =
        build_uefi_handoff(&block_page, rsdp, s.unaccepted, inputs.memory_map, inputs.memory_map_count);
    if (with_tsc)
      tsc_record.header.next_record = type4;
    else
      chain_head = type4;
    ++records;
  }
  if (s.cc_blob) {
    // Ahead of the other records: the image takes the first type-7 record.
    chain_head = offer_cc_blob(&block_page, chain_head);
    ++records;
  }
  block_page.header_copy.extra_data_head = chain_head;

  // What the image must leave alone besides the block, the command line and
  // the initial RAM disk: the records, and the memory map it may choose from.
  for (u64 at = chain_head; at != 0;) {
    const auto* record = reinterpret_cast<const extra_data_record*>(uintptr_t(at));
    say("loader: record");
    say_pair("address", at);
    say_pair("type", record->record_type);
    say_pair("bytes", sizeof(extra_data_record) + record->body_length);
    say("\n");
    at = record->next_record;
  }
  for (u32 i = 0; i < block_page.legacy_map_count; ++i) {
    const memory_map_entry& e = block_page.legacy_memory_map[i];
    say("loader: memory");
    say_pair("base", e.base_address);
    say_pair("length", e.length);
    say_number("type", e.range_type);
    say("\n");
  }

  memmove(reinterpret_cast<void*>(uintptr_t(s.load_address)), file + setup_bytes, image_bytes);

  say("loader: handoff");
  say_number("entry", u32(s.entry));
  say_number("levels", s.entry == 64 ? u32(s.levels) : 0u);
  say_pair("load", plan.load);
  say_pair("output", plan.output);
  say_pair("reserve", header.reserve_bytes);
  say_pair("block", address_of(&block_page));
  say_pair("cmdline", cmdline_address);
  say_number("cmdline_length", s.has_cmdline ? s.cmdline_length : 0u);
  say_pair("initrd", initrd_address);
  say_pair("initrd_length", initrd_length);
  say_pair("tsc_record", with_tsc ? address_of(&tsc_record) : 0u);
  say_pair("rsdp", rsdp);
  say_number("map_count", block_page.legacy_map_count);
  say_number("records", records);
  say_number("uefi", s.uefi);
  say_number("ccblob", s.cc_blob);
  say_number("dirty", s.dirty_block);
  say("\n");

  const u32 tsc_slot = with_tsc ? address_of(&tsc_record.tsc) : 0u;
  if (s.entry == 32) {
    say("loader: entering the 32-bit entry\n");
    enter_entry32(u32(s.load_address), address_of(&block_page), tsc_slot, s.set_df);
  }
  const u32 tsc_address = with_tsc ? address_of(&tsc_record) : 0u;
  const long_mode_handoff handoff{
      address_of(&block_page),
      cmdline_address,
      s.has_cmdline ? u64(cmdline_address) + s.cmdline_length + 1 : 0u,
      tsc_address,
      with_tsc ? u64(tsc_address) + sizeof tsc_record : 0u,
      initrd_address,
      u64(initrd_address) + initrd_length,
      tsc_slot};
  enter_long_mode(s, cpu, plan, handoff);
}
