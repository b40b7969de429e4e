// The Apple step and the SMBIOS lookups against the fake firmware at both
// widths: the vendor check, the device-properties fetch and its record,
// the SMBIOS protocol and 2.x routes with their bounds, the model table and
// apple_set_os.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_protocol/apple_device_properties.h"
#include "efi_protocol/apple_set_os.h"
#include "boot_parameter_block.h"
#include "efi-stub/apple_properties.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/smbios.h"
#include "fakes/fake_firmware.h"
#include "fakes/state_guard.h"
#include "smbios_records.h"
#include "efi_protocol/rng.h"
#include "efi_protocol/smbios.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One SMBIOS structure: the formatted part (header included), then the
// strings and the set's end.
std::vector<u8> structure(u8 type, std::vector<u8> formatted, std::vector<std::string> strings) {
  // The second byte is the structure's length with the 4 header bytes included, so four formatted
  // bytes give 8. It is one byte wide, which limits formatted to 251 bytes. The last two bytes are
  // the handle 0x1234, low byte first.
  std::vector<u8> s = {type, u8(formatted.size() + 4), 0x34, 0x12};
  s.insert(s.end(), formatted.begin(), formatted.end());
  for (const auto& text : strings) {
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0);
  }
  // Each string brought its own NUL, so one more ends the set. Without strings two NULs are
  // needed, or a walk looking for the double NUL would run on into the next structure.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

// A type-1 structure naming product as string 2 (the manufacturer first).
std::vector<u8> system_information(const std::string& product) {
  return structure(1, {1, 2, 0, 0}, {"Apple Inc.", product});
}

// Type 127 is SMBIOS's end-of-table structure; here it is 6 bytes, the header and two NULs.
std::vector<u8> end_of_table() { return structure(127, {}, {}); }

