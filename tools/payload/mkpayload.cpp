// mkpayload: makes the boot image's kernel payload from a kernel ELF.
//
// usage: mkpayload [--level N] [--asm FILE.S] KERNEL.elf PAYLOAD.bin CONSTANTS.env
//
// PAYLOAD.bin is the compressed payload (zstd frame, then the u32
// decompressed length). CONSTANTS.env holds key=value lines with the link
// constants, the decompression margin and the layout figures. FILE.S places
// the payload in the image's .payload section and defines the
// kernel_link_constants record. A kernel the loader could not place is
// rejected with a message and exit status 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/payload/payload_builder.h"

namespace {

int usage() {
  std::cerr << "usage: mkpayload [--level N] [--asm FILE.S] KERNEL.elf PAYLOAD.bin CONSTANTS.env\n";
  return 2;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  file.close();
  if (!file) {
    std::cerr << "mkpayload: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 0;
  std::string assembly_path;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--level" && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    } else if (arg == "--asm" && i + 1 < argc) {
      assembly_path = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 3) return usage();
  const std::string& kernel_path = files[0];

  std::ifstream input(kernel_path, std::ios::binary);
  if (!input) {
    std::cerr << kernel_path << ": cannot read\n";
    return 1;
  }
  std::vector<u8> elf((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());

  kernel_payload_build build;
  if (auto error = build_kernel_payload(kernel_path, elf, level, &build); !error.empty()) {
    std::cerr << error << "\n";
    return 1;
  }
  std::string constants = format_payload_constants(kernel_path, build);
  if (!write_file(files[1], build.payload.data(), build.payload.size()) ||
      !write_file(files[2], constants.data(), constants.size()))
    return 1;
  if (!assembly_path.empty()) {
    std::string text = format_payload_assembly(kernel_path, build, files[1]);
    if (!write_file(assembly_path, text.data(), text.size())) return 1;
  }
  return 0;
}
