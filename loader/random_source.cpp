#include "loader/random_source.h"

#include <bit>

#include "boot_parameter_block.h"
#include "loader/build_banner.h"
#include "loader/cpu_features.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "port_io.h"
#include "processor.h"

namespace {

u64 rotate_xor(u64 hash, const u8* bytes, u64 words) {
  for (u64 i = 0; i < words; ++i) {
    u64 word;
    __builtin_memcpy(&word, bytes + 8 * i, 8);
    hash = std::rotr(hash, 7) ^ word;
  }
  return hash;
}

// The port operations when someone has set them (a TDX guest's hypercalls),
// else the processor's own instructions: on the UEFI road nothing sets them.
u8 timer_read(u16 port) {
  return loader_data.boot_port_io.read_byte ? loader_data.boot_port_io.read_byte(port) : cpu::in8(port);
}
void timer_write(u8 value, u16 port) {
  if (loader_data.boot_port_io.write_byte)
    loader_data.boot_port_io.write_byte(value, port);
  else
    cpu::out8(value, port);
}

// Counter 0 as latched by a read-back whose status shows a loaded count; after
// the last attempt the bytes read last are used.
u64 read_i8254_count() {
  u8 low = 0;
  u8 high = 0;
  for (int attempt = 0; attempt < i8254_readback_attempts; ++attempt) {
    timer_write(i8254_readback_counter0, i8254_command_port);
    const u8 status = timer_read(i8254_counter0_port);
    low = timer_read(i8254_counter0_port);
    high = timer_read(i8254_counter0_port);
    if (!(status & i8254_status_null_count)) break;
  }
  return u64{high} << 8 | low;
}

}  // namespace

u64 mix_random_long(const char*) {
  u64 hash = 0;
  hash = rotate_xor(hash, reinterpret_cast<const u8*>(build_banner), build_banner_bytes / 8);
  hash = rotate_xor(hash, phys_to_pointer<const u8>(loader_data.boot_parameter_block_address),
                    sizeof(boot_parameter_block) / 8);

  bool mixed_rdrand = false;
  if (cpu_feature_present(cpu_feature_rdrand)) {
    for (int attempt = 0; attempt < rdrand_attempts; ++attempt) {
      u64 value;
      if (cpu::rdrand64(&value)) {
        hash ^= value;
        mixed_rdrand = true;
        break;
      }
    }
  }
  const bool has_tsc = cpu_feature_present(cpu_feature_tsc);
  if (has_tsc) hash ^= cpu::rdtsc();
  if (!mixed_rdrand && !has_tsc) hash ^= read_i8254_count();

  const unsigned __int128 product = static_cast<unsigned __int128>(hash) * random_fold_multiplier;
  return static_cast<u64>(product) + static_cast<u64>(product >> 64);
}