std::vector<u8> joined(std::vector<std::vector<u8>> parts) {
  std::vector<u8> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class EfiApple : public ::testing::TestWithParam<int> {
 protected:
  stub_state_guard stub_reset;
  EfiApple() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    std::memset(&block, 0, sizeof block);
    set_vendor(u"Apple");
    blob.resize(40);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = u8(0x30 + i);
    fw.set_service("Properties.GetAll", 3, 0b100, [this](fake_firmware&, const std::vector<u64>& a) {
      EXPECT_EQ(a[0], properties);
      u32 room = 0;
      std::memcpy(&room, reinterpret_cast<void*>(a[2]), 4);
      fetch_rooms.push_back(room);
      fetch answer = {};
      if (!script.empty()) {
        answer = script.front();
        script.erase(script.begin());
      } else {
        answer.status = room < blob.size() || a[1] == 0 ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
        answer.size = u32(blob.size());
      }
      if (answer.status == EFI_SUCCESS && a[1])
        std::memcpy(reinterpret_cast<void*>(a[1]), blob.data(), std::min<u64>(room, blob.size()));
      std::memcpy(reinterpret_cast<void*>(a[2]), &answer.size, 4);
      return answer.status;
    });
    fw.set_service("SMBIOS.GetNext", 5, 0b1110, [this](fake_firmware& f, const std::vector<u64>& a) {
      u16 handle;
      std::memcpy(&handle, reinterpret_cast<void*>(a[1]), 2);
      EXPECT_EQ(handle, SMBIOS_HANDLE_PI_RESERVED);
      EXPECT_EQ(*reinterpret_cast<const u8*>(a[2]), 1);
      EXPECT_EQ(a[4], 0u);  // no producer handle asked for
      if (efi_error(get_next_status)) return get_next_status;
      f.write_uintn(a[3], reinterpret_cast<u64>(protocol_record));
      return EFI_SUCCESS;
    });
    fw.set_service("SetOs.Vendor", 1, 0b1, [this](fake_firmware&, const std::vector<u64>& a) {
      set_os_calls.push_back("vendor " + std::string(reinterpret_cast<const char*>(a[0])));
      return set_vendor_status;
    });
    fw.set_service("SetOs.Version", 1, 0b1, [this](fake_firmware&, const std::vector<u64>& a) {
      set_os_calls.push_back("version " + std::string(reinterpret_cast<const char*>(a[0])));
      return set_version_status;
    });
  }
  ~EfiApple() override { remove_fake_firmware(); }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }

  struct fetch {
    EFI_STATUS status;
    u32 size;
  };

  // An empty text becomes a null pointer and not a pointer to an empty string. Otherwise the NUL
  // is copied too: "Apple" takes (5 + 1) * 2 = 12 bytes.
  void set_vendor(const std::u16string& text) {
    const u64 at = text.empty() ? 0 : copy_low(text.c_str(), (text.size() + 1) * 2);
    if (fw.width == 64)
      reinterpret_cast<EFI_SYSTEM_TABLE_X64*>(fw.system_table)->FirmwareVendor = at;
    else
      reinterpret_cast<EFI_SYSTEM_TABLE_IA32*>(fw.system_table)->FirmwareVendor = u32(at);
  }

  // Low memory matters because the 32-bit tables keep addresses in a u32, and a higher address
  // would lose its upper half in the cast.
  u64 copy_low(const void* bytes, u64 count) {
    void* p = fw.allocate_low(count);
    std::memcpy(p, bytes, count);
    return reinterpret_cast<u64>(p);
  }

  static std::pair<u64, u64> key(const EFI_GUID& g) { return {g.first_half, g.second_half}; }

  // Installs the protocol in the layout of the fixture's width. A second call replaces the first
  // under the same GUID, which the tests use to switch versions, and updates the address the
  // GetAll handler expects as its first argument.
  void add_properties_protocol(u64 version) {
    u8* p = static_cast<u8*>(fw.allocate_low(sizeof(device_properties_protocol_x64)));
    const u64 get_all = fw.protocol_member("Properties.GetAll", 3);
    if (fw.width == 64) {
      auto* x = reinterpret_cast<device_properties_protocol_x64*>(p);
      x->version = version;
      x->get_all_properties = get_all;
    } else {
      auto* x = reinterpret_cast<device_properties_protocol_ia32*>(p);
      x->version = u32(version);
      x->get_all_properties = u32(get_all);
    }
    properties = reinterpret_cast<u64>(p);
    fw.protocols[key(device_properties_protocol)] = properties;
  }

  // Sets the record GetNext will hand out and installs the protocol. A later call makes its own
  // record the current one.
  void add_smbios_protocol(const std::vector<u8>& record) {
    protocol_record = static_cast<u8*>(fw.allocate_low(record.size()));
    std::memcpy(protocol_record, record.data(), record.size());
    u8* p = static_cast<u8*>(fw.allocate_low(sizeof(EFI_SMBIOS_PROTOCOL_X64)));
    const u64 get_next = fw.protocol_member("SMBIOS.GetNext", 5);
    if (fw.width == 64)
      reinterpret_cast<EFI_SMBIOS_PROTOCOL_X64*>(p)->GetNext = get_next;
    else
      reinterpret_cast<EFI_SMBIOS_PROTOCOL_IA32*>(p)->GetNext = u32(get_next);
    fw.protocols[key(EFI_SMBIOS_PROTOCOL_GUID)] = reinterpret_cast<u64>(p);
  }

  // A 2.x entry point for table, its checksums right; the table is placed
  // at exactly its length.
  smbios_entry_point* add_entry_point(const std::vector<u8>& table) {
    const u64 at = copy_low(table.data(), table.size());
    auto* eps = static_cast<smbios_entry_point*>(fw.allocate_low(sizeof(smbios_entry_point)));
    std::memset(eps, 0, sizeof *eps);
    std::memcpy(eps->anchor, "_SM_", 4);
    std::memcpy(eps->intermediate_anchor, "_DMI_", 5);
    eps->entry_point_length = sizeof *eps;
    eps->major_version = 2;
    eps->minor_version = 8;
    eps->table_length = u16(table.size());
    eps->table_address = u32(at);
    table_end = at + table.size();
    // Has to follow the last field written, since the sums cover the fields.
    fix_checksums(eps);
    fw.add_configuration_table(SMBIOS_TABLE_GUID, reinterpret_cast<u64>(eps));
    return eps;
  }

  // Makes both byte sums come to 0 modulo 256. The checksum is zeroed, the range summed and the
  // negative stored: a sum of 0xf0 gives 0x10. The intermediate one comes first because its byte
  // lies inside the range of the whole sum; the other order would spoil the outer checksum.
  static void fix_checksums(smbios_entry_point* eps) {
    auto* bytes = reinterpret_cast<u8*>(eps);
    eps->intermediate_checksum = 0;
    u8 sum = 0;
    for (u32 i = 0; i < smbios_intermediate_bytes; ++i) sum = u8(sum + bytes[0x10 + i]);
    eps->intermediate_checksum = u8(-sum);
    eps->checksum = 0;
    sum = 0;
    for (u32 i = 0; i < eps->entry_point_length; ++i) sum = u8(sum + bytes[i]);
    eps->checksum = u8(-sum);
  }

  // The members are written in one layout whatever the width; the 32-bit run installs it just to
  // prove that it stays uncalled.
  void add_set_os(u64 version) {
    auto* p = static_cast<apple_set_os_protocol*>(fw.allocate_low(sizeof(apple_set_os_protocol)));
    p->version = version;
    p->set_os_version = fw.protocol_member("SetOs.Version", 1);
    p->set_os_vendor = fw.protocol_member("SetOs.Vendor", 1);
    fw.protocols[key(apple_set_os)] = reinterpret_cast<u64>(p);
  }

  // Turns the address 0, no product found, into "(none)", so tables can compare strings and a
  // failure prints readable text.
  std::string product() {
    const u64 name = smbios_product_name();
    return name ? std::string(reinterpret_cast<const char*>(name)) : std::string("(none)");
  }

  // The records of the block's chain, in order.
  std::vector<const extra_data_record*> chain() const {
    std::vector<const extra_data_record*> records;
    // Returning false keeps the walk going; the test with two records relies on it.
    walk_extra_data_chain(block.header_copy.extra_data_head, [&](u64 at, const extra_data_record&) {
      records.push_back(reinterpret_cast<const extra_data_record*>(at));
      return false;
    });
    return records;
  }

  // Argument 1 of AllocatePool is the byte count. Refused requests are listed too, as the
  // out-of-memory cases expect.
  std::vector<u64> allocations() const {
    std::vector<u64> bytes;
    for (const auto& c : fw.calls_to("AllocatePool")) bytes.push_back(c.arguments[1]);
    return bytes;
  }

  fake_firmware fw;
  boot_parameter_block block;
  std::vector<u8> blob;
  std::vector<fetch> script;     // answers of the next fetches; then the blob's own
  std::vector<u32> fetch_rooms;  // the size each fetch was handed
  u64 properties = 0;
  u8* protocol_record = nullptr;
  EFI_STATUS get_next_status = EFI_SUCCESS;
  u64 table_end = 0;
  std::vector<std::string> set_os_calls;
  EFI_STATUS set_vendor_status = EFI_SUCCESS, set_version_status = EFI_SUCCESS;
};

