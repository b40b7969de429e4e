// The initial RAM disk step against the fake firmware at both widths: the
// route table (a resident loader's LoadFile2 absent, present or failing,
// handover or PE entry, "noinitrd") with status, table, messages and an
// empty ledger after every failure, and the block fields the table fills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/initrd.h"
#include "efi-stub/stub_options.h"
#include "fakes/fake_firmware.h"

namespace {

using ::testing::IsEmpty;

constexpr u64 loader_handle = 0x6a6d0000;
constexpr u64 initrd_bytes = 3000;  // under a page: the size is not rounded

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, 16) == 0; }

class EfiInitrd : public ::testing::TestWithParam<int> {
 public:
  EfiInitrd() : fw(GetParam()) {
    stub_log_level = 5;
    option_noinitrd = option_nochunk = 0;
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    // The loader's LoadFile2 interface in firmware memory.
    load_file2 = static_cast<u8*>(fw.allocate_low(16));
    const u64 member = fw.protocol_member("LoadFile2.LoadFile", 5);
    std::memcpy(load_file2, &member, fw.width / 8);
    fw.handle_protocol_interface = reinterpret_cast<u64>(load_file2);
    for (u64 i = 0; i < initrd_bytes; ++i) contents.push_back(u8(i * 7 + 3));
    fw.set_service("LocateDevicePath", 3, 0b111,
                   [this](fake_firmware& f, const std::vector<u64>& a) -> EFI_STATUS {
                     if (!same_guid(*reinterpret_cast<const EFI_GUID*>(a[0]),
                                    EFI_LOAD_FILE2_PROTOCOL_GUID))
                       return EFI_NOT_FOUND;
                     u64 path = 0;
                     std::memcpy(&path, reinterpret_cast<void*>(a[1]), 8);
                     seen_path.assign(reinterpret_cast<const u8*>(path),
                                      reinterpret_cast<const u8*>(path) + 24);
                     if (!loader_present) return EFI_NOT_FOUND;
                     if (efi_error(locate_status)) return locate_status;
                     f.write_uintn(a[1], path + 20);  // the end node remains
                     f.write_uintn(a[2], loader_handle);
                     return EFI_SUCCESS;
                   });
    // LoadFile(this, path, BootPolicy, &size, buffer); the path points
    // into the stub's own data (a host address in these tests).
    fw.set_service("LoadFile2.LoadFile", 5, 0b01010,
                   [this](fake_firmware& f, const std::vector<u64>& a) -> EFI_STATUS {
                     EXPECT_EQ(reinterpret_cast<u64>(load_file2), a[0]);
                     EXPECT_EQ(0u, a[2]) << "BootPolicy";
                     EXPECT_EQ(device_path_type_end, reinterpret_cast<const u8*>(a[1])[0]);
                     u64 room = 0;
                     std::memcpy(&room, reinterpret_cast<void*>(a[3]), f.width / 8);
                     const bool probe = a[4] == 0;
                     const EFI_STATUS scripted = probe ? probe_status : load_status;
                     f.write_uintn(a[3], probe ? probe_size : contents.size());
                     if (scripted != EFI_BUFFER_TOO_SMALL || !probe) {
                       if (!probe && !efi_error(scripted))
                         std::memcpy(reinterpret_cast<void*>(a[4]), contents.data(),
                                     contents.size());
                       return scripted;
                     }
                     return room < contents.size() ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
                   });
  }
  ~EfiInitrd() override {
    remove_fake_firmware();
    stub_log_level = 5;
    option_noinitrd = 0;
  }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }

  // The installed table, or null.
  const initrd_table* installed() const {
    for (const auto& [guid, table] : fw.configuration_tables)
      if (same_guid(guid, TESSO_EFI_INITRD_MEDIA_GUID))
        return reinterpret_cast<const initrd_table*>(table);
    return nullptr;
  }

  fake_firmware fw;
  u8* load_file2;
  std::vector<u8> contents;
  std::vector<u8> seen_path;
  bool loader_present = true;
  EFI_STATUS locate_status = EFI_SUCCESS;
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  u64 probe_size = initrd_bytes;
  EFI_STATUS load_status = EFI_SUCCESS;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiInitrd, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

