// The initial RAM disk step against the fake firmware at both widths: the
// route table (a resident loader's LoadFile2 absent, present or failing,
// handover or PE entry, "noinitrd") with status, table, messages and an
// empty ledger after every failure, and the block fields the table fills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/initrd.h"
#include "efi-stub/memory_map.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "fakes/fake_firmware.h"
#include "efi_protocol/device_path_from_text.h"
#include "efi_protocol/load_file2.h"
#include "efi_protocol/loaded_image.h"
#include "efi_protocol/simple_file_system.h"
#include "fakes/state_guard.h"

namespace {

using ::testing::IsEmpty;

// Handles and interface addresses must stay below 4 GiB, because the same tests run with 32-bit
// firmware, where a handle is only four bytes wide.
constexpr u64 loader_handle = 0x6a6d0000;
constexpr u64 initrd_bytes = 3000;  // under a page: the size is not rounded

// Compares all 16 bytes as raw memory, so a GUID that the stub passed by address can be checked
// without copying it out first.
bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, 16) == 0; }

// Fixture for the loader route. The parameter is the firmware width in bits. The constructor
// scripts a LoadFile2 loader that answers correctly; a test then changes the public status, size
// and content fields before it calls obtain_initrd. The service handlers read those fields at call
// time, so a change takes effect without registering anything again.
class EfiInitrd : public ::testing::TestWithParam<int> {
 public:
  // Declared before fw, so it is constructed before the constructor body sets
  // firmware_system_table and destroyed after the fake firmware is removed. Tests set globals such
  // as stub_log_level and do not put them back themselves.
  stub_state_guard stub_reset;
  EfiInitrd() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    // A loaded image without load options (the PE entry's).
    pe_image = reinterpret_cast<u64>(fw.allocate_low(0x100));
    // The loader's LoadFile2 interface in firmware memory.
    load_file2 = static_cast<u8*>(fw.allocate_low(16));
    // The interface holds a single function pointer of the firmware's own width, so only the low
    // four bytes of the member are stored at 32 bits.
    const u64 member = fw.protocol_member("LoadFile2.LoadFile", 5);
    std::memcpy(load_file2, &member, fw.width / 8);
    fw.handle_protocol_interface = reinterpret_cast<u64>(load_file2);
    // The bytes run 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so
    // a copy that starts at a wrong offset shows up unless it is off by a multiple of 256.
    for (u64 i = 0; i < initrd_bytes; ++i) contents.push_back(u8(i * 7 + 3));
    // The number is the call's argument count and the mask marks the arguments that are caller
    // pointers, bit n for argument n. All three are pointers here; the LoadFile mask below marks
    // the path and the size but not the interface or the buffer.
    fw.set_service("LocateDevicePath", 3, 0b111,
                   [this](fake_firmware& f, const std::vector<u64>& a) -> EFI_STATUS {
                     // A lookup for any other protocol finds nothing, so only the LoadFile2 lookup
                     // can reach the scripted answers below.
                     if (!same_guid(*reinterpret_cast<const EFI_GUID*>(a[0]),
                                    EFI_LOAD_FILE2_PROTOCOL_GUID))
                       return EFI_NOT_FOUND;
                     u64 path = 0;
                     std::memcpy(&path, reinterpret_cast<void*>(a[1]), 8);
                     // The path is recorded before the presence check, so a lookup that is about
                     // to fail leaves it behind too. It covers 24 bytes: the 20-byte media node
                     // and the 4-byte end node.
                     seen_path.assign(reinterpret_cast<const u8*>(path),
                                      reinterpret_cast<const u8*>(path) + 24);
                     if (!loader_present) return EFI_NOT_FOUND;
                     if (efi_error(locate_status)) return locate_status;
                     // LocateDevicePath hands back the part of the path it did not match. Stepping
                     // over the 20-byte node leaves the end node, and that is what the LoadFile
                     // handler expects to receive as its path.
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
                     // A null buffer marks the size query, the first of the two calls. Each call
                     // has its own scripted status, so a test can fail one and leave the other
                     // working.
                     const bool probe = a[4] == 0;
                     const EFI_STATUS scripted = probe ? probe_status : load_status;
                     // The size is written whatever the status will be. The query reports
                     // probe_size and the load reports the real length, which lets a test announce
                     // more bytes than it delivers.
                     f.write_uintn(a[3], probe ? probe_size : contents.size());
                     // Taken for each real load, and for a query scripted to answer anything but
                     // EFI_BUFFER_TOO_SMALL. Data is copied only on a load that succeeds, so a
                     // failing load leaves the buffer untouched.
                     if (scripted != EFI_BUFFER_TOO_SMALL || !probe) {
                       if (!probe && !efi_error(scripted))
                         std::memcpy(reinterpret_cast<void*>(a[4]), contents.data(),
                                     contents.size());
                       return scripted;
                     }
                     // The ordinary size query: the answer depends on the room the caller stated.
                     // With room 0 and the 3000-byte pattern it is EFI_BUFFER_TOO_SMALL, the
                     // required size having been written above.
                     return room < contents.size() ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
                   });
  }
  ~EfiInitrd() override { remove_fake_firmware(); }
  // Runs while the fake is still installed. Whatever the fake recorded as a problem fails the
  // test, even if the test's own expectations all held.
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }

  // The installed table, or null.
  const initrd_table* installed() const {
    // Looks in the fake's own list rather than at the address the stub returned, so a test can
    // compare the two.
    for (const auto& [guid, table] : fw.configuration_tables)
      if (same_guid(guid, TESSO_EFI_INITRD_MEDIA_GUID))
        return reinterpret_cast<const initrd_table*>(table);
    return nullptr;
  }

  fake_firmware fw;
  u64 pe_image = 0;
  u8* load_file2;
  std::vector<u8> contents;
  std::vector<u8> seen_path;
  // False makes the lookup answer EFI_NOT_FOUND, and it is checked before locate_status, which
  // therefore matters only while the loader is present.
  bool loader_present = true;
  EFI_STATUS locate_status = EFI_SUCCESS;
  // EFI_BUFFER_TOO_SMALL is the good answer to a size query; any other value here is returned as
  // it stands.
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  // Independent of contents.size(), so the announced and the delivered length can differ.
  u64 probe_size = initrd_bytes;
  EFI_STATUS load_status = EFI_SUCCESS;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiInitrd, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

