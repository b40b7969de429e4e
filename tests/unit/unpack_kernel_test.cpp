// Unpacking of the kernel payload: decompression into a host buffer,
// placement of the segments and relocation, checked against the kernel ELF's
// own program headers and relocation sections; the in-place layout; and the
// failure cases with their exact messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

#include "fakes/fake_carried_payload.h"
#include "fakes/state_guard.h"
#include "loader/loader_state.h"
#include "support/aligned_buffer.h"
#include "fakes/fake_processor.h"
#include "support/payload_files.h"
#include "fakes/fake_uart.h"
#include "loader/console.h"
#include "elf64.h"
#include "loader/heap.h"
#include "loader/unpack_kernel.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"

namespace {

constexpr u64 mib = 0x100000;

template <typename T>
T read_at(const std::vector<u8>& bytes, u64 offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The kernel ELF read on its own terms, independently of the payload tool:
// its loadable segments, and every field that an absolute relocation in a
// loaded section computed from an address inside the kernel, with S + A.
struct relocated_field {
  u64 offset;  // from the kernel's start
  u32 width;   // 8 or 4
  u64 value;   // S + A, as linked
};

struct kernel_elf {
  std::vector<u8> file;
  elf64_header header{};
  std::vector<elf64_program_header> loads;
  std::vector<relocated_field> fields;
};

kernel_elf read_kernel_elf(const std::string& path) {
  kernel_elf k;
  k.file = read_file(path);
  k.header = read_at<elf64_header>(k.file, 0);
  for (u32 i = 0; i < k.header.e_phnum; ++i) {
    auto ph = read_at<elf64_program_header>(k.file, k.header.e_phoff + i * 56);
    if (ph.p_type == pt_load) k.loads.push_back(ph);
  }
  std::vector<elf64_section_header> sections(k.header.e_shnum);
  for (u32 i = 0; i < sections.size(); ++i)
    sections[i] = read_at<elf64_section_header>(k.file, k.header.e_shoff + i * 64);
  for (const auto& rs : sections) {
    if (rs.sh_type != sht_rela || !(sections[rs.sh_info].sh_flags & shf_alloc)) continue;
    const auto& symtab = sections[rs.sh_link];
    for (u64 off = rs.sh_offset; off < rs.sh_offset + rs.sh_size; off += sizeof(elf64_rela)) {
      auto r = read_at<elf64_rela>(k.file, off);
      u32 kind = rela_kind(r.r_info);
      if (kind != r_x86_64_64 && kind != r_x86_64_32 && kind != r_x86_64_32s) continue;
      auto sym = read_at<elf64_symbol>(k.file, symtab.sh_offset + rela_symbol(r.r_info) * 24ull);
      if (sym.st_shndx == shn_undef || sym.st_shndx >= shn_lo_reserved) continue;
      k.fields.push_back({r.r_offset - kernel_link_virtual, kind == r_x86_64_64 ? 8u : 4u,
                          sym.st_value + static_cast<u64>(r.r_addend)});
    }
  }
  return k;
}

// A zstd frame of raw (stored) blocks without a checksum: lets a test hand
// the unpacking any decompressed data it likes.
std::vector<u8> stored_frame(const std::vector<u8>& data) {
  std::vector<u8> frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0};  // magic; single segment, 8-byte size
  u64 size = data.size();
  frame.insert(frame.end(), reinterpret_cast<u8*>(&size), reinterpret_cast<u8*>(&size) + 8);
  u64 at = 0;
  do {
    u32 block = static_cast<u32>(std::min<u64>(data.size() - at, 128 * 1024));
    bool last = at + block == data.size();
    u32 block_header = (block << 3) | (last ? 1 : 0);
    frame.insert(frame.end(), reinterpret_cast<u8*>(&block_header), reinterpret_cast<u8*>(&block_header) + 3);
    frame.insert(frame.end(), data.begin() + at, data.begin() + at + block);
    at += block;
  } while (at < data.size());
  u32 length = static_cast<u32>(size);
  frame.insert(frame.end(), reinterpret_cast<u8*>(&length), reinterpret_cast<u8*>(&length) + 4);
  return frame;
}

// The decompressed data, as a reference for what the loader starts from.
std::vector<u8> decompress(const std::vector<u8>& payload, u64 bytes) {
  std::vector<u8> out(bytes);
  // The library as the image builds it allocates nothing: give it its context.
  std::vector<u64> workspace(ZSTD_estimateDCtxSize() / 8 + 1);
  ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size() * 8);
  size_t r = ZSTD_decompressDCtx(dctx, out.data(), out.size(), payload.data(), payload.size() - 4);
  EXPECT_EQ(bytes, r) << ZSTD_getErrorName(r);
  return out;
}

