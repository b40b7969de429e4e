// The extraction driver's heap check. This program is position-independent
// like every host test, so the loader heap (its zero-initialised data) lies
// above 64 TiB and the driver must refuse it; extract_test covers the rest
// of the driver at a fixed address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot_parameter_block.h"
#include "fakes/fake_carried_payload.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/console.h"
#include "loader/extract.h"
#include "loader/heap.h"
#include "loader/loader_state.h"
#include "loader/unpack_kernel.h"
#include "physical_memory.h"
#include "port_io.h"

namespace {

constexpr u64 block_address = 0x10000;
constexpr u64 line_address = 0x20000;
constexpr u64 output = 0x4000000;  // 64 MiB; nothing is written there

// Checks 1 (output alignment) and 2 come before the heap check, and the
// virtual range check after it.
TEST(ExtractHighHeap, RefusedAfterTheAlignmentChecksAndBeforeTheVirtualRange) {
  loader_state_guard loader_reset;
  ASSERT_NE(0u, pointer_to_phys(loader_heap_region) >> 46) << "host program not loaded above 64 TiB";
  const struct {
    const char* name;
    u64 output;
    u64 extent;
    const char* message;
  } cases[] = {
      {"aligned output", output, 0x580000, "Destination address too large"},
      {"region past 1 GiB as well", output, 0x40000000, "Destination address too large"},
      {"unaligned output", output + 0x1000, 0x580000,
       "Destination physical address inappropriately aligned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake_cpu();
    clear_low_memory_window();
    reset_loader_state();
    fake_uart com1{0x3f8};
    attach_fake_uart(com1);
    auto* block = phys_to_pointer<boot_parameter_block>(block_address);
    block->header_copy.cmdline_address = static_cast<u32>(line_address);
    std::strcpy(phys_to_pointer<char>(line_address), "nokaslr earlyprintk=serial");
    fake_kernel_payload = {nullptr, {0, 0x480158, c.extent, 0, 0, 0, 0}};

    EXPECT_THROW(unpack_kernel_image(block, c.output), cpu_halted);
    EXPECT_EQ(serial_warning("KASLR disabled: 'nokaslr' on cmdline.") + serial_fatal(c.message),
              com1.transmitted);
    EXPECT_EQ(pointer_to_phys(loader_heap_region), loader_data.boot_heap.heap_base);
  }
  reset_fake_cpu();
  fake_kernel_payload = {};
}

}  // namespace