TEST(InitrdMediaPath, Bytes) {
  const u8 expected[24] = {4,    3,    20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                           0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
  // Compared as raw memory, so padding between the nodes or a field in the wrong byte order fails
  // as well.
  EXPECT_EQ(0, std::memcmp(expected, &initrd_media_device_path, sizeof expected));
}

// A loader that answers: its bytes in EfiLoaderData pages below the hard
// limit, the exact size in the table, the table's address handed back, the
// path looked up on the initrd media path.
TEST_P(EfiInitrd, LoaderRouteInstallsTheTable) {
  // At this level the success message reaches the console. RouteTable leaves the level alone, and
  // its successful load expects an empty console.
  stub_log_level = 10;
  u64 table = 0;
  // The arguments are the loaded image, the soft limit, the hard limit and the place for the
  // table's address.
  EXPECT_EQ(EFI_SUCCESS, obtain_initrd(pe_image, 0x7fffffff, ~u64{0}, &table));
  const initrd_table* t = installed();
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(reinterpret_cast<u64>(t), table);
  EXPECT_EQ(initrd_bytes, t->initrd_bytes);
  // An assertion and not an expectation, because the operator[] on the next line would silently
  // insert a missing base. The ledger maps a base to its page count, and 3000 bytes take one page.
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
  // The table is the only pool memory still held; anything else the step borrowed from the pool
  // has been given back.
  EXPECT_EQ(1u, fw.pool.size());
  EXPECT_EQ(
      "EFI stub: Loaded initrd from TESSO_EFI_INITRD_MEDIA_GUID device path\r\n",
      fw.console_text());
}

// A load shorter than its probe: the table holds the bytes loaded, not the
// probed size (the pages' tail was never written); the pages of the probe
// are what a failure gives back. Nothing loaded is a load error.
TEST_P(EfiInitrd, ShortLoadRecordsTheBytesLoaded) {
  probe_size = 2 * 4096 + 100;  // three pages asked, 3000 bytes given
  u64 table = 0;
  ASSERT_EQ(EFI_SUCCESS, obtain_initrd(pe_image, 0x7fffffff, ~u64{0}, &table));
  const initrd_table* t = installed();
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(initrd_bytes, t->initrd_bytes);
  // The page count follows the announced 8292 bytes, not the 3000 delivered, which would need only
  // one page.
  EXPECT_EQ(3u, fw.pages.at(t->initrd_base));

  // The first load succeeded and still owns its pages and its table. The ledgers are emptied so
  // that the checks below measure the second call alone, and the table list is published after it
  // is cleared, so that the empty list is what gets published.
  fw.pages.clear();
  fw.pool.clear();
  fw.configuration_tables.clear();
  fw.publish_configuration_tables();
  // The installation is the last firmware step that can fail, when both the pages and the table's
  // pool memory are already held. Both must be released.
  fw.scripted_status["InstallConfigurationTable"] = {EFI_OUT_OF_RESOURCES};
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, obtain_initrd(pe_image, 0x7fffffff, ~u64{0}, &table));
  EXPECT_THAT(fw.pages, IsEmpty());
  EXPECT_THAT(fw.pool, IsEmpty());

  fw.scripted_status.clear();
  // The failed installation above has already printed its own error, which would otherwise precede
  // the text compared below.
  fw.output_strings.clear();
  contents.clear();
  EXPECT_EQ(EFI_LOAD_ERROR, obtain_initrd(pe_image, 0x7fffffff, ~u64{0}, &table));
  EXPECT_EQ("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n", fw.console_text());
  EXPECT_THAT(fw.pages, IsEmpty());
  EXPECT_EQ(nullptr, installed());
}

// The table's base and size go to the block's four fields; an empty one
// leaves a handover loader's own fields.
TEST(InitrdBlockFields, FromTheTable) {
  boot_parameter_block block{};
  block.header_copy.initrd_address = 0x1111;
  block.header_copy.initrd_length = 0x2222;
  // Each 64-bit value is split into halves: base 0x123456789000 becomes 0x56789000 and 0x1234,
  // size 0x100000002 becomes 2 and 1. The values set beforehand must be overwritten.
  record_initrd_in_block(&block, {0x123456789000, 0x100000002});
  EXPECT_EQ(0x56789000u, block.header_copy.initrd_address);
  EXPECT_EQ(0x1234u, block.initrd_address_high);
  EXPECT_EQ(2u, block.header_copy.initrd_length);
  EXPECT_EQ(1u, block.initrd_length_high);
  boot_parameter_block kept{};
  kept.header_copy.initrd_address = 0x1111;
  kept.header_copy.initrd_length = 0x2222;
  // The size alone decides: the base is not zero here, yet with size 0 nothing is written.
  record_initrd_in_block(&kept, {0x5000, 0});
  EXPECT_EQ(0x1111u, kept.header_copy.initrd_address);
  EXPECT_EQ(0x2222u, kept.header_copy.initrd_length);
}