// The comparison covers the whole string and its case: both the longer "Apple Inc" and the shorter
// "Appl" are refused.
TEST_P(EfiApple, FirmwareVendorMustBeExactlyApple) {
  const struct {
    std::u16string vendor;
    bool apple;
  } cases[] = {
      {u"Apple", true},       {u"Apple Inc", false}, {u"Apple Inc.", false},
      {u"apple", false},      {u"APPLE", false},     {u"Appl", false},
      {u"", false},  // no vendor string at all
  };
  for (const auto& c : cases) {
    set_vendor(c.vendor);
    EXPECT_EQ(firmware_vendor_is_apple(), c.apple);
  }
  // Not Apple: no step runs, not even a protocol lookup.
  add_properties_protocol(device_properties_protocol_version);
  set_vendor(u"Apple Inc");
  apple_firmware_setup(&block);
  EXPECT_THAT(fw.calls, IsEmpty());
  EXPECT_EQ(block.header_copy.extra_data_head, 0u);
}

TEST_P(EfiApple, PropertiesRecordFollowsALoadersRecord) {
  // A loader's record is already in the chain: the blob goes behind it,
  // after the firmware asked for room once (EFI_BUFFER_TOO_SMALL to the
  // size probe).
  add_properties_protocol(device_properties_protocol_version);
  // Lives on the test's stack, so a pool with one entry later means the stub's own record alone.
  extra_data_record loader_record = {0, 0x42, 0};
  block.header_copy.extra_data_head = reinterpret_cast<u64>(&loader_record);
  apple_firmware_setup(&block);
  const auto records = chain();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], &loader_record);
  const auto* record = records[1];
  EXPECT_EQ(record->record_type, extra_type_device_properties);
  EXPECT_EQ(record->body_length, blob.size());
  EXPECT_EQ(record->next_record, 0u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const u8*>(record) + 16, blob.data(), blob.size()), 0);
  // The probe comes with room 0, the real fetch with the 40 bytes it reported. The allocation is
  // 40 + 16 = 56, body and header in one block.
  EXPECT_THAT(fetch_rooms, ElementsAre(0u, 40u));
  EXPECT_THAT(allocations(), ElementsAre(56u));
  EXPECT_EQ(fw.calls_to("AllocatePool")[0].arguments[0], u64(EfiLoaderData));
  // The kernel keeps the record; nothing else stays allocated.
  ASSERT_EQ(fw.pool.size(), 1u);
  EXPECT_EQ(fw.pool.begin()->first, reinterpret_cast<u64>(record));
  EXPECT_EQ(fw.console_text(), "");
}

