// Benchmark of the kernel unpacking: decompression, placement and
// relocation of a realistic payload against the bare library decompression
// of the same frame. Not a test: it reports figures.
//
// The kernel is made at run time, shaped like a large kernel for this boot
// protocol: an 8 MiB text segment at 16 MiB and a 40 MiB data segment with
// 8 MiB of zero-initialised data, their bytes taken from large binaries of
// this machine (the compiler's own by default), with 340,000 64-bit pointers
// in the data and 170,000 sign-extended 32-bit references in the text. The
// payload tool packs it as the image build would.
//
// usage: unpack_kernel_benchmark [--bulk=FILE]... [--level=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

#include "elf64.h"
#include "loader/heap.h"
#include "fakes/fake_carried_payload.h"
#include "loader/loader_state.h"
#include "loader/unpack_kernel.h"
#include "physical_memory.h"

namespace {

// The kernel spans 8 + 40 + 8 = 56 MiB in memory, but only text and data, 48 MiB, take bytes from
// the bulk files. Changing a size or a count also changes the field strides in make_kernel_elf,
// which must stay at least as wide as the fields themselves.
constexpr u64 mib = 0x100000;
constexpr u64 text_bytes = 8 * mib;
constexpr u64 data_bytes = 40 * mib;
constexpr u64 zero_bytes = 8 * mib;
constexpr u32 pointers_64 = 340000;
constexpr u32 references_32 = 170000;

// A file that cannot be opened yields an empty vector rather than an error; bulk_bytes relies on
// this to skip it.
std::vector<u8> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// bytes bytes taken from the given files in turn (repeated if they are short).
std::vector<u8> bulk_bytes(const std::vector<std::string>& files, u64 bytes) {
  std::vector<u8> out;
  std::vector<std::vector<u8>> contents;
  for (const auto& f : files) {
    auto c = read_file(f);
    // Dropping empty files guarantees that each pass of the filling loop below adds bytes, so the
    // loop ends.
    if (!c.empty()) {
      std::cerr << "bulk data from " << f << " (" << c.size() << " bytes)\n";
      contents.push_back(std::move(c));
    }
  }
  if (contents.empty()) {
    std::cerr << "no readable bulk file\n";
    std::exit(1);
  }
  // The last piece is clipped to what is still needed, so the result is exactly the requested
  // size.
  for (size_t i = 0; out.size() < bytes; i = (i + 1) % contents.size())
    out.insert(out.end(), contents[i].begin(),
               contents[i].begin() + std::min<u64>(contents[i].size(), bytes - out.size()));
  return out;
}

template <typename T>
void put(std::vector<u8>& bytes, u64 offset, const T& value) {
  // The type of value decides how many bytes are written, so callers cast to the field's width.
  // The copy works at unaligned offsets but checks no bounds: offset + sizeof(T) must lie within
  // bytes.
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A kernel ELF linked at 16 MiB / 0xffffffff81000000 with --emit-relocs
// sections, written record by record.
std::vector<u8> make_kernel_elf(const std::vector<u8>& bulk) {
  // File offsets stay congruent to the link addresses modulo the 2 MiB segment alignment: text
  // lies at 2 MiB in the file, data at 2 + 8 = 10 MiB.
  constexpr u64 text_offset = 0x200000;
  const u64 data_physical = kernel_link_physical + align_up(text_bytes, 2 * mib);
  const u64 data_virtual = data_physical + kernel_mapping_area;
  const u64 data_offset = text_offset + (data_physical - kernel_link_physical);
  const u64 rela_text_offset = data_offset + data_bytes;
  const u64 rela_data_offset = rela_text_offset + u64{references_32} * sizeof(elf64_rela);
  const u64 symtab_offset = rela_data_offset + u64{pointers_64} * sizeof(elf64_rela);
  const u64 strtab_offset = symtab_offset + 3 * sizeof(elf64_symbol);
  // The section headers below name their sections by byte offset into this string: .text is at 1,
  // .data at 7, .bss at 13, .rela.text at 18. Renaming or reordering an entry shifts the offsets
  // after it.
  const char shstrtab[] = "\0.text\0.data\0.bss\0.rela.text\0.rela.data\0.symtab\0.strtab\0.shstrtab";
  // The symbol string table is a single NUL byte, since the section symbols have no names.
  const u64 shstrtab_offset = strtab_offset + 1;
  const u64 shdr_offset = align_up(shstrtab_offset + sizeof(shstrtab), 8);
  constexpr u32 section_count = 9;
  // The zero fill also supplies the null section header, the null symbol and the string table's
  // NUL, none of which is written later.
  std::vector<u8> elf(shdr_offset + section_count * sizeof(elf64_section_header), 0);

  elf64_header eh{};
  // The literal is split because the E of ELF is a hex digit and would otherwise be read as part
  // of the \x7f escape.
  std::memcpy(eh.e_ident, "\x7f" "ELF\x02\x01\x01", 7);
  eh.e_type = elf_type_executable;
  eh.e_machine = elf_machine_x86_64;
  eh.e_version = 1;
  // The entry point is a physical address, unlike the virtual addresses in the segments and
  // sections.
  eh.e_entry = kernel_link_physical;
  eh.e_phoff = sizeof(elf64_header);
  eh.e_shoff = shdr_offset;
  eh.e_ehsize = sizeof(elf64_header);
  eh.e_phentsize = sizeof(elf64_program_header);
  eh.e_phnum = 2;
  eh.e_shentsize = sizeof(elf64_section_header);
  eh.e_shnum = section_count;
  eh.e_shstrndx = 8;
  put(elf, 0, eh);
  put(elf, eh.e_phoff, elf64_program_header{pt_load, pf_execute | 4, text_offset, kernel_link_virtual,
                                            kernel_link_physical, text_bytes, text_bytes, 2 * mib});
  // The memory size exceeds the file size by zero_bytes; that tail is the zero-initialised data,
  // which has no bytes in the file.
  put(elf, eh.e_phoff + sizeof(elf64_program_header),
      elf64_program_header{pt_load, pf_write | 4, data_offset, data_virtual, data_physical, data_bytes,
                           data_bytes + zero_bytes, 2 * mib});
  std::memcpy(elf.data() + text_offset, bulk.data(), text_bytes);
  std::memcpy(elf.data() + data_offset, bulk.data() + text_bytes, data_bytes);

  // Symbols 1 and 2: the .text and .data section symbols.
  put(elf, symtab_offset + 1 * sizeof(elf64_symbol), elf64_symbol{0, 3, 0, 1, kernel_link_virtual, 0});
  put(elf, symtab_offset + 2 * sizeof(elf64_symbol), elf64_symbol{0, 3, 0, 2, data_virtual, 0});

  // Fields spread evenly, each pointing somewhere in the kernel.
  std::mt19937_64 random(1);
  const u64 kernel_span = data_virtual + data_bytes + zero_bytes - kernel_link_virtual;
  // Picks a target anywhere in the 56 MiB span and returns its link address, with a symbol and
  // addend that add up to it. An offset of 3 MiB gives symbol 1 and addend 3 MiB; 10 MiB gives
  // symbol 2 and addend 2 MiB, because data starts 8 MiB in. Targets in the zero-initialised part
  // also use the data symbol.
  auto target = [&](u32* symbol, s64* addend) {
    u64 at = random() % kernel_span;
    *symbol = at < text_bytes ? 1 : 2;
    *addend = static_cast<s64>(at < text_bytes ? at : kernel_link_virtual + at - data_virtual);
    return kernel_link_virtual + at;
  };
  // 8388608 / 170000 is 49, rounded down to 48 to keep the fields 4-byte aligned. The last field
  // starts at 169999 * 48 = 8159952, still inside the text.
  const u64 stride_32 = (text_bytes / references_32) & ~u64{3};
  for (u32 i = 0; i < references_32; ++i) {
    u32 symbol;
    s64 addend;
    u64 value = target(&symbol, &addend);
    u64 field = i * stride_32;
    // Only the low half is stored. Link addresses lie in the top 2 GiB, so sign extension restores
    // them: 0x81000000 becomes 0xffffffff81000000.
    put(elf, text_offset + field, static_cast<u32>(value));
    put(elf, rela_text_offset + i * sizeof(elf64_rela),
        elf64_rela{kernel_link_virtual + field, u64{symbol} << 32 | r_x86_64_32s, addend});
  }
  // 41943040 / 340000 is 123, rounded down to 120 for 8-byte alignment, so the pointers neither
  // overlap nor run past the data.
  const u64 stride_64 = (data_bytes / pointers_64) & ~u64{7};
  for (u32 i = 0; i < pointers_64; ++i) {
    u32 symbol;
    s64 addend;
    u64 value = target(&symbol, &addend);
    u64 field = i * stride_64;
    put(elf, data_offset + field, value);
    put(elf, rela_data_offset + i * sizeof(elf64_rela),
        elf64_rela{data_virtual + field, u64{symbol} << 32 | r_x86_64_64, addend});
  }
  std::memcpy(elf.data() + shstrtab_offset, shstrtab, sizeof(shstrtab));

  auto section = [&](u32 index, elf64_section_header sh) {
    put(elf, shdr_offset + index * sizeof(elf64_section_header), sh);
  };
  section(1, {1, 1, shf_alloc | 4, kernel_link_virtual, text_offset, text_bytes, 0, 0, 16, 0});
  section(2, {7, 1, shf_alloc | 1, data_virtual, data_offset, data_bytes, 0, 0, 16, 0});
  section(3, {13, sht_nobits, shf_alloc | 1, data_virtual + data_bytes, data_offset + data_bytes,
              zero_bytes, 0, 0, 16, 0});
  // Link 6 names the symbol table and info 1 the section that the relocations apply to; the data
  // relocations below use info 2 instead. Both depend on the section order used here.
  section(4, {18, sht_rela, 0x40, 0, rela_text_offset, references_32 * sizeof(elf64_rela), 6, 1, 8,
              sizeof(elf64_rela)});
  section(5, {29, sht_rela, 0x40, 0, rela_data_offset, pointers_64 * sizeof(elf64_rela), 6, 2, 8,
              sizeof(elf64_rela)});
  // Info 3 is the index after the last local symbol: all three symbols are local.
  section(6, {40, sht_symtab, 0, 0, symtab_offset, 3 * sizeof(elf64_symbol), 7, 3, 8, sizeof(elf64_symbol)});
  section(7, {48, 3, 0, 0, strtab_offset, 1, 0, 0, 1, 0});
  section(8, {56, 3, 0, 0, shstrtab_offset, sizeof(shstrtab), 0, 0, 1, 0});
  return elf;
}

struct packed_kernel {
  std::vector<u8> payload;
  std::map<std::string, u64> env;
  link_constants constants{};
};

// Writes the ELF to a temporary directory, runs the payload tool on it and reads back the payload
// and its key=number file. Level 0 leaves the option out, so the tool chooses the level.
packed_kernel pack(const std::vector<u8>& elf, int level) {
  char dir_template[] = "/tmp/unpack-benchmark-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string elf_path = dir + "/kernel.elf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the tool reads it.
  std::ofstream(elf_path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), elf.size());
  std::string command = std::string(MKPAYLOAD) + (level ? " --level " + std::to_string(level) : "") +
                        " " + elf_path + " " + dir + "/kernel.payload " + dir + "/kernel.env";
  std::cerr << "packing the kernel (" << elf.size() << " bytes of ELF): " << command << "\n";
  if (std::system(command.c_str()) != 0) std::exit(1);
  packed_kernel k;
  k.payload = read_file(dir + "/kernel.payload");
  std::ifstream env(dir + "/kernel.env");
  for (std::string line; std::getline(env, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    // Base 0 accepts both decimal and 0x-prefixed values.
    k.env[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 0);
  }
  // The files go first because rmdir removes only an empty directory.
  for (const char* f : {"kernel.elf", "kernel.payload", "kernel.env"}) unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
  // The values are positional and must follow the member order of link_constants. A key that the
  // tool did not write reads as 0.
  k.constants = {static_cast<u32>(k.env["payload_bytes"]), static_cast<u32>(k.env["decompressed_bytes"]),
                 k.env["kernel_memory_extent"], k.env["main_code_length"], k.env["entry_code_offset"],
                 k.env["entry_code_length"], k.env["relocation_limit"]};
  return k;
}

// The benchmark functions receive only their state, so they share these two globals. main fills
// both before running the benchmarks, and all of them write to the same region.
packed_kernel kernel;
u8* region = nullptr;

void report_failure(const char* message) {
  std::cerr << "unpacking failed: " << message << "\n";
  std::exit(1);
}

void bare_decompression(benchmark::State& state) {
  // The u64 elements give the static context the 8-byte alignment it needs, and the extra element
  // covers the remainder of the division. With a static context, zstd allocates nothing during the
  // timed loop.
  std::vector<u64> workspace(zstd_workspace_bytes / 8 + 1);
  ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size() * 8);
  const u64 bytes = kernel.constants.decompressed_bytes;
  const size_t frame_bytes = kernel.env["frame_bytes"];
  for (auto _ : state) {
    // Only the first frame_bytes of the payload are passed, because zstd expects the exact size of
    // the compressed frame.
    size_t r = ZSTD_decompressDCtx(dctx, region, bytes, kernel.payload.data(), frame_bytes);
    // A zstd error code is also a size_t, so this one comparison catches both errors and an output
    // of the wrong length.
    if (r != bytes) report_failure(ZSTD_getErrorName(r));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<s64>(state.iterations() * bytes));
}

void unpack(benchmark::State& state, u64 virt) {
  fake_kernel_payload = {kernel.payload.data(), kernel.constants};
  const u64 bytes = kernel.constants.decompressed_bytes;
  for (auto _ : state) {
    // Each pass starts with a reset heap instead of the state that the previous pass left behind.
    loader_data.boot_heap = {};
    if (decompress_place_relocate_kernel(pointer_to_phys(region), virt, report_failure) < 0)
      report_failure("-1");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<s64>(state.iterations() * bytes));
}
// The virtual address is 64 MiB above the link address, so the relocated fields have to change;
// decompress_place keeps the link address, a shift of zero.
void decompress_place_relocate(benchmark::State& state) { unpack(state, kernel_link_physical + 64 * mib); }
void decompress_place(benchmark::State& state) { unpack(state, kernel_link_physical); }

// Prints the ratio of the unpacking to the bare decompression at the end,
// from the fastest repetition of each (the least disturbed by other load).
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // emplace keeps an existing entry, so a later repetition only lowers the stored time.
        // Aggregates such as the mean were skipped above. The times are in the unit of each
        // benchmark, so all three must be registered with the same unit for the ratio to hold.
        auto [it, first] = seconds_.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
        if (!first) it->second = std::min(it->second, run.GetAdjustedRealTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // If a benchmark filter left out the bare run, this lookup yields 0 and no ratio is printed.
    double bare = seconds_["bare_decompression"];
    if (bare <= 0) return;
    for (const char* name : {"decompress_place_relocate", "decompress_place"})
      if (seconds_.count(name))
        std::printf("%s / bare_decompression = %.3f (goal: at most 1.10)\n", name, seconds_[name] / bare);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // This removes the library's own flags from argv; run later, the loop below would reject them as
  // unknown.
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> bulk_files;
  int level = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--bulk=", 0) == 0) {
      bulk_files.push_back(arg.substr(7));
    } else if (arg.rfind("--level=", 0) == 0) {
      level = std::atoi(arg.c_str() + 8);
    } else {
      std::cerr << "usage: unpack_kernel_benchmark [--bulk=FILE]... [--level=N] [--benchmark_...]\n";
      return 2;
    }
  }
  if (bulk_files.empty()) bulk_files = {DEFAULT_BULK_FILES};

  kernel = pack(make_kernel_elf(bulk_bytes(bulk_files, text_bytes + data_bytes)), level);
  std::cerr << "payload: " << kernel.payload.size() << " bytes, decompressed "
            << kernel.constants.decompressed_bytes << " bytes, " << kernel.env["relocations_64"]
            << " 64-bit and " << kernel.env["relocations_32"] << " 32-bit relocations, level "
            << kernel.env["compression_level"] << "\n";
  // The region's size comes from the packed kernel's constants, so packing must come first.
  const u64 region_bytes = kernel_region_bytes(kernel.constants);
  region = static_cast<u8*>(std::aligned_alloc(2 * mib, region_bytes));
  // Writing the whole region now makes the system supply its pages before timing, so the first
  // benchmark does not pay for the page faults.
  std::memset(region, 0, region_bytes);

  // ratio_reporter looks the results up by these registered names, so a renamed benchmark must be
  // renamed there too.
  benchmark::RegisterBenchmark("bare_decompression", bare_decompression)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("decompress_place_relocate", decompress_place_relocate)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("decompress_place", decompress_place)->Unit(benchmark::kMillisecond);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::free(region);
  return 0;
}