// Every road through the step: its status, whether a table is installed,
// the console, and nothing of the firmware's memory kept after a failure.
TEST_P(EfiInitrd, RouteTable) {
  // The status is printed in its 64-bit form at both widths, with the error flag in the top bit.
  // The rows append the digits: 1 is EFI_LOAD_ERROR, 3 EFI_UNSUPPORTED, 9 EFI_OUT_OF_RESOURCES and
  // 0xe EFI_NOT_FOUND.
  const std::string failed = "EFI stub: ERROR: Failed to load initrd: 0x";
  struct row {
    const char* name;
    // Receives the fixture by reference and changes one condition. This relies on the fixture's
    // members being public: a derived test class could not reach protected members through a
    // reference to the base.
    std::function<void(EfiInitrd&)> inject;
    // True passes the loaded image to the step, false passes 0, as the handover entry does.
    bool pe_entry;
    EFI_STATUS status;
    // Checked twice, against the firmware's table list and against the address handed back; the
    // two must agree.
    bool table;
    std::string console;
  };
  // EFI_NOT_FOUND from the lookup or from the handle means there is no loader, so the step
  // succeeds without a table. Other statuses from those two calls are passed on unchanged, as are
  // those of the allocations and the installation. Failures of the loader itself, in the query or
  // in the load, are reported as EFI_LOAD_ERROR whatever code it gave: EFI_DEVICE_ERROR becomes
  // EFI_LOAD_ERROR.
  const row rows[] = {
      {"no loader, handover entry", [](EfiInitrd& t) { t.loader_present = false; }, 0, EFI_SUCCESS, false,
       ""},
      {"no loader, PE entry, nothing named", [](EfiInitrd& t) { t.loader_present = false; }, true,
       EFI_SUCCESS, false, ""},
      {"no loader protocol on the handle", [](EfiInitrd& t) { t.fw.handle_protocol_status = EFI_NOT_FOUND; },
       0, EFI_SUCCESS, false, ""},
      {"noinitrd", [](EfiInitrd&) { stub_data.option_noinitrd = 1; }, true, EFI_SUCCESS, false, ""},
      {"loader present", [](EfiInitrd&) {}, 0, EFI_SUCCESS, true, ""},
      {"lookup fails otherwise", [](EfiInitrd& t) { t.locate_status = EFI_OUT_OF_RESOURCES; }, true,
       EFI_OUT_OF_RESOURCES, false, failed + "8000000000000009\r\n"},
      {"handle fails otherwise", [](EfiInitrd& t) { t.fw.handle_protocol_status = EFI_UNSUPPORTED; }, 0,
       EFI_UNSUPPORTED, false, failed + "8000000000000003\r\n"},
      {"probe answers success", [](EfiInitrd& t) { t.probe_status = EFI_SUCCESS; }, 0, EFI_LOAD_ERROR, false,
       failed + "8000000000000001\r\n"},
      {"probe answers success with size 0",
       [](EfiInitrd& t) {
         // A successful query that reports no bytes must not pass for "no initial RAM disk": the
         // loader is there, so the step has to fail.
         t.probe_status = EFI_SUCCESS;
         t.probe_size = 0;
       },
       0, EFI_LOAD_ERROR, false, failed + "8000000000000001\r\n"},
      {"probe too small with size 0", [](EfiInitrd& t) { t.probe_size = 0; }, 0, EFI_LOAD_ERROR, false,
       failed + "8000000000000001\r\n"},
      {"probe fails", [](EfiInitrd& t) { t.probe_status = EFI_DEVICE_ERROR; }, 0, EFI_LOAD_ERROR, false,
       failed + "8000000000000001\r\n"},
      {"load fails", [](EfiInitrd& t) { t.load_status = EFI_DEVICE_ERROR; }, true, EFI_LOAD_ERROR, false,
       failed + "8000000000000001\r\n"},
      // An allocation's "not found" is no missing loader: the boot fails.
      {"allocation not found", [](EfiInitrd& t) { t.fw.scripted_status["AllocatePages"] = {EFI_NOT_FOUND}; },
       true, EFI_NOT_FOUND, false, failed + "800000000000000e\r\n"},
      {"allocation fails",
       [](EfiInitrd& t) { t.fw.scripted_status["AllocatePages"] = {EFI_OUT_OF_RESOURCES}; }, 0,
       EFI_OUT_OF_RESOURCES, false, failed + "8000000000000009\r\n"},
      {"table pool fails",
       [](EfiInitrd& t) { t.fw.scripted_status["AllocatePool"] = {EFI_OUT_OF_RESOURCES}; }, 0,
       EFI_OUT_OF_RESOURCES, false, failed + "8000000000000009\r\n"},
      {"table install fails",
       [](EfiInitrd& t) { t.fw.scripted_status["InstallConfigurationTable"] = {EFI_OUT_OF_RESOURCES}; }, 0,
       EFI_OUT_OF_RESOURCES, false, failed + "8000000000000009\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one fixture, so everything an earlier row may have changed is put back here.
    // A new injectable field needs its reset in this block, or it leaks into the rows after it.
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
    stub_data.option_noinitrd = 0;
    // The "loader present" row succeeds and keeps its memory, which would fail the empty-ledger
    // checks of the rows that follow.
    fw.pages.clear();
    fw.pool.clear();
    // Must come after the resets, which would otherwise undo the injected condition.
    r.inject(*this);
    u64 table = 0;
    EXPECT_EQ(r.status, obtain_initrd(r.pe_entry ? pe_image : 0, 0x7fffffff, ~u64{0}, &table));
    EXPECT_EQ(r.console, fw.console_text());
    EXPECT_EQ(r.table, installed() != nullptr);
    EXPECT_EQ(r.table, table != 0);
    // Only without a table: after a success the pages and the table rightly stay allocated.
    if (!r.table) {
      EXPECT_THAT(fw.pages, IsEmpty());
      EXPECT_THAT(fw.pool, IsEmpty());
    }
    // The option is honoured before anything else happens: not one firmware call is made, not even
    // the loader lookup.
    if (stub_data.option_noinitrd) {
      EXPECT_THAT(fw.calls, IsEmpty());
    }
  }
}

}  // namespace