std::vector<std::string> callback_messages;
void record_message(const char* message) { callback_messages.emplace_back(message); }

struct kernel_files {
  const char* name;
  const char* elf;
  const char* prefix;  // of the payload tool's .payload and .env
};
const kernel_files fixture_kernel = {"fixture", FIXTURE_KERNEL_ELF, FIXTURE_KERNEL_PREFIX};
const kernel_files probe_kernel = {"probe", PROBE_KERNEL_ELF, PROBE_KERNEL_PREFIX};

class UnpackKernelBase : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  void load(const kernel_files& kernel) {
    reset_fake_cpu();
    callback_messages.clear();
    loader_data.boot_heap = {};  // as on the UEFI road: the routine sets the heap up
    attach_loader_serial_console(uart);
    elf = read_kernel_elf(kernel.elf);
    payload = read_file(std::string(kernel.prefix) + ".payload");
    env = read_constants(std::string(kernel.prefix) + ".env");
    constants = {static_cast<u32>(env["payload_bytes"]), static_cast<u32>(env["decompressed_bytes"]),
                 env["kernel_memory_extent"], env["main_code_length"], env["entry_code_offset"],
                 env["entry_code_length"], env["relocation_limit"]};
    region_bytes = kernel_region_bytes(constants);
  }
  void TearDown() override {
    reset_fake_cpu();
    fake_kernel_payload = {};
  }

  s64 unpack(const std::vector<u8>& bytes, const link_constants& c, aligned_buffer& region, u64 virt) {
    fake_kernel_payload = {bytes.data(), c};
    return decompress_place_relocate_kernel(region.address(), virt, record_message);
  }

  // Every segment byte-identical to the ELF's at p_paddr - 16 MiB except for
  // the relocated fields, which hold S + A moved by delta; everything else
  // as decompression left it after the moves; nothing written past the
  // decompressed data.
  void expect_placed(const aligned_buffer& region, u64 virt, bool region_was_filled = true) {
    const u64 delta = virt - kernel_link_physical;
    std::vector<u8> expected = decompress(payload, constants.decompressed_bytes);
    for (const auto& ph : elf.loads)
      std::memmove(expected.data() + ph.p_paddr - kernel_link_physical, expected.data() + ph.p_offset,
                   ph.p_filesz);
    for (const auto& ph : elf.loads)
      ASSERT_EQ(0, std::memcmp(expected.data() + ph.p_paddr - kernel_link_physical,
                               elf.file.data() + ph.p_offset, ph.p_filesz));
    for (const auto& f : elf.fields) {
      u64 moved = f.value + delta;
      if (f.width == 8) {
        ASSERT_EQ(f.value, read_at<u64>(expected, f.offset)) << std::hex << f.offset;
        std::memcpy(expected.data() + f.offset, &moved, 8);
      } else {
        ASSERT_EQ(static_cast<u32>(f.value), read_at<u32>(expected, f.offset)) << std::hex << f.offset;
        u32 low = static_cast<u32>(moved);
        std::memcpy(expected.data() + f.offset, &low, 4);
      }
    }
    for (u64 i = 0; i < expected.size(); ++i)
      ASSERT_EQ(expected[i], region.data[i]) << "region offset 0x" << std::hex << i << " virt 0x" << virt;
    if (!region_was_filled) return;
    for (u64 i = expected.size(); i < region.size; ++i)
      ASSERT_EQ(aligned_buffer::untouched, region.data[i]) << "written past the data at 0x" << std::hex << i;
  }

  // The image's copy at the top of a buffer of reserve bytes, its payload at
  // image offset in_place_payload_offset, its code and data after it; the
  // output at the bottom.
  static constexpr u64 in_place_payload_offset = 0x2cc;
  u64 in_place_image_extent() const {
    return align_up(in_place_payload_offset + payload.size() + 0x4a000, 0x1000);
  }
  u64 in_place_tail() { return in_place_image_extent() - in_place_payload_offset - env["frame_bytes"]; }
  s64 unpack_in_place(u64 reserve) {
    aligned_buffer buffer(std::max(reserve, region_bytes));
    u8* copy = buffer.data + reserve - in_place_image_extent();
    std::memcpy(copy + in_place_payload_offset, payload.data(), payload.size());
    fake_kernel_payload = {copy + in_place_payload_offset, constants};
    loader_data.boot_heap = {};
    callback_messages.clear();
    s64 result = decompress_place_relocate_kernel(buffer.address(), kernel_link_physical, record_message);
    if (result == 0) expect_placed(buffer, kernel_link_physical, false);
    return result;
  }

  // The fixture's decompressed data with its relocation list replaced.
  std::vector<u8> image_with_list(const std::vector<u32>& list) {
    std::vector<u8> image = decompress(payload, constants.decompressed_bytes);
    image.resize(env["relocation_list_offset"]);
    for (u32 word : list)
      image.insert(image.end(), reinterpret_cast<u8*>(&word), reinterpret_cast<u8*>(&word) + 4);
    return image;
  }

  fake_uart uart{0x3f8};
  kernel_elf elf;
  std::vector<u8> payload;
  std::map<std::string, u64> env;
  link_constants constants{};
  u64 region_bytes = 0;
};