TEST(InitrdMediaPath, Bytes) {
  const u8 expected[24] = {4,    3,    20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                           0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
  EXPECT_EQ(0, std::memcmp(expected, &initrd_media_device_path, sizeof expected));
}

// A loader that answers: its bytes in EfiLoaderData pages below the hard
// limit, the exact size in the table, the table's address handed back, the
// path looked up on the initrd media path.
TEST_P(EfiInitrd, LoaderRouteInstallsTheTable) {
  stub_log_level = 10;
  u64 table = 0;
  EXPECT_EQ(EFI_SUCCESS, obtain_initrd(0x1234000, 0x7fffffff, ~u64{0}, &table));
  const initrd_table* t = installed();
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(reinterpret_cast<u64>(t), table);
  EXPECT_EQ(initrd_bytes, t->initrd_bytes);
  ASSERT_TRUE(fw.pages.count(t->initrd_base));
  EXPECT_EQ(1u, fw.pages[t->initrd_base]);
  EXPECT_EQ(0, std::memcmp(contents.data(), reinterpret_cast<const void*>(t->initrd_base),
                           initrd_bytes));
  ASSERT_EQ(24u, seen_path.size());
  EXPECT_EQ(0, std::memcmp(seen_path.data(), &initrd_media_device_path, 24));
  // The soft limit plays no part: the pages may go anywhere below the hard
  // limit (the request's hint is all ones at 64 bits, the 4 GiB bound at 32).
  const auto allocations = fw.calls_to("AllocatePages");
  ASSERT_EQ(1u, allocations.size());
  EXPECT_EQ(u64{AllocateMaxAddress}, allocations[0].arguments[0]);
  EXPECT_EQ(u64{EfiLoaderData}, allocations[0].arguments[1]);
  EXPECT_EQ(1u, fw.pool.size());
  EXPECT_EQ(
      "EFI stub: Loaded initrd from TESSO_EFI_INITRD_MEDIA_GUID device path\r\n",
      fw.console_text());
}

// The table's base and size go to the block's four fields; an empty one
// leaves a handover loader's own fields.
TEST(InitrdBlockFields, FromTheTable) {
  boot_parameter_block block{};
  block.header_copy.initrd_address = 0x1111;
  block.header_copy.initrd_length = 0x2222;
  record_initrd_in_block(&block, {0x123456789000, 0x100000002});
  EXPECT_EQ(0x56789000u, block.header_copy.initrd_address);
  EXPECT_EQ(0x1234u, block.initrd_address_high);
  EXPECT_EQ(2u, block.header_copy.initrd_length);
  EXPECT_EQ(1u, block.initrd_length_high);
  boot_parameter_block kept{};
  kept.header_copy.initrd_address = 0x1111;
  kept.header_copy.initrd_length = 0x2222;
  record_initrd_in_block(&kept, {0x5000, 0});
  EXPECT_EQ(0x1111u, kept.header_copy.initrd_address);
  EXPECT_EQ(0x2222u, kept.header_copy.initrd_length);
}

// Every road through the step: its status, whether a table is installed,
// the console, and nothing of the firmware's memory kept after a failure.
TEST_P(EfiInitrd, RouteTable) {
  const std::string failed = "EFI stub: ERROR: Failed to load initrd: 0x";
  struct row {
    const char* name;
    std::function<void(EfiInitrd&)> inject;
    u64 loaded_image;
    EFI_STATUS status;
    bool table;
    std::string console;
  };
  const row rows[] = {
      {"no loader, handover entry", [](EfiInitrd& t) { t.loader_present = false; }, 0,
       EFI_SUCCESS, false, ""},
      {"no loader, PE entry, nothing named", [](EfiInitrd& t) { t.loader_present = false; },
       0x1234000, EFI_SUCCESS, false, ""},
      {"no loader protocol on the handle",
       [](EfiInitrd& t) { t.fw.handle_protocol_status = EFI_NOT_FOUND; }, 0, EFI_SUCCESS, false,
       ""},
      {"noinitrd", [](EfiInitrd&) { option_noinitrd = 1; }, 0x1234000, EFI_SUCCESS, false, ""},
      {"loader present", [](EfiInitrd&) {}, 0, EFI_SUCCESS, true, ""},
      {"lookup fails otherwise",
       [](EfiInitrd& t) { t.locate_status = EFI_OUT_OF_RESOURCES; }, 0x1234000,
       EFI_OUT_OF_RESOURCES, false, failed + "8000000000000009\r\n"},
      {"handle fails otherwise",
       [](EfiInitrd& t) { t.fw.handle_protocol_status = EFI_UNSUPPORTED; }, 0, EFI_UNSUPPORTED,
       false, failed + "8000000000000003\r\n"},
      {"probe answers success", [](EfiInitrd& t) { t.probe_status = EFI_SUCCESS; }, 0,
       EFI_LOAD_ERROR, false, failed + "8000000000000001\r\n"},
      {"probe answers success with size 0",
       [](EfiInitrd& t) {
         t.probe_status = EFI_SUCCESS;
         t.probe_size = 0;
       },
       0, EFI_LOAD_ERROR, false, failed + "8000000000000001\r\n"},
      {"probe too small with size 0", [](EfiInitrd& t) { t.probe_size = 0; }, 0, EFI_LOAD_ERROR,
       false, failed + "8000000000000001\r\n"},
      {"probe fails", [](EfiInitrd& t) { t.probe_status = EFI_DEVICE_ERROR; }, 0,
       EFI_LOAD_ERROR, false, failed + "8000000000000001\r\n"},
      {"load fails", [](EfiInitrd& t) { t.load_status = EFI_DEVICE_ERROR; }, 0x1234000,
       EFI_LOAD_ERROR, false, failed + "8000000000000001\r\n"},
      // An allocation's "not found" is no missing loader: the boot fails.
      {"allocation not found",
       [](EfiInitrd& t) { t.fw.scripted_status["AllocatePages"] = {EFI_NOT_FOUND}; }, 0x1234000,
       EFI_NOT_FOUND, false, failed + "800000000000000e\r\n"},
      {"allocation fails",
       [](EfiInitrd& t) { t.fw.scripted_status["AllocatePages"] = {EFI_OUT_OF_RESOURCES}; }, 0,
       EFI_OUT_OF_RESOURCES, false, failed + "8000000000000009\r\n"},
      {"table pool fails",
       [](EfiInitrd& t) { t.fw.scripted_status["AllocatePool"] = {EFI_OUT_OF_RESOURCES}; }, 0,
       EFI_OUT_OF_RESOURCES, false, failed + "8000000000000009\r\n"},
      {"table install fails",
       [](EfiInitrd& t) {
         t.fw.scripted_status["InstallConfigurationTable"] = {EFI_OUT_OF_RESOURCES};
       },
       0, EFI_OUT_OF_RESOURCES, false, failed + "8000000000000009\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fw.calls.clear();
    fw.output_strings.clear();
    fw.scripted_status.clear();
    fw.configuration_tables.clear();
    fw.publish_configuration_tables();
    fw.handle_protocol_status = EFI_SUCCESS;
    loader_present = true;
    locate_status = load_status = EFI_SUCCESS;
    probe_status = EFI_BUFFER_TOO_SMALL;
    probe_size = initrd_bytes;
    option_noinitrd = 0;
    fw.pages.clear();
    fw.pool.clear();
    r.inject(*this);
    u64 table = 0;
    EXPECT_EQ(r.status, obtain_initrd(r.loaded_image, 0x7fffffff, ~u64{0}, &table));
    EXPECT_EQ(r.console, fw.console_text());
    EXPECT_EQ(r.table, installed() != nullptr);
    EXPECT_EQ(r.table, table != 0);
    if (!r.table) {
      EXPECT_THAT(fw.pages, IsEmpty());
      EXPECT_THAT(fw.pool, IsEmpty());
    }
    if (option_noinitrd) {
      EXPECT_THAT(fw.calls, IsEmpty());
    }
  }
}

}  // namespace