namespace {

// Stored in the image's DeviceHandle and expected back by HandleProtocol. It fits in 32 bits, so
// the cast for the narrow structure loses nothing.
constexpr u64 fs_handle = 0x5f5f0000;

// The "initrd=" file route over a fake volume: files by name, file handles
// as interfaces in firmware memory, every handle closed again.
class EfiInitrdFiles : public ::testing::TestWithParam<int> {
 public:
  stub_state_guard stub_reset;
  EfiInitrdFiles() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    const bool ia32 = fw.width == 32;
    // One block holds both the loaded image structure and, from offset 0x200, the load options
    // text. That leaves 0xe00 bytes for the text, which is 1792 UTF-16 units.
    image = static_cast<u8*>(fw.allocate_low(0x1000));
    options = reinterpret_cast<char16_t*>(image + 0x200);
    if (ia32)
      reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL_IA32*>(image)->DeviceHandle = u32(fs_handle);
    else
      reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL_X64*>(image)->DeviceHandle = fs_handle;
    // The volume's interface and the member table every file handle shares.
    file_system = static_cast<u8*>(fw.allocate_low(16));
    // The member follows a 64-bit revision field, so its offset is 8 at both widths.
    put_member(file_system + 8, fw.protocol_member("SFS.OpenVolume", 2));
    const u64 open = fw.protocol_member("File.Open", 5);
    const u64 close = fw.protocol_member("File.Close", 1);
    const u64 read = fw.protocol_member("File.Read", 3);
    const u64 info = fw.protocol_member("File.GetInfo", 4);
    const int w = ia32 ? 4 : 8;
    // After the 64-bit revision the file protocol is a row of pointers: Open is slot 0, Close 1,
    // Read 3 and GetInfo 7. With 4-byte pointers these are offsets 8, 12, 20 and 36. The slots
    // that are not filled are members the fake does not provide.
    members = {{8, open}, {8 + w, close}, {8 + 3 * w, read}, {8 + 7 * w, info}};
    fw.set_service("LocateDevicePath", 3, 0b111, [](fake_firmware&, const std::vector<u64>&) {
      return EFI_NOT_FOUND;  // no LoadFile2 loader
    });
    fw.set_service("HandleProtocol", 3, 0b110,
                   [this](fake_firmware& f, const std::vector<u64>& a) -> EFI_STATUS {
                     // Only the file system may be asked for. The loader lookup fails above, so
                     // its protocol never gets as far as this call.
                     EXPECT_TRUE(same_guid(*reinterpret_cast<const EFI_GUID*>(a[1]),
                                           EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
                     EXPECT_EQ(fs_handle, a[0]);
                     if (efi_error(fs_status)) return fs_status;
                     f.write_uintn(a[2], reinterpret_cast<u64>(file_system));
                     return EFI_SUCCESS;
                   });
    fw.set_service("SFS.OpenVolume", 2, 0b10,
                   [this](fake_firmware& f, const std::vector<u64>& a) {
                     // The root directory is a handle like any other and has to be closed too. Its
                     // marker name lets Open check that files are opened relative to the root and
                     // not to another file.
                     f.write_uintn(a[1], new_handle(u"<root>"));
                     return EFI_SUCCESS;
                   });
    // Open takes three pointers and two 64-bit values. On a 32-bit stack each of those values
    // fills two slots, which gives 3 + 2 * 2 = 7.
    const int open_slots = ia32 ? 7 : 5;
    fw.set_service("File.Open", open_slots, 0b110,
                   [this](fake_firmware& f, const std::vector<u64>& a) -> EFI_STATUS {
                     EXPECT_EQ(u"<root>", open_handles.at(a[0]));
                     const std::u16string name(reinterpret_cast<const char16_t*>(a[2]));
                     // Recorded before any failure is decided, so opened also lists the names
                     // whose opening failed.
                     opened.push_back(name);
                     // At 32 bits this slot is only the low half of the mode, which is enough
                     // because the read mode fits in it.
                     EXPECT_EQ(EFI_FILE_MODE_READ, a[3]);
                     if (efi_error(open_status)) return open_status;
                     if (!files.count(name)) return EFI_NOT_FOUND;
                     f.write_uintn(a[1], new_handle(name));
                     return EFI_SUCCESS;
                   });
    fw.set_service("File.Close", 1, 0, [this](fake_firmware&, const std::vector<u64>& a) {
      // Erasing returns 0 for an unknown handle, so closing twice fails here, while a handle never
      // closed is caught in TearDown.
      EXPECT_EQ(1u, open_handles.erase(a[0])) << "Close of a handle not open";
      return EFI_SUCCESS;
    });
    fw.set_service("File.GetInfo", 4, 0b1110,
                   [this](fake_firmware& f, const std::vector<u64>& a) -> EFI_STATUS {
                     EXPECT_TRUE(same_guid(*reinterpret_cast<const EFI_GUID*>(a[1]),
                                           EFI_FILE_INFO_ID));
                     u64 room = 0;
                     std::memcpy(&room, reinterpret_cast<void*>(a[2]), f.width / 8);
                     EXPECT_EQ(592u, room);
                     efi_file_info_head head{};
                     head.Size = sizeof head;
                     const std::u16string& name = open_handles.at(a[0]);
                     // An override announces a size that the data does not have, which lets the
                     // failure rows use sizes near 2^64 without holding such a file.
                     head.FileSize = size_override.count(name) ? size_override.at(name)
                                                               : files.at(name).size();
                     std::memcpy(reinterpret_cast<void*>(a[3]), &head, sizeof head);
                     return EFI_SUCCESS;
                   });
    fw.set_service("File.Read", 3, 0b010,
                   [this](fake_firmware& f, const std::vector<u64>& a) -> EFI_STATUS {
                     u64 ask = 0;
                     std::memcpy(&ask, reinterpret_cast<void*>(a[1]), f.width / 8);
                     // Recorded before the scripted failure, so a failed read counts as a request
                     // too.
                     requests.push_back(ask);
                     if (efi_error(read_status)) return read_status;
                     const auto& data = files.at(open_handles.at(a[0]));
                     // A reference into the map: a handle seen for the first time starts at offset
                     // 0, and the addition below moves it on for the next read.
                     u64& at = positions[a[0]];
                     u64 give = std::min<u64>(ask, data.size() - at);
                     // Replaces the count that is reported. The copy is still bounded by the data
                     // that remains, so answering 3001 to a request for 3000 bytes does not read
                     // past the end of the file.
                     if (read_answer) give = read_answer(ask);
                     std::memcpy(reinterpret_cast<void*>(a[2]), data.data() + at,
                                 std::min<u64>(give, data.size() - at));
                     at += give;
                     f.write_uintn(a[1], give);
                     return EFI_SUCCESS;
                   });
  }
  ~EfiInitrdFiles() override { remove_fake_firmware(); }
  void TearDown() override {
    EXPECT_THAT(fw.problems, IsEmpty());
    EXPECT_THAT(open_handles, IsEmpty()) << "a file or directory left open";
  }

  void put_member(u8* at, u64 member) { std::memcpy(at, &member, fw.width / 8); }
  // The returned address is both the interface pointer that the stub calls through and the key
  // under which the other handlers find the name.
  u64 new_handle(const std::u16string& name) {
    u8* handle = static_cast<u8*>(fw.allocate_low(64));
    for (const auto& [offset, member] : members) put_member(handle + offset, member);
    open_handles[reinterpret_cast<u64>(handle)] = name;
    return reinterpret_cast<u64>(handle);
  }
  // The size is given in bytes and a NUL is always stored, but without terminate the size leaves
  // it out. "initrd=a" is 8 units: 18 bytes with the NUL and 16 without. The second form shows
  // whether parsing stops at the stated size.
  void set_load_options(const std::u16string& text, bool terminate = true) {
    std::memcpy(options, text.data(), text.size() * 2);
    options[text.size()] = 0;
    set_load_options_size(u32((text.size() + (terminate ? 1 : 0)) * 2));
  }
  void set_load_options_size(u32 bytes) {
    if (fw.width == 32) {
      auto* li = reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL_IA32*>(image);
      // The pointer is cut to 32 bits, so the block must lie in low memory; it comes from
      // allocate_low.
      li->LoadOptions = u32(reinterpret_cast<u64>(options));
      li->LoadOptionsSize = bytes;
    } else {
      auto* li = reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL_X64*>(image);
      li->LoadOptions = reinterpret_cast<u64>(options);
      li->LoadOptionsSize = bytes;
    }
  }
  // The seed sets the first byte, so files with different seeds differ and a mix-up or a wrong
  // order shows in a comparison.
  std::vector<u8> data(u64 bytes, u8 seed) {
    std::vector<u8> d(bytes);
    for (u64 i = 0; i < bytes; ++i) d[i] = u8(i * 13 + seed);
    return d;
  }
  // Calls the file route directly, without the loader lookup. The option's length is in bytes: 7
  // units make 14, without the terminator.
  EFI_STATUS load(u64 soft = 0x7fffffff, u64 hard = ~u64{0}) {
    return load_files_from_option(reinterpret_cast<u64>(image), u"initrd=", 14, soft, hard,
                                  &address, &size);
  }
  // Copies the bytes out of the firmware pages, so it has to be called before they are freed.
  std::vector<u8> loaded() const {
    const u8* p = reinterpret_cast<const u8*>(address);
    return std::vector<u8>(p, p + size);
  }

  fake_firmware fw;
  u8* image;
  char16_t* options;
  u8* file_system;
  std::vector<std::pair<int, u64>> members;
  std::map<std::u16string, std::vector<u8>> files;
  std::map<u64, std::u16string> open_handles;
  std::map<u64, u64> positions;
  std::vector<std::u16string> opened;
  std::vector<u64> requests;
  EFI_STATUS fs_status = EFI_SUCCESS;
  EFI_STATUS open_status = EFI_SUCCESS;
  EFI_STATUS read_status = EFI_SUCCESS;
  std::map<std::u16string, u64> size_override;  // FileSize by name, else the data's
  // Maps the requested byte count to the count that Read reports. Empty means an honest answer.
  std::function<u64(u64)> read_answer;
  // Neither output starts at zero, so a failed load that wrote to them can be told from one that
  // left them alone.
  u64 address = 0x1111;
  u64 size = 0x2222;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiInitrdFiles, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// Which names the load options give, in order: separators, a word inside
// a word, terminators, the 255-unit limit, the option at the very end.
TEST_P(EfiInitrdFiles, NamesFromTheLoadOptions) {
  const std::u16string long_name(300, u'x');
  // One leading separator is dropped and "/" becomes "\", so "/boot/b.img" opens "boot\b.img". The
  // option matches in the middle of a word. A name stops at 255 units and the search goes on right
  // there: of 300 units the last 45 are passed over, while an option that follows 255 units
  // directly is found.
  const struct {
    const char* name;
    std::u16string options;
    std::vector<std::u16string> opened;
  } cases[] = {
      {"separators", u"initrd=\\boot\\a.img initrd=/boot/b.img", {u"boot\\a.img", u"boot\\b.img"}},
      {"inside a word", u"xinitrd=a.img", {u"a.img"}},
      {"LF and NUL end a name, TAB and quotes do not",
       std::u16string(u"initrd=a\ninitrd=\"b\tc\"") + u'\0' + u"initrd=d",
       {u"a", u"\"b\tc\"", u"d"}},
      {"an empty name is opened", u"initrd= initrd=a", {u"", u"a"}},
      {"nothing after the option", u"quiet initrd=", {}},
      {"300 units", u"initrd=" + long_name, {std::u16string(255, u'x')}},
      {"the search resumes inside the long name",
       u"initrd=" + std::u16string(255, u'y') + u"initrd=z", {std::u16string(255, u'y'), u"z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    files.clear();
    // Each expected name gets a file of one byte, so the total size must equal the number of
    // names.
    for (const auto& n : c.opened) files[n] = data(1, 1);
    // Without the terminator in the size, the text ends exactly at its last unit, which is what
    // puts an option at the very end.
    set_load_options(c.options, false);
    ASSERT_EQ(EFI_SUCCESS, load());
    EXPECT_EQ(c.opened, opened);
    EXPECT_EQ(c.opened.size(), size);
    free_pages_range(size, address);
  }
  EXPECT_THAT(fw.pages, IsEmpty());
}

// A whole EFI_LOAD_OPTION as load options: only its OptionalData is
// searched (the description's "initrd=" is not a file), also when an odd
// path list puts it at an odd address.
TEST_P(EfiInitrdFiles, NamesFromAWholeLoadOption) {
  // The two lists are 12 and 13 bytes long, so whatever follows them lands on an even or an odd
  // offset.
  const u8 even_path[] = {4, 4, 8, 0, 'p', 0, 0, 0, 0x7f, 0xff, 4, 0};
  const u8 odd_path[] = {4, 4, 9, 0, 'p', 0, 'q', 0, 0, 0x7f, 0xff, 4, 0};
  const std::u16string description = u"initrd=wrong";
  const std::u16string optional = u"quiet initrd=\\a.img initrd=b";
  for (const bool odd : {false, true}) {
    SCOPED_TRACE(odd ? "odd path list" : "even path list");
    const u8* path = odd ? odd_path : even_path;
    const u16 path_bytes = odd ? sizeof odd_path : sizeof even_path;
    u8* at = reinterpret_cast<u8*>(options);
    const u32 attributes = 1;
    std::memcpy(at, &attributes, 4);
    std::memcpy(at + 4, &path_bytes, 2);
    // Four bytes of attributes and two of path length come first. The description adds 26 bytes
    // with its terminator, reaching 32, so the optional data starts at 44 after the even list and
    // at 45 after the odd one. Its 28 units bring the total to 100 or 101 bytes.
    u32 length = 6;
    std::memcpy(at + length, description.c_str(), (description.size() + 1) * 2);
    length += u32(description.size() + 1) * 2;
    std::memcpy(at + length, path, path_bytes);
    length += path_bytes;
    std::memcpy(at + length, optional.data(), optional.size() * 2);
    length += u32(optional.size()) * 2;
    set_load_options_size(length);
    opened.clear();
    // "wrong" exists on the volume, so searching the description by mistake would open it and show
    // up in the list of names.
    files = {{u"a.img", data(10, 1)}, {u"b", data(20, 2)}, {u"wrong", data(1, 3)}};
    ASSERT_EQ(EFI_SUCCESS, load());
    EXPECT_EQ((std::vector<std::u16string>{u"a.img", u"b"}), opened);
    EXPECT_EQ(30u, size);
    free_pages_range(size, address);
  }
}

// Two 3000-byte files: one page, then a new buffer of two with the first
// file copied over and the old page freed; the bytes back to back.
TEST_P(EfiInitrdFiles, FilesBackToBackInAGrownBuffer) {
  files[u"a"] = data(3000, 1);
  files[u"dir\\b.img"] = data(3000, 2);
  // The second name is written with slashes but has to find the file stored as "dir\b.img".
  set_load_options(u"initrd=a initrd=/dir/b.img");
  ASSERT_EQ(EFI_SUCCESS, load());
  EXPECT_EQ(6000u, size);
  std::vector<u8> both = files[u"a"];
  both.insert(both.end(), files[u"dir\\b.img"].begin(), files[u"dir\\b.img"].end());
  EXPECT_EQ(both, loaded());
  ASSERT_EQ(1u, fw.pages.size());
  EXPECT_EQ(2u, fw.pages.at(address));
  EXPECT_EQ(2u, fw.calls_to("AllocatePages").size());
  EXPECT_EQ(1u, fw.calls_to("FreePages").size());
}

// 1 MiB requests, or the whole rest with "nochunk".
TEST_P(EfiInitrdFiles, ReadRequests) {
  files[u"big"] = data(3 << 20, 3);
  set_load_options(u"initrd=big");
  ASSERT_EQ(EFI_SUCCESS, load());
  // Three equal requests and no fourth: the loop stops once the announced size is reached and does
  // not read on to find the end. The parentheses matter, as braces would make a vector of two
  // elements.
  EXPECT_EQ(std::vector<u64>(3, 1 << 20), requests);
  EXPECT_EQ(files[u"big"], loaded());
  free_pages_range(size, address);
  requests.clear();
  // Offsets are kept by handle and survive Close, so they are cleared before the same file is read
  // again.
  positions.clear();
  stub_data.option_nochunk = 1;
  ASSERT_EQ(EFI_SUCCESS, load());
  EXPECT_EQ(std::vector<u64>{3 << 20}, requests);
  free_pages_range(size, address);
}

// Below the soft limit first; anywhere below the hard limit only after
// EFI_OUT_OF_RESOURCES; another failure fails; a soft limit not below the
// hard one asks below the hard one at once. The requests' highest
// addresses, in order (the hard limit of all ones is 4 GiB at 32 bits).
TEST_P(EfiInitrdFiles, SoftLimitRetry) {
  const u64 hard = fw.width == 64 ? ~u64{0} : 0xffffffffu;
  std::vector<u64> hints;
  std::vector<EFI_STATUS> answers;
  auto& services = fw.width == 64 ? fw.services_64 : fw.services_32;
  // A copy, because set_service replaces the entry of this name. The wrapper below needs the first
  // handler to do the real allocation.
  const fake_service original = services.at("AllocatePages");
  fw.set_service("AllocatePages", original.arity, original.caller_pointer_slots,
                 [&](fake_firmware& f, const std::vector<u64>& a) -> EFI_STATUS {
                   u64 hint = 0;
                   // For this allocation type the in-out address carries the highest acceptable
                   // address. It is 64 bits wide in both firmware widths, hence the fixed 8 bytes.
                   std::memcpy(&hint, reinterpret_cast<const void*>(a[3]), 8);
                   hints.push_back(hint);
                   // Answers are used up in order, one for each request, and an empty list means
                   // success. A scripted error returns without reaching the first handler, so
                   // nothing is entered in the ledger for it.
                   const EFI_STATUS answer = answers.empty() ? EFI_SUCCESS : answers.front();
                   if (!answers.empty()) answers.erase(answers.begin());
                   return efi_error(answer) ? answer : original.handler(f, a);
                 });
  const struct {
    const char* name;
    std::vector<EFI_STATUS> answers;
    u64 soft, hard;
    EFI_STATUS status;
    std::vector<u64> hints;
  } cases[] = {
      {"below the soft limit", {}, 0x7fffffff, ~u64{0}, EFI_SUCCESS, {0x7fffffff}},
      {"out of resources there", {EFI_OUT_OF_RESOURCES}, 0x7fffffff, ~u64{0}, EFI_SUCCESS,
       {0x7fffffff, hard}},
      {"out of resources everywhere", {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES}, 0x7fffffff,
       ~u64{0}, EFI_OUT_OF_RESOURCES, {0x7fffffff, hard}},
      {"another failure", {EFI_NOT_FOUND}, 0x7fffffff, ~u64{0}, EFI_NOT_FOUND, {0x7fffffff}},
      {"soft limit above the hard one", {}, ~u64{0}, 0x3fffffff, EFI_SUCCESS, {0x3fffffff}},
  };
  // A single file of 10 bytes needs one buffer, so each recorded hint is one attempt at that
  // allocation and not the growth of a buffer.
  files[u"a"] = data(10, 4);
  set_load_options(u"initrd=a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hints.clear();
    answers = c.answers;
    fw.output_strings.clear();
    positions.clear();
    EXPECT_EQ(c.status, load(c.soft, c.hard));
    EXPECT_EQ(c.hints, hints);
    if (efi_error(c.status))
      EXPECT_EQ("EFI stub: ERROR: Failed to allocate memory for files\r\n", fw.console_text());
    else
      free_pages_range(size, address);
    EXPECT_THAT(fw.pages, IsEmpty());
  }
}

// Each failure of a named file fails with its status (EFI_NOT_READY and
// EFI_UNSUPPORTED too: they are the firmware's, not "none"), outputs
// unwritten, nothing kept, every handle closed; a device without a file
// system means none.
TEST_P(EfiInitrdFiles, Failures) {
  struct row {
    const char* name;
    std::function<void(EfiInitrdFiles&)> inject;
    EFI_STATUS status;
    std::string console;
  };
  // A missing "b" fails after "a" has been loaded, so the buffer already filled must be released.
  // In "sizes wrap" the first size is 2^64 - 101, which overflows as soon as it is rounded up to
  // whole pages. A read that reports 0 bytes has to fail, since repeating it would never end.
  const row rows[] = {
      {"missing file", [](EfiInitrdFiles& t) { t.files.erase(u"b"); }, EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: b\r\n"},
      {"open not ready", [](EfiInitrdFiles& t) { t.open_status = EFI_NOT_READY; }, EFI_NOT_READY,
       "EFI stub: ERROR: Failed to open file: a\r\n"},
      {"read unsupported", [](EfiInitrdFiles& t) { t.read_status = EFI_UNSUPPORTED; },
       EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to read file\r\n"},
      {"read makes no progress",
       [](EfiInitrdFiles& t) { t.read_answer = [](u64) { return u64{0}; }; }, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Failed to read file\r\n"},
      {"read gives more than asked",
       [](EfiInitrdFiles& t) { t.read_answer = [](u64 ask) { return ask + 1; }; },
       EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
      {"sizes wrap",
       [](EfiInitrdFiles& t) { t.size_override = {{u"a", ~u64{0} - 100}, {u"b", ~u64{0} - 100}}; },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
      // 3000 + (2^64 - 2000) is 1000: within the pages held, so only the sum's
      // check stops a read of 2^64 - 2000 bytes into the one page.
      {"only the second size wraps the total",
       [](EfiInitrdFiles& t) { t.size_override = {{u"b", ~u64{0} - 1999}}; },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
      {"file system fails", [](EfiInitrdFiles& t) { t.fs_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Rebuilt for each row, because the first one erases a file.
    files = {{u"a", data(3000, 1)}, {u"b", data(3000, 2)}};
    set_load_options(u"initrd=a initrd=b");
    fw.output_strings.clear();
    positions.clear();
    open_status = read_status = fs_status = EFI_SUCCESS;
    // Makes the function empty, which the Read handler tests for before calling it.
    read_answer = nullptr;
    size_override.clear();
    address = 0x1111;
    size = 0x2222;
    r.inject(*this);
    EXPECT_EQ(r.status, load());
    EXPECT_EQ(r.console, fw.console_text());
    EXPECT_EQ(0x1111u, address);
    EXPECT_EQ(0x2222u, size);
    EXPECT_THAT(fw.pages, IsEmpty());
    // Repeated here although TearDown checks it too, so that a leaked handle is reported under the
    // row that caused it.
    EXPECT_THAT(open_handles, IsEmpty());
  }
  // No file system on the image's device: no initial RAM disk.
  fw.output_strings.clear();
  // EFI_UNSUPPORTED is how HandleProtocol says that the handle lacks the protocol. The load then
  // succeeds with both outputs set to 0, unlike the EFI_DEVICE_ERROR row, which leaves them
  // unwritten. The message is printed in both cases.
  fs_status = EFI_UNSUPPORTED;
  EXPECT_EQ(EFI_SUCCESS, load());
  EXPECT_EQ(0u, size);
  EXPECT_EQ(0u, address);
  EXPECT_EQ("EFI stub: ERROR: Failed to handle fs_proto\r\n", fw.console_text());
}

// Through obtain_initrd on the PE entry: a file becomes the table, nothing
// named is none, a failing file fails the boot.
TEST_P(EfiInitrdFiles, ThroughObtainInitrd) {
  stub_log_level = 10;
  files[u"a"] = data(5000, 5);
  set_load_options(u"initrd=a");
  u64 table = 0;
  // The constructor's LocateDevicePath finds no loader, so with an image given the step goes on to
  // the files named in its load options.
  ASSERT_EQ(EFI_SUCCESS, obtain_initrd(reinterpret_cast<u64>(image), 0x7fffffff, ~u64{0}, &table));
  ASSERT_NE(0u, table);
  EXPECT_EQ(5000u, reinterpret_cast<const initrd_table*>(table)->initrd_bytes);
  EXPECT_EQ("EFI stub: Loaded initrd from command line option\r\n", fw.console_text());
  set_load_options(u"quiet");
  // Cleared so that the check below does not see the address left by the first load.
  table = 0;
  EXPECT_EQ(EFI_SUCCESS, obtain_initrd(reinterpret_cast<u64>(image), 0x7fffffff, ~u64{0}, &table));
  EXPECT_EQ(0u, table);
  set_load_options(u"initrd=gone");
  fw.output_strings.clear();
  EXPECT_EQ(EFI_NOT_FOUND,
            obtain_initrd(reinterpret_cast<u64>(image), 0x7fffffff, ~u64{0}, &table));
  // Two messages in order: the file route names the file, then the step reports the status it
  // fails with.
  EXPECT_EQ("EFI stub: ERROR: Failed to open file: gone\r\n"
            "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n",
            fw.console_text());
}

// A name in device-path text form: the volume it names, the file path node
// after it as the name; another node kind is refused; no path falls back to
// the image's volume.
TEST_P(EfiInitrdFiles, DevicePathNames) {
  u8* from_text = static_cast<u8*>(fw.allocate_low(16));
  // The text conversion protocol has two members, and the one for whole paths is the second, one
  // pointer into the interface.
  put_member(from_text + fw.width / 8, fw.protocol_member("DPFT.ConvertTextToDevicePath", 1));
  fw.protocols[{EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID.first_half,
                EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID.second_half}] =
      reinterpret_cast<u64>(from_text);
  u8 node_type = device_path_type_media;
  u8 node_subtype = device_path_media_file_path;
  // False makes the conversion return null, its way of saying that the text is not a device path.
  bool convert = true;
  std::u16string file = u"\\dir\\c.img";  // the file path node's name
  // A path of a 4-byte hardware node, then the node under test and the end.
  fw.set_service("DPFT.ConvertTextToDevicePath", 1, 0b1,
                 [&](fake_firmware& f, const std::vector<u64>&) -> EFI_STATUS {
                   if (!convert) return 0;
                   // The node's length counts its 4-byte header and the name with its terminator.
                   // "\dir\c.img" is 10 units, so 4 + 22 = 26. A name of 300 units gives 606,
                   // which is why the length has to be split over two bytes below.
                   const u16 length = u16(4 + (file.size() + 1) * 2);
                   u8* path = static_cast<u8*>(f.allocate_low(0x400));
                   const u8 head[] = {1, 1, 4, 0, node_type, node_subtype, u8(length),
                                      u8(length >> 8)};
                   std::memcpy(path, head, sizeof head);
                   std::memcpy(path + 8, file.c_str(), (file.size() + 1) * 2);
                   const u8 end[] = {0x7f, 0xff, 4, 0};
                   std::memcpy(path + 4 + length, end, 4);
                   // allocate_low does not enter memory in the pool ledger, so the path is entered
                   // by hand. Freeing it then shows as an empty ledger.
                   f.pool[reinterpret_cast<u64>(path)] = 0x400;
                   // The firmware call returns a pointer, not a status; it travels through the
                   // handler's status type unchanged.
                   return reinterpret_cast<u64>(path);
                 });
  fw.set_service("LocateDevicePath", 3, 0b111,
                 [](fake_firmware& f, const std::vector<u64>& a) -> EFI_STATUS {
                   if (!same_guid(*reinterpret_cast<const EFI_GUID*>(a[0]),
                                  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID))
                     return EFI_NOT_FOUND;
                   u64 path = 0;
                   std::memcpy(&path, reinterpret_cast<void*>(a[1]), f.width / 8);
                   // Steps over the 4-byte hardware node, so the remaining path starts at the node
                   // under test.
                   f.write_uintn(a[1], path + 4);
                   f.write_uintn(a[2], fs_handle);
                   return EFI_SUCCESS;
                 });
  // The node's name is used exactly as it stands and keeps its leading separator, unlike a plain
  // name from the options. The second file is what the same text means as a plain name; its
  // different size and contents show which reading was used.
  files[u"\\dir\\c.img"] = data(100, 6);
  files[u"PciRoot(0)\\c.img"] = data(50, 7);
  set_load_options(u"initrd=PciRoot(0)/c.img");
  ASSERT_EQ(EFI_SUCCESS, load());
  EXPECT_EQ(std::vector<std::u16string>{u"\\dir\\c.img"}, opened);
  EXPECT_EQ(files[u"\\dir\\c.img"], loaded());
  free_pages_range(size, address);
  EXPECT_THAT(fw.pool, IsEmpty()) << "the converted path is given back";

  // Any node other than a media file path is refused: the load fails with a warning that gives
  // type and subtype, and the converted path is still released.
  node_subtype = 1;
  EXPECT_EQ(EFI_LOAD_ERROR, load());
  EXPECT_EQ("EFI stub: WARNING: Unexpected device path node type: (4, 1)\r\n", fw.console_text());
  EXPECT_THAT(fw.pool, IsEmpty());

  // A node name of 300 units: its first 255 are the name.
  node_subtype = device_path_media_file_path;
  file = u"\\" + std::u16string(299, u'n');
  // The stored key is the separator and 254 letters, the first 255 of the 300 units.
  files[file.substr(0, 255)] = data(7, 8);
  opened.clear();
  ASSERT_EQ(EFI_SUCCESS, load());
  EXPECT_EQ(std::vector<std::u16string>{file.substr(0, 255)}, opened);
  free_pages_range(size, address);

  // With no path to follow, the same text is taken as a plain file name on the image's own volume,
  // with its slash turned round.
  convert = false;
  opened.clear();
  ASSERT_EQ(EFI_SUCCESS, load());
  EXPECT_EQ(std::vector<std::u16string>{u"PciRoot(0)\\c.img"}, opened);
  free_pages_range(size, address);
  // Four loads ran, yet the protocol was looked up once, so the stub keeps the interface pointer
  // from one load to the next.
  EXPECT_EQ(1u, fw.calls_to("LocateProtocol").size()) << "located once";
}

}  // namespace