// Runs record_device_properties directly against scripted GetAll answers. Each row gives the pool
// requests, the body length and the console text expected. A row without a record must also leave
// the pool empty, which shows that the buffers tried were freed.
TEST_P(EfiApple, PropertiesFetchTable) {
  const std::string no_memory = "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n";
  const std::string bad_version = "EFI stub: ERROR: Unsupported properties proto version\r\n";
  struct fetch_case {
    const char* name;
    u64 version;
    std::vector<fetch> script;
    bool pool_fails;
    std::vector<u64> allocations;
    u32 body_length;  // 0: no record
    std::string console;
  };
  const u64 limit = device_properties_fetch_limit;
  // Has to outlast the fetch limit: with the script used up the blob would answer with success and
  // the case would end in a record.
  std::vector<fetch> endless(8);
  for (u32 i = 0; i < endless.size(); ++i) endless[i] = {EFI_BUFFER_TOO_SMALL, 40 + 8 * i};
  std::vector<u64> endless_allocations;
  // Answer i leads to a request of 40 + 8 * i + 16 bytes, so 56, 64, 72 and so on, up to the
  // limit.
  for (u32 i = 0; i < limit; ++i) endless_allocations.push_back(40 + 8 * i + 16);
  // With an empty script the blob answers, so the "no pool" row still learns size 40 from its
  // probe and asks for 56 bytes before failing.
  const fetch_case cases[] = {
      // Too small once more after the probe: the first record freed, one of
      // the new size + 16 filled.
      {"one more too small", 0x10000,
       {{EFI_BUFFER_TOO_SMALL, 32}, {EFI_BUFFER_TOO_SMALL, 40}}, false, {48, 56}, 40, ""},
      // Asking for more every time: at most the limit of fetches.
      {"endless too small", 0x10000, endless, false, endless_allocations, 0, ""},
      // Too small without asking for more: no second try.
      {"too small, same size", 0x10000,
       {{EFI_BUFFER_TOO_SMALL, 40}, {EFI_BUFFER_TOO_SMALL, 40}}, false, {56}, 0, ""},
      // Another error: the record's bytes are not the firmware's: freed.
      {"device error", 0x10000, {{EFI_BUFFER_TOO_SMALL, 40}, {EFI_DEVICE_ERROR, 40}}, false,
       {56}, 0, ""},
      {"nothing to fetch", 0x10000, {{EFI_SUCCESS, 0}}, false, {}, 0, ""},
      {"no pool", 0x10000, {}, true, {56}, 0, no_memory},
      {"version 0x10001", 0x10001, {}, false, {}, 0, bad_version},
      // Success with a size beyond the room it had: the body is the room.
      {"success overstating", 0x10000, {{EFI_BUFFER_TOO_SMALL, 40}, {EFI_SUCCESS, 4096}}, false,
       {56}, 40, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake serves all rows, so the last row's traces are cleared first; allocations() would
    // otherwise count its calls again.
    fw.calls.clear();
    fw.output_strings.clear();
    fw.protocol_members.clear();
    fw.pool.clear();
    fetch_rooms.clear();
    // Reset together with the pool: the head would otherwise still point at the last row's record.
    block.header_copy.extra_data_head = 0;
    script = c.script;
    fw.scripted_status.clear();
    if (c.pool_fails) fw.scripted_status["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    add_properties_protocol(c.version);
    record_device_properties(&block);
    EXPECT_EQ(allocations(), c.allocations);
    EXPECT_EQ(fw.console_text(), c.console);
    if (c.body_length) {
      const auto records = chain();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]->body_length, c.body_length);
      EXPECT_EQ(fw.pool.size(), 1u);
    } else {
      EXPECT_EQ(block.header_copy.extra_data_head, 0u);
      EXPECT_THAT(fw.pool, IsEmpty());
    }
  }
}