// Cases built from the fixture kernel's data.
class UnpackKernel : public UnpackKernelBase {
 protected:
  void SetUp() override { load(fixture_kernel); }
};

// Cases run on the fixture and on the real probe kernel.
class UnpackEachKernel : public UnpackKernelBase,
                         public ::testing::WithParamInterface<kernel_files> {
 protected:
  void SetUp() override { load(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Kernels, UnpackEachKernel, ::testing::Values(fixture_kernel, probe_kernel),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel's region: the decompressed data or the running kernel, whichever
// is larger, in whole 2 MiB units.
TEST(KernelRegionBytes, EachTermDecidesOneRow) {
  const struct {
    const char* row;
    u32 decompressed_bytes;
    u64 kernel_memory_extent;
    u64 region_bytes;
  } rows[] = {
      {"decompressed data larger", 0x4004a8, 0x248000, 0x600000},
      {"zero data make the kernel larger", 0x300000, 0x4100000, 0x4200000},
      {"a whole number of 2 MiB units", 0x400000, 0x200000, 0x400000},
      {"one byte past 2 MiB units", 0x400001, 0x200000, 0x600000},
  };
  for (const auto& r : rows) {
    link_constants c{};
    c.decompressed_bytes = r.decompressed_bytes;
    c.kernel_memory_extent = r.kernel_memory_extent;
    EXPECT_EQ(r.region_bytes, kernel_region_bytes(c)) << r.row;
  }
}

TEST(UnpackKernelWorkspace, IsTheLibrarysContextSize) {
  EXPECT_EQ(ZSTD_estimateDCtxSize(), zstd_workspace_bytes);
}

TEST_P(UnpackEachKernel, KernelHasWhatTheTestsNeed) {
  ASSERT_GE(elf.loads.size(), 2u);
  int wide = 0, narrow = 0;
  for (const auto& f : elf.fields) (f.width == 8 ? wide : narrow)++;
  EXPECT_EQ(env["relocations_64"], u64(wide));
  EXPECT_EQ(env["relocations_32"], u64(narrow));
  EXPECT_GT(narrow, 0);
  EXPECT_GT(constants.kernel_memory_extent, elf.loads.back().p_filesz + elf.loads.back().p_paddr - kernel_link_physical);
}

TEST_P(UnpackEachKernel, PlacesAndRelocatesForEveryVirtualOffset) {
  std::vector<u64> offsets = {kernel_link_physical, kernel_link_physical + 2 * mib,
                              align_up(kernel_virtual_span - region_bytes, 2 * mib) - 0};
  offsets.back() = (kernel_virtual_span - region_bytes) & ~(2 * mib - 1);
  std::mt19937_64 random(20261221);
  for (int i = 0; i < 6; ++i)
    offsets.push_back(kernel_link_physical +
                      (random() % ((offsets.back() - kernel_link_physical) / (2 * mib) + 1)) * 2 * mib);
  for (u64 virt : offsets) {
    aligned_buffer region(region_bytes);
    loader_data.boot_heap = {};
    ASSERT_EQ(static_cast<s64>(elf.header.e_entry - kernel_link_physical),
              unpack(payload, constants, region, virt));
    EXPECT_TRUE(callback_messages.empty());
    expect_placed(region, virt);
    // Both blocks released: the heap is back at its start.
    EXPECT_EQ(pointer_to_phys(loader_heap_region), loader_data.boot_heap.heap_base);
    EXPECT_EQ(loader_data.boot_heap.heap_base + loader_heap_bytes, loader_data.boot_heap.heap_limit);
    EXPECT_EQ(0, loader_data.boot_heap.live_allocations);
    EXPECT_EQ(loader_data.boot_heap.heap_base, loader_data.boot_heap.next_free);
  }
}

TEST_P(UnpackEachKernel, LinkedOffsetNeverReadsTheList) {
  // A list with no terminating 0 word and entries far outside the kernel.
  std::vector<u8> image = image_with_list(std::vector<u32>(64, 0xdeadbeef));
  link_constants c = constants;
  std::vector<u8> frame = stored_frame(image);
  c.payload_bytes_copy = static_cast<u32>(frame.size());
  c.decompressed_bytes = static_cast<u32>(image.size());
  aligned_buffer region(region_bytes);
  EXPECT_EQ(0, unpack(frame, c, region, kernel_link_physical));
  for (const auto& ph : elf.loads)
    EXPECT_EQ(0, std::memcmp(region.data + ph.p_paddr - kernel_link_physical,
                             elf.file.data() + ph.p_offset, ph.p_filesz));
}

// The image's own layout: the payload inside the image's copy at the top of
// the reserved buffer, the output at its bottom. With the exact margin the
// frame ends margin bytes above the decompressed data (the least buffer that
// the image tool's reserve_bytes formula allows for in-place decompression).
TEST_P(UnpackEachKernel, DecompressesInPlaceWithTheLibrarysMargin) {
  const u64 margin = env["decompression_margin"];
  EXPECT_EQ(0, unpack_in_place(constants.decompressed_bytes + margin + in_place_tail()));
  EXPECT_TRUE(callback_messages.empty());
}

// A block less of margin lets the decoder overtake input it has still to
// read: the frame comes out corrupt.
TEST_F(UnpackKernel, InPlaceFailsWithABlockLessMargin) {
  const u64 margin = env["decompression_margin"] - ZSTD_BLOCKSIZE_MAX;
  EXPECT_EQ(-1, unpack_in_place(constants.decompressed_bytes + margin + in_place_tail()));
  EXPECT_EQ(std::vector<std::string>{"ZSTD-compressed data is corrupt"}, callback_messages);
}

TEST_F(UnpackKernel, ReportsEachLibraryError) {
  const struct {
    u32 code;
    const char* message;
  } cases[] = {
      {64, "ZSTD decompressor ran out of memory"},
      {10, "Input is not in the ZSTD format (wrong magic bytes)"},
      {20, "ZSTD-compressed data is corrupt"},
      {22, "ZSTD-compressed data is corrupt"},
      {70, "ZSTD-compressed data is corrupt"},
      {72, "ZSTD-compressed data is probably corrupt"},
      {14, "ZSTD-compressed data is probably corrupt"},
  };
  for (const auto& c : cases) {
    callback_messages.clear();
    EXPECT_EQ(-1, report_zstd_error(0 - u64{c.code}, record_message));
    EXPECT_EQ(std::vector<std::string>{c.message}, callback_messages) << c.code;
  }
}

// Failures and boundaries, each with its result, callback message and
// fatal message.
TEST_F(UnpackKernel, FailureCases) {
  constexpr s64 halts = 0x7fff'0000'0000'0000;  // marks a case that must halt
  constexpr u64 relocated = kernel_link_physical + 4 * mib;  // virt of the relocating cases
  const u64 delta = relocated - kernel_link_physical;
  const u64 limit = constants.relocation_limit;
  const u64 data_field = elf.loads[1].p_paddr - kernel_link_physical + 0x40;  // inside fixture_data
  const u32 data_entry = static_cast<u32>(kernel_link_virtual + data_field);

  struct failure_case {
    const char* name;
    std::function<void(std::vector<u8>& payload, link_constants& c, u64& virt)> prepare;
    s64 result;
    const char* callback;  // "" for none
    const char* halt;      // "" for none
    std::function<void(const aligned_buffer& region)> check;
  };
  auto stored = [&](std::vector<u8> image) {
    return [image](std::vector<u8>& p, link_constants& c, u64&) {
      p = stored_frame(image);
      c.payload_bytes_copy = static_cast<u32>(p.size());
      c.decompressed_bytes = static_cast<u32>(image.size());
    };
  };
  auto with_list = [&](std::vector<u32> list, u32 field_value) {
    std::vector<u8> image = image_with_list(list);
    u64 file_offset = elf.loads[1].p_offset + 0x40;
    std::memcpy(image.data() + file_offset, &field_value, 4);
    auto put_image = stored(image);
    return [put_image](std::vector<u8>& p, link_constants& c, u64& virt) {
      put_image(p, c, virt);
      virt = relocated;
    };
  };
  // The limit lies past every segment's stored bytes, where the moves leave
  // the decompressed data as it was.
  const std::vector<u8> plain = decompress(payload, constants.decompressed_bytes);
  for (const auto& ph : elf.loads) ASSERT_LE(ph.p_paddr - kernel_link_physical + ph.p_filesz, limit);
  std::vector<u8> bad_elf_magic = plain;
  bad_elf_magic[1] = 'e';
  std::vector<u8> bad_alignment = plain;
  {
    // The second LOAD header's p_align.
    u32 load = 0;
    for (u32 i = 0; i < elf.header.e_phnum; ++i) {
      u64 at = elf.header.e_phoff + i * 56;
      if (read_at<u32>(bad_alignment, at) != pt_load || load++ != 1) continue;
      u64 align = 0x1000;
      std::memcpy(bad_alignment.data() + at + 0x30, &align, 8);
    }
  }
  auto field_at = [](const aligned_buffer& r, u64 offset) { u32 v; std::memcpy(&v, r.data + offset, 4); return v; };
  auto wide_at = [](const aligned_buffer& r, u64 offset) { u64 v; std::memcpy(&v, r.data + offset, 8); return v; };
  const u32 limit_entry = static_cast<u32>(kernel_link_virtual + limit);

  const failure_case cases[] = {
      {"bad zstd magic", [](auto& p, auto&, auto&) { p[0] ^= 0xff; }, -1,
       "Input is not in the ZSTD format (wrong magic bytes)", "", nullptr},
      {"checksum wrong", [&](auto& p, auto&, auto&) { p[env["frame_bytes"] - 1] ^= 0x01; }, -1,
       "ZSTD-compressed data is corrupt", "", nullptr},
      {"frame larger than the capacity", [](auto&, auto& c, auto&) { c.decompressed_bytes -= 4; }, -1,
       "ZSTD-compressed data is corrupt", "", nullptr},
      {"frame shorter than the capacity", [](auto&, auto& c, auto&) { c.decompressed_bytes += 4; }, -1,
       "ZSTD-compressed data is corrupt", "",
       [&](const aligned_buffer&) { EXPECT_EQ(0, loader_data.boot_heap.live_allocations); }},
      {"workspace does not fit the heap",
       [](auto&, auto&, auto&) {
         loader_data.boot_heap.heap_base = pointer_to_phys(loader_heap_region);
         loader_data.boot_heap.heap_limit = loader_data.boot_heap.heap_base + zstd_workspace_bytes;
       },
       -1, "Out of memory while allocating zstd_dctx", "",
       [](const aligned_buffer&) {
         // The failed allocation is not undone.
         EXPECT_EQ(loader_data.boot_heap.heap_base + zstd_workspace_bytes, loader_data.boot_heap.next_free);
         EXPECT_EQ(0, loader_data.boot_heap.live_allocations);
       }},
      {"bad ELF magic", stored(bad_elf_magic), -1, "Kernel is not a valid ELF file", "", nullptr},
      {"LOAD segment badly aligned", stored(bad_alignment), -1,
       "Alignment of LOAD segment isn't multiple of 2MB", "",
       [&](const aligned_buffer& r) {
         // The first segment was moved before the second one's header failed.
         const auto& first = elf.loads[0];
         EXPECT_EQ(0, std::memcmp(r.data + first.p_paddr - kernel_link_physical,
                                  elf.file.data() + first.p_offset, first.p_filesz));
       }},
      {"list of two 0 words", with_list({0, 0}, 0x11223344), 0, "", "",
       [&](const aligned_buffer& r) { EXPECT_EQ(0x11223344u, field_at(r, data_field)); }},
      {"32-bit patch wraps within its field", with_list({0, 0, data_entry}, 0xfffff000u), 0, "", "",
       [&](const aligned_buffer& r) {
         EXPECT_EQ(static_cast<u32>(0xfffff000u + delta), field_at(r, data_field));
         EXPECT_EQ(read_at<u32>(elf.file, elf.loads[1].p_offset + 0x44), field_at(r, data_field + 4));
       }},
      {"64-bit patch", with_list({0, data_entry, 0}, 0x89abcdef), 0, "", "",
       [&](const aligned_buffer& r) {
         u64 original = 0x89abcdefull | u64{read_at<u32>(elf.file, elf.loads[1].p_offset + 0x44)} << 32;
         EXPECT_EQ(original + delta, wide_at(r, data_field));
       }},
      {"32-bit target exactly at the limit", with_list({0, 0, limit_entry}, 0), 0, "", "",
       [&](const aligned_buffer& r) {
         EXPECT_EQ(static_cast<u32>(read_at<u32>(plain, limit) + delta), field_at(r, limit));
       }},
      {"32-bit target one byte above the limit", with_list({0, 0, limit_entry + 1}, 0), -1,
       "32-bit relocation outside of kernel!\n", "", nullptr},
      {"32-bit target below the kernel", with_list({0, 0, static_cast<u32>(kernel_link_virtual) - 1}, 0), -1,
       "32-bit relocation outside of kernel!\n", "", nullptr},
      {"64-bit target one byte above the limit", with_list({0, limit_entry + 1, 0}, 0), -1,
       "64-bit relocation outside of kernel!\n", "", nullptr},
      {"32-bit entries patched before a bad 64-bit one", with_list({0, limit_entry + 1, 0, data_entry}, 7),
       -1, "64-bit relocation outside of kernel!\n", "",
       [&](const aligned_buffer& r) { EXPECT_EQ(static_cast<u32>(7 + delta), field_at(r, data_field)); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> bytes = payload;
    link_constants lc = constants;
    u64 virt = kernel_link_physical;
    loader_data.boot_heap = {};
    callback_messages.clear();
    uart.transmitted.clear();
    c.prepare(bytes, lc, virt);
    aligned_buffer region(std::max<u64>(region_bytes, lc.decompressed_bytes));
    s64 result = halts;
    bool halted = false;
    try {
      result = unpack(bytes, lc, region, virt);
    } catch (const cpu_halted&) {
      halted = true;
    }
    EXPECT_EQ(c.result == halts, halted);
    if (!halted) {
      EXPECT_EQ(c.result, result);
    }
    if (*c.callback)
      EXPECT_EQ(std::vector<std::string>{c.callback}, callback_messages);
    else
      EXPECT_TRUE(callback_messages.empty());
    EXPECT_EQ(*c.halt ? serial_fatal(c.halt) : "", uart.transmitted);
    if (c.check) c.check(region);
  }
}

}  // namespace