TEST_P(EfiApple, PropertiesSizeNearFourGiB) {
  // size + 16 computed in 64 bits: on 32-bit firmware it does not fit a
  // UINTN, so nothing is allocated; on 64-bit firmware the pool is asked
  // for the full sum (and refuses here).
  add_properties_protocol(device_properties_protocol_version);
  // The reported size 0xfffffff8 plus 16 is 0x100000008. Computed in 32 bits it would wrap to 8
  // and give a tiny buffer for a body of almost 4 GiB.
  script = {{EFI_BUFFER_TOO_SMALL, 0xfffffff8u}};
  // Refuses the request, so the 64-bit run does not really allocate 4 GiB.
  fw.scripted_status["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
  record_device_properties(&block);
  if (fw.width == 32) {
    EXPECT_THAT(allocations(), IsEmpty());
    EXPECT_EQ(fw.console_text(), "");
  } else {
    EXPECT_THAT(allocations(), ElementsAre(0x1'0000'0008u));
  }
  EXPECT_EQ(block.header_copy.extra_data_head, 0u);
  EXPECT_THAT(fw.pool, IsEmpty());
}

TEST_P(EfiApple, WholeStepByWidth) {
  // Properties and a listed model: 64-bit firmware records and announces,
  // vendor first; 32-bit firmware stops after the properties (no SMBIOS
  // lookup, no apple_set_os). A properties protocol of another version
  // still lets the announcement run.
  for (u64 version : {device_properties_protocol_version, u64{0x10001}}) {
    fw.calls.clear();
    fw.pool.clear();
    fw.protocol_members.clear();
    fw.output_strings.clear();
    set_os_calls.clear();
    block.header_copy.extra_data_head = 0;
    add_properties_protocol(version);
    // Both protocols are present at either width, so silence on 32-bit firmware comes from the
    // width and not from a failed lookup.
    add_smbios_protocol(system_information("MacBookPro11,3"));
    add_set_os(2);
    apple_firmware_setup(&block);
    EXPECT_EQ(chain().size(), version == device_properties_protocol_version ? 1u : 0u);
    if (fw.width == 64) {
      EXPECT_THAT(set_os_calls, ElementsAre("vendor Apple Inc.", "version Mac OS X 10.9"));
    } else {
      EXPECT_THAT(set_os_calls, IsEmpty());
      EXPECT_THAT(fw.calls_to("SMBIOS.GetNext"), IsEmpty());
      EXPECT_EQ(fw.calls_to("LocateProtocol").size(), 1u);  // the properties only
    }
  }
}

TEST_P(EfiApple, SmbiosProtocolRoute) {
  add_smbios_protocol(system_information("MacBookPro11,3"));
  EXPECT_EQ(product(), "MacBookPro11,3");
  EXPECT_EQ(find_smbios_record(1), reinterpret_cast<u64>(protocol_record));
  // A short structure from the protocol names no product.
  add_smbios_protocol(structure(1, {1}, {"Apple Inc.", "MacBookPro11,3"}));
  // The length byte is 5, so offset 5, the product's string number, lies outside the formatted
  // part. Read anyway, it would yield the 'A' of "Apple Inc.", 0x41, as a string number.
  EXPECT_EQ(product(), "(none)");
  // GetNext failing: the 2.x route is taken.
  get_next_status = EFI_NOT_FOUND;
  EXPECT_EQ(find_smbios_record(1), 0u);
  add_entry_point(joined({system_information("MacBookPro13,3"), end_of_table()}));
  // This model differs from the protocol's records, so the result shows which route answered.
  EXPECT_EQ(product(), "MacBookPro13,3");
}

TEST_P(EfiApple, SmbiosEntryPointRoute) {
  // The product sits in the third structure. The walk has to get over one with strings and one
  // without, whose end is two bare NULs.
  const auto good = joined({structure(0, {1, 0}, {"vendor", "bios"}),
                            structure(3, {}, {}), system_information("MacBookPro15,1"),
                            end_of_table()});
  struct eps_case {
    const char* name;
    int damage;  // 0 none, 1 checksum, 2 intermediate checksum, 3 "_SM_", 4 "_DMI_"
    std::string product;
  };
  const eps_case cases[] = {
      {"good", 0, "MacBookPro15,1"},
      {"checksum", 1, "(none)"},
      {"intermediate checksum", 2, "(none)"},
      {"anchor", 3, "(none)"},
      {"intermediate anchor", 4, "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the new entry point as the one candidate; an earlier good one could otherwise still
    // answer.
    fw.configuration_tables.clear();
    smbios_entry_point* eps = add_entry_point(good);
    if (c.damage == 1) eps->checksum ^= 1;
    if (c.damage == 2) {
      eps->intermediate_checksum ^= 1;
      eps->checksum = u8(eps->checksum - 1);  // the whole sum still 0
    }
    // A wrong anchor with its checksums made right again.
    if (c.damage == 3) eps->anchor[2] = 'X';
    if (c.damage == 4) eps->intermediate_anchor[4] = '-';
    // With both sums right, the anchor comparison is the one check left that can refuse "_SX_" or
    // "_DMI-".
    if (c.damage >= 3) fix_checksums(eps);
    EXPECT_EQ(product(), c.product);
  }
  // No entry point at all.
  fw.configuration_tables.clear();
  // A table under another GUID must be passed over; 0x1234 is a made-up address that nothing may
  // follow.
  fw.add_configuration_table(EFI_RNG_PROTOCOL_GUID, 0x1234);
  EXPECT_EQ(product(), "(none)");
}

TEST_P(EfiApple, SmbiosTableBounds) {
  struct table_case {
    const char* name;
    std::vector<u8> table;
    std::string product;
  };
  auto no_end = system_information("MacBookPro16,4");
  no_end.resize(no_end.size() - 2);  // the product's NUL and the set's end cut off
  // Three bytes of a type-1 header remain, one short of a whole header.
  auto header_cut = joined({structure(0, {}, {"x"}), {1, 8, 0}});
  auto unterminated = structure(2, {}, {"xyz"});
  // Drops both NULs after "xyz", so the search for the structure's end reaches the table's end
  // instead.
  unterminated.resize(unterminated.size() - 2);
  // The product's string number is at offset 5. In the "set's end" row number 2 lands on the NUL
  // that closes the set, which counts as no string. The last row has no type-127 structure, which
  // must not keep the product from being found.
  const table_case cases[] = {
      {"string number 0", structure(1, {1, 0}, {"Apple Inc.", "MacBookPro11,3"}), "(none)"},
      {"string number too large", structure(1, {1, 3}, {"Apple Inc.", "MacBookPro11,3"}),
       "(none)"},
      {"number naming the set's end", structure(1, {1, 2}, {"Apple Inc."}), "(none)"},
      {"structure of 5 bytes", structure(1, {1}, {"Apple Inc.", "MacBookPro11,3"}), "(none)"},
      {"product running to the table's end", no_end, "(none)"},
      {"end of table first", joined({end_of_table(), system_information("MacBookPro11,3")}),
       "(none)"},
      {"header cut by the table's end", header_cut, "(none)"},
      {"skipped structure unterminated", unterminated, "(none)"},
      {"last structure without an end-of-table", joined({structure(0, {}, {"a", "b"}),
                                                         system_information("MacBookPro14,3")}),
       "MacBookPro14,3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.configuration_tables.clear();
    add_entry_point(c.table);
    EXPECT_EQ(product(), c.product);
  }
}

TEST(SmbiosStrings, ByIndex) {
  // Offsets 4 to 7 hold the numbers 1, 2, 3 and 0, and the strings start at offset 8.
  const auto s = structure(1, {1, 2, 3, 0}, {"one", "two", "three"});
  const u64 at = reinterpret_cast<u64>(s.data());
  const u64 end = at + s.size();
  auto string_at = [&](u64 number_offset, u64 limit) -> std::string {
    const u64 p = smbios_string_by_index(at, at + number_offset, limit);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string("(none)");
  };
  EXPECT_EQ(string_at(4, end), "one");
  EXPECT_EQ(string_at(5, end), "two");
  EXPECT_EQ(string_at(6, end), "three");
  EXPECT_EQ(string_at(7, end), "(none)");  // number 0
  EXPECT_EQ(string_at(8, end), "(none)");  // past the formatted part
  EXPECT_EQ(string_at(3, end), "(none)");  // inside the header
  // The data is 23 bytes with "three" at offsets 16 to 20, so a limit of 20 cuts its last letter
  // off.
  EXPECT_EQ(string_at(6, end - 3), "(none)");  // "three" not ended before the end
  EXPECT_EQ(smbios_string_by_index(0, 5, end), 0u);
}

TEST(AppleModels, Table) {
  // Matching is exact: "MacBookPro11,30" extends a listed name and "MacBookPro11," is the start of
  // one, and both are refused.
  const struct {
    const char* product;
    bool listed;
  } cases[] = {
      {"MacBookPro11,3", true},   {"MacBookPro11,5", true},  {"MacBookPro13,3", true},
      {"MacBookPro14,3", true},   {"MacBookPro15,1", true},  {"MacBookPro15,3", true},
      {"MacBookPro16,1", true},   {"MacBookPro16,4", true},  {"MacBookPro11,30", false},
      {"MacBookPro11,", false},   {"macbookpro11,3", false}, {"MacBookPro11,4", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(apple_model_listed(c.product), c.listed) << c.product;
  // The slots have a fixed size; a NUL in the last byte keeps each name terminated inside its
  // slot.
  for (const auto& name : apple_model_table) EXPECT_EQ(name[apple_model_slot_bytes - 1], 0);
}

// A suite name of its own lets these tests run at width 64 alone while sharing the whole fixture.
class EfiAppleSetOs : public EfiApple {};

TEST_P(EfiAppleSetOs, VersionsAndFailures) {
  const std::string vendor_failed = "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n";
  const std::string version_failed = "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n";
  struct set_os_case {
    std::string product;
    u64 version;
    bool vendor_fails, version_fails;
    std::vector<std::string> calls;
    std::string console;
  };
  const std::string vendor = "vendor Apple Inc.", version = "version Mac OS X 10.9";
  // Version 0 calls nothing, version 1 sets the OS version alone, and from 2 on the vendor goes
  // first. A failed vendor call is reported but does not stop the version call, so both errors can
  // appear in one run.
  const set_os_case cases[] = {
      {"MacBookPro11,3", 0, false, false, {}, ""},
      {"MacBookPro11,3", 1, false, false, {version}, ""},
      {"MacBookPro11,3", 2, false, false, {vendor, version}, ""},
      {"MacBookPro16,4", 3, false, false, {vendor, version}, ""},
      {"MacBookPro11,3", 2, true, false, {vendor, version}, vendor_failed},
      {"MacBookPro11,3", 2, false, true, {vendor, version}, version_failed},
      {"MacBookPro11,3", 2, true, true, {vendor, version}, vendor_failed + version_failed},
      {"MacBookPro11,30", 2, false, false, {}, ""},
      {"MacBookAir7,2", 2, false, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product + " version " + std::to_string(c.version));
    fw.protocol_members.clear();
    fw.output_strings.clear();
    set_os_calls.clear();
    // The handlers read these when called, so setting them per row is enough.
    set_vendor_status = c.vendor_fails ? EFI_UNSUPPORTED : EFI_SUCCESS;
    set_version_status = c.version_fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    add_smbios_protocol(system_information(c.product));
    add_set_os(c.version);
    announce_os_to_apple_firmware();
    EXPECT_EQ(set_os_calls, c.calls);
    EXPECT_EQ(fw.console_text(), c.console);
  }
  // No apple_set_os: nothing called, nothing said.
  fw.protocols.erase(key(apple_set_os));
  set_os_calls.clear();
  fw.output_strings.clear();
  announce_os_to_apple_firmware();
  EXPECT_THAT(set_os_calls, IsEmpty());
  EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiApple, ::testing::Values(64, 32),
                         [](const auto& info) { return "firmware" + std::to_string(info.param); });
// apple_set_os exists on 64-bit firmware only.
INSTANTIATE_TEST_SUITE_P(Widths, EfiAppleSetOs, ::testing::Values(64),
                         [](const auto& info) { return "firmware" + std::to_string(info.param); });

}  // namespace
