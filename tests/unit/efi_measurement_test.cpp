// Measurements into PCR 9 and the event-log table against the fake firmware
// at both widths: the tagged event's bytes through TCG2 and through the
// confidential-computing protocol (PCR 9 mapped or refused), neither
// protocol, and the log sizing over small logs (good, bad first event,
// TCG 1.2, final events, each bound), with an empty ledger after every
// failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/measurement.h"
#include "fakes/fake_firmware.h"
#include "efi_protocol/cc_measurement.h"
#include "efi_protocol/tcg2.h"
#include "fakes/state_guard.h"

namespace {

using ::testing::IsEmpty;

using bytes = std::vector<u8>;

// Appends v low byte first, as the little-endian structures hold it. put32(b, 0x8F3B22EC) adds EC
// 22 3B 8F.
void put32(bytes& b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
void put16(bytes& b, u16 v) {
  b.push_back(u8(v));
  b.push_back(u8(v >> 8));
}
void put_text(bytes& b, const char* text, std::size_t n) { b.insert(b.end(), text, text + n); }

// The golden events: EFI_TCG2_EVENT with a tagged event, byte by byte.
bytes golden_event(u32 index, u32 event) {
  // The total of 26 + length is the 4-byte size, the 14-byte header, the 4-byte tag id and the
  // 4-byte tag length, followed by the text. The initrd text has 12 characters, so length is 13
  // and the event is 39 bytes long.
  bytes b;
  const char* text = event == 0 ? "Tesso initrd" : "LOADED_IMAGE::LoadOptions";
  // The terminating NUL counts as part of the tagged data, and put_text then copies it from the
  // literal.
  const u32 length = u32(std::strlen(text) + 1);
  put32(b, 26 + length);
  // The header's size counts its own field: 4 bytes here, 2 of version, 4 of index and 4 of event
  // type make 14.
  put32(b, 14);
  put16(b, 1);
  put32(b, index);
  put32(b, 6);
  put32(b, event == 0 ? 0x8F3B22EC : 0x8F3B22ED);
  put32(b, length);
  put_text(b, text, length);
  return b;
}

// The log's first event: a SHA-1 EV_NO_ACTION event carrying the log header
// data with the given algorithms, or a damaged variant.
struct log_header_options {
  const char* signature = "Spec ID Event03";
  u32 pcr = 0, type = 3;
  u32 claimed_count = 0;  // 0: the real count
  u32 event_size_extra = 0;
};
// With two algorithms the data is 16 + 4 + 4 + 4 + 8 + 1 = 37 bytes. The 32 bytes of PCR, type,
// digest and size before it make an event of 69 bytes.
bytes log_header_event(const std::vector<std::pair<u16, u16>>& algorithms, log_header_options o = {}) {
  bytes data;
  // Copies exactly 16 bytes, so a signature must be a literal of at least 15 characters. The NUL
  // of "Spec ID Event03" is the sixteenth byte.
  put_text(data, o.signature, 16);
  put32(data, 0);  // platformClass
  data.insert(data.end(), {0, 2, 0, 2});
  // A claimed count leaves the list itself unchanged: claiming 3 with two algorithms makes a
  // reader look for a third pair where only the last byte of the data remains.
  put32(data, o.claimed_count ? o.claimed_count : u32(algorithms.size()));
  for (auto [id, size] : algorithms) {
    put16(data, id);
    put16(data, size);
  }
  data.push_back(0);  // vendorInfoSize
  bytes b;
  put32(b, o.pcr);
  put32(b, o.type);
  b.insert(b.end(), 20, 0);
  // With an extra of 1 the event claims one byte more than it holds, so it ends inside whatever
  // follows it in the log.
  put32(b, u32(data.size()) + o.event_size_extra);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// These pairs give algorithm id and digest size in bytes. The digests built by event2 must agree
// with them for an event to be sizable against this header.
const std::vector<std::pair<u16, u16>> sha1_sha256 = {{0x0004, 20}, {0x000b, 32}};

// A crypto-agile event: digests of the given algorithms and sizes, then
// data_bytes bytes of data (a claimed size may differ).
bytes event2(u32 pcr, u32 type, const std::vector<std::pair<u16, u16>>& digests, u32 data_bytes,
             s64 claimed_data = -1) {
  // An event with a 20-byte and a 32-byte digest takes 12 + 22 + 34 + 4 = 72 bytes plus its data,
  // so 40 bytes of data make 112.
  bytes b;
  put32(b, pcr);
  put32(b, type);
  put32(b, u32(digests.size()));
  for (auto [id, size] : digests) {
    put16(b, id);
    // Filling each digest with the low byte of its algorithm id makes the digests tell apart in a
    // copied log.
    b.insert(b.end(), size, u8(id));
  }
  // A negative claim means the real size. The parameter is 64 bits wide so that every 32-bit size,
  // such as 0xfffffff0, can still be claimed.
  put32(b, claimed_data < 0 ? data_bytes : u32(claimed_data));
  b.insert(b.end(), data_bytes, 0x5c);
  return b;
}

// A TCG 1.2 event (SHA-1 only).
bytes event1(u32 pcr, u32 data_bytes, s64 claimed_data = -1) {
  bytes b;
  put32(b, pcr);
  put32(b, 13);
  b.insert(b.end(), 20, 0x11);
  // The fixed part of this event is 32 bytes, so a claimed size of 0xfffffff8 gives a 32-bit total
  // that wraps round to 24.
  put32(b, claimed_data < 0 ? data_bytes : u32(claimed_data));
  b.insert(b.end(), data_bytes, 0x22);
  return b;
}

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, 16) == 0; }

class EfiMeasurement : public ::testing::TestWithParam<int> {
 protected:
  stub_state_guard stub_reset;
  EfiMeasurement() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    const int w = fw.width / 8;
    tcg2 = static_cast<u8*>(fw.allocate_low(sizeof(EFI_TCG2_PROTOCOL_X64)));
    cc = static_cast<u8*>(fw.allocate_low(sizeof(EFI_CC_MEASUREMENT_PROTOCOL_X64)));
    const u64 tcg2_log = fw.protocol_member("TCG2.GetEventLog", 5);
    const u64 tcg2_extend = fw.protocol_member("TCG2.HashLogExtendEvent", 5);
    const u64 cc_log = fw.protocol_member("CC.GetEventLog", 5);
    const u64 cc_extend = fw.protocol_member("CC.HashLogExtendEvent", 5);
    const u64 cc_map = fw.protocol_member("CC.MapPcrToMrIndex", 3);
    std::memcpy(tcg2 + 1 * w, &tcg2_log, w);
    std::memcpy(tcg2 + 2 * w, &tcg2_extend, w);
    std::memcpy(cc + 1 * w, &cc_log, w);
    std::memcpy(cc + 2 * w, &cc_extend, w);
    std::memcpy(cc + 3 * w, &cc_map, w);
    const bool wide = fw.width == 64;
    for (const char* name : {"TCG2.HashLogExtendEvent", "CC.HashLogExtendEvent"}) {
      const bool is_tcg2 = name[0] == 'T';
      fw.set_service(name, wide ? 5 : 8, 0, [this, is_tcg2, wide](fake_firmware&,
                                                                 const std::vector<u64>& a) {
        EXPECT_EQ(reinterpret_cast<u64>(is_tcg2 ? tcg2 : cc), a[0]);
        const u64 flags = wide ? a[1] : a[1] | a[2] << 32;
        extended_data = wide ? a[2] : a[3] | a[4] << 32;
        extended_bytes = wide ? a[3] : a[5] | a[6] << 32;
        EXPECT_EQ(0u, flags);
        const u8* event = reinterpret_cast<const u8*>(wide ? a[4] : a[7]);
        u32 size;
        std::memcpy(&size, event, 4);
        seen_event.assign(event, event + size);
        seen_by = is_tcg2 ? "TCG2" : "CC";
        return extend_status;
      });
    }
    fw.set_service("CC.MapPcrToMrIndex", 3, 0b100, [this](fake_firmware&, const std::vector<u64>& a) {
      EXPECT_EQ(9u, a[1]);
      if (efi_error(map_status)) return map_status;
      const u32 mr = 2;
      std::memcpy(reinterpret_cast<void*>(a[2]), &mr, 4);
      return EFI_SUCCESS;
    });
    for (const char* name : {"TCG2.GetEventLog", "CC.GetEventLog"}) {
      fw.set_service(name, 5, 0b11100, [this](fake_firmware&, const std::vector<u64>& a) {
        formats_asked.push_back(u32(a[1]));
        const log_answer& answer = a[1] == 2 ? format2 : format1;
        if (efi_error(answer.status)) return answer.status;
        std::memcpy(reinterpret_cast<void*>(a[2]), &answer.location, 8);
        std::memcpy(reinterpret_cast<void*>(a[3]), &answer.last_entry, 8);
        *reinterpret_cast<u8*>(a[4]) = 0;
        return EFI_SUCCESS;
      });
    }
  }
  ~EfiMeasurement() override { remove_fake_firmware(); }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }

  // Publishes the protocol under its GUID. Nothing withdraws it, so loops over cases clear
  // fw.protocols before offering again.
  void offer(const EFI_GUID& guid, u8* interface) {
    fw.protocols[{guid.first_half, guid.second_half}] = reinterpret_cast<u64>(interface);
  }
  // Firmware memory holding b.
  u64 place(const bytes& b) {
    // The extra byte keeps the request above zero for an empty b.
    u8* p = static_cast<u8*>(fw.allocate_low(b.size() + 1));
    std::memcpy(p, b.data(), b.size());
    return reinterpret_cast<u64>(p);
  }
  // Returns 0 when no configuration table has the event log's GUID.
  u64 installed_table() const {
    for (const auto& [guid, address] : fw.configuration_tables)
      if (same_guid(guid, event_log_table_guid)) return address;
    return 0;
  }

  // What GetEventLog answers for one format. The default is success with a log at address 0, which
  // the stub must treat as no log.
  struct log_answer {
    EFI_STATUS status = EFI_SUCCESS;
    u64 location = 0, last_entry = 0;
  };

  fake_firmware fw;
  u8* tcg2 = nullptr;
  u8* cc = nullptr;
  EFI_STATUS extend_status = EFI_SUCCESS, map_status = EFI_SUCCESS;
  bytes seen_event;
  std::string seen_by;
  u64 extended_data = 0, extended_bytes = 0;
  log_answer format2, format1;
  std::vector<u32> formats_asked;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiMeasurement, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

const char* const warning = "EFI stub: WARNING: Failed to measure data for event %d: 0x%s\r\n";

// The status comes as text because the warning shows the same 16 hex digits at both widths.
std::string warning_for(u32 event, const char* status) {
  char text[128];
  std::snprintf(text, sizeof text, warning, int(event), status);
  return text;
}

TEST_P(EfiMeasurement, TaggedEventThroughEitherProtocol) {
  struct measure_case {
    const char* name;
    bool tcg2, cc;
    EFI_STATUS map, alloc, extend;
    EFI_STATUS status;
    const char* by;  // who got the event, "" none
    u32 index;       // the event's PCRIndex / MrIndex
    const char* status_text;  // in the warning, nullptr none
  };
  // After the name come the protocols offered, then the results of mapping, allocation and
  // extending, then what must come out. A refused mapping or allocation must stop before any event
  // is sent, while a missing protocol must return EFI_UNSUPPORTED without a warning.
  const measure_case cases[] = {
      {"TCG2: PCR 9", true, false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, "TCG2", 9, nullptr},
      {"TCG2 preferred over CC", true, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, "TCG2", 9,
       nullptr},
      {"CC maps PCR 9 to MR 2", false, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, "CC", 2,
       nullptr},
      {"CC refuses PCR 9", false, true, EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_SUCCESS,
       EFI_INVALID_PARAMETER, "", 0, "8000000000000002"},
      {"no pool for the event", true, false, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
       EFI_OUT_OF_RESOURCES, "", 0, "8000000000000009"},
      {"HashLogExtendEvent fails", true, false, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
       "TCG2", 9, "8000000000000007"},
      {"neither protocol: silent", false, false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_UNSUPPORTED, "", 0,
       nullptr},
  };
  // The contents don't matter, since only the address and length passed on are compared.
  u8* data = static_cast<u8*>(fw.allocate_low(100));
  for (const auto& c : cases) {
    for (u32 event : {measurement_initrd, measurement_load_options}) {
      SCOPED_TRACE(std::string(c.name) + (event ? ", load options" : ", initrd"));
      // One fixture serves all cases, so whatever an earlier one offered, printed or recorded has
      // to go first.
      fw.protocols.clear();
      fw.output_strings.clear();
      seen_event.clear();
      seen_by.clear();
      if (c.tcg2) offer(EFI_TCG2_PROTOCOL_GUID, tcg2);
      if (c.cc) offer(EFI_CC_MEASUREMENT_PROTOCOL_GUID, cc);
      map_status = c.map;
      extend_status = c.extend;
      if (efi_error(c.alloc)) fw.scripted_status["AllocatePool"] = {c.alloc};
      EXPECT_EQ(c.status, measure_tagged_event_data(reinterpret_cast<u64>(data), 100, event));
      // Drops a scripted failure that was not used up, which would otherwise hit the next case.
      fw.scripted_status.clear();
      EXPECT_EQ(c.by, seen_by);
      if (!seen_by.empty()) {
        EXPECT_EQ(golden_event(c.index, event), seen_event);
        EXPECT_EQ(reinterpret_cast<u64>(data), extended_data);
        EXPECT_EQ(100u, extended_bytes);
      }
      EXPECT_EQ(c.status_text ? warning_for(event, c.status_text) : "", fw.console_text());
      EXPECT_THAT(fw.pool, IsEmpty()) << "the event is freed";
    }
  }
}

TEST_P(EfiMeasurement, NeitherProtocolInstallsNoTable) {
  EXPECT_EQ(EFI_NOT_FOUND, install_tpm_event_log_table());
  EXPECT_EQ(0u, installed_table());
  EXPECT_EQ("", fw.console_text());
  EXPECT_THAT(fw.pool, IsEmpty());
}

// The event-log table from small logs: its header, its bytes and which
// formats were asked for.
TEST_P(EfiMeasurement, EventLogTable) {
  const bytes first = log_header_event(sha1_sha256);
  const bytes e1 = event2(9, 6, {{0x0004, 20}, {0x000b, 32}}, 40);
  // Lists the digests in the opposite order to the log header, so sizing has to look each one up
  // by algorithm id, not by position.
  const bytes e2 = event2(9, 6, {{0x000b, 32}, {0x0004, 20}}, 7);
  const bytes f1 = event2(5, 7, {{0x0004, 20}, {0x000b, 32}}, 30);
  // An event without data is still sizable when its type is not 0; no_action_empty below has type
  // 0 as well and must not be.
  const bytes f2 = event2(5, 7, {{0x0004, 20}, {0x000b, 32}}, 0);
  const bytes bad_second = event2(5, 7, {{0x000b, 32}}, 30);  // one digest, not two
  // Claims nearly 4 GiB of data but carries 3 bytes.
  const bytes huge_data = event2(9, 6, {{0x0004, 20}, {0x000b, 32}}, 3, 0xfffffff0u);
  const bytes no_action_empty = event2(0, 0, {{0x0004, 20}, {0x000b, 32}}, 0);
  struct log_case {
    const char* name;
    bool use_cc;
    std::vector<bytes> events;  // the log: the last is last_entry
    bool empty_log;             // last_entry 0
    bool format2_fails;         // GetEventLog(2) fails: the TCG 1.2 log
    std::vector<bytes> finals;  // final-events table (none when empty)
    u64 final_count;            // its NumberOfEvents
    s64 last_entry_shift;       // added to last_entry
    bool installed;
    u64 log_length;             // ~0: the whole log
    u32 final_length;
    u8 format;
    std::vector<u32> asked;
  };
  // Markers for lengths that depend on the case's own events; they are turned into byte counts
  // once the log is built.
  const u64 whole = ~u64{0};
  const u64 up_to_last = whole - 1;  // the log without its last event
  const u32 f1f2 = u32(f1.size() + f2.size());
  // When the first or last event can't be sized, the table is still installed, but its log stops
  // where the last event starts. Without a good first event no digest sizes are known, so the
  // final events count as 0 bytes too. An empty log still has its final events sized. A last entry
  // outside the accepted range gives no table at all.
  const log_case cases[] = {
      {"good log, two final events", false, {first, e1, e2}, false, false, {f1, f2}, 2, 0, true, whole,
       f1f2, 2, {2}},
      {"final table counts one of its two", false, {first, e1, e2}, false, false, {f1, f2}, 1, 0, true,
       whole, u32(f1.size()), 2, {2}},
      {"unsizable second final event", false, {first, e1}, false, false, {f1, bad_second}, 2, 0, true,
       whole, u32(f1.size()), 2, {2}},
      {"final count negative as 32 bits", false, {first, e1}, false, false, {f1}, 0x80000000u, 0, true,
       whole, 0, 2, {2}},
      {"final count with a zero low half", false, {first, e1}, false, false, {f1}, 0x100000000ull, 0, true,
       whole, 0, 2, {2}},
      {"bad first event: the last left out", false,
       {log_header_event(sha1_sha256, {.signature = "Spec ID Event02"}), e1, e2}, false, false, {f1}, 1, 0,
       true, up_to_last, 0, 2, {2}},
      {"first event of PCR 1", false, {log_header_event(sha1_sha256, {.pcr = 1}), e1}, false, false, {}, 0, 0,
       true, up_to_last, 0, 2, {2}},
      {"algorithm count beyond the first event", false,
       {log_header_event(sha1_sha256, {.claimed_count = 3}), e1}, false, false, {}, 0, 0, true, up_to_last,
       0, 2, {2}},
      {"first event reaching past the last", false,
       {log_header_event(sha1_sha256, {.event_size_extra = 1}), e1}, false, false, {}, 0, 0, true,
       up_to_last, 0, 2, {2}},
      {"last event of an unlisted algorithm", false, {first, event2(9, 6, {{0x000c, 48}, {0x0004, 20}}, 4)},
       false, false, {}, 0, 0, true, up_to_last, 0, 2, {2}},
      {"last event's data size past the limit", false, {first, huge_data}, false, false, {}, 0, 0, true,
       up_to_last, 0, 2, {2}},
      {"empty event of type 0", false, {first, no_action_empty}, false, false, {}, 0, 0, true, up_to_last, 0,
       2, {2}},
      {"only the first event", false, {first}, false, false, {}, 0, 0, true, 0, 0, 2, {2}},
      {"empty log", false, {first}, true, false, {f1}, 1, 0, true, 0, u32(f1.size()), 2, {2}},
      {"last entry below the location: no table", false, {first, e1}, false, false, {}, 0,
       -s64(first.size() + e1.size() + 1), false, 0, 0, 0, {2}},
      {"last entry 4 GiB on: no table", false, {first, e1}, false, false, {}, 0, s64{1} << 32, false, 0, 0,
       0, {2}},
      {"TCG 1.2 log", false, {event1(0, 10), event1(4, 20), event1(9, 5)}, false, true, {f1}, 1, 0, true,
       whole, 0, 1, {2, 1}},
      {"TCG 1.2 log, last event size wraps: no table", false, {event1(0, 10), event1(9, 4, 0xfffffff8u)},
       false, true, {}, 0, 0, false, 0, 0, 0, {2, 1}},
      {"CC protocol's log", true, {first, e1, e2}, false, false, {f1, f2}, 2, 0, true, whole, f1f2, 2, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware& f = fw;
    f.configuration_tables.clear();
    f.publish_configuration_tables();
    // An installed table stays in the pool after its case, and the check below expects exactly one
    // allocation.
    f.pool.clear();
    f.protocols.clear();
    offer(c.use_cc ? EFI_CC_MEASUREMENT_PROTOCOL_GUID : EFI_TCG2_PROTOCOL_GUID, c.use_cc ? cc : tcg2);
    // The TCG 1.2 road also has a final-events table, which format 1 ignores.
    bytes log;
    for (const auto& e : c.events) log.insert(log.end(), e.begin(), e.end());
    const u64 location = place(log);
    // Start of the last event, as the firmware reports it. For first, e1 and e2 the log has 69 +
    // 112 + 79 = 260 bytes and the last event starts at 181.
    const u64 last = location + log.size() - c.events.back().size();
    log_answer& answer = c.format2_fails ? format1 : format2;
    // Both answers are reset before the case's values go in. The reference taken above stays valid
    // because the assignment is in place.
    format2 = format1 = {};
    if (c.format2_fails) format2.status = EFI_INVALID_PARAMETER;
    answer.location = location;
    // A negative shift works through unsigned wrap-around and puts the last entry below the
    // location.
    answer.last_entry = c.empty_log ? 0 : last + u64(c.last_entry_shift);
    formats_asked.clear();
    if (!c.finals.empty()) {
      bytes table;
      // The table starts with a 64-bit version and a 64-bit event count, each written as two
      // halves, low first. A count of 0x100000000 therefore has a low half of 0.
      put32(table, 2);
      put32(table, 0);
      put32(table, u32(c.final_count));
      put32(table, u32(c.final_count >> 32));
      for (const auto& e : c.finals) table.insert(table.end(), e.begin(), e.end());
      f.add_configuration_table(c.use_cc ? EFI_CC_FINAL_EVENTS_TABLE_GUID : EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                place(table));
    }
    // The other protocol's final table never counts.
    f.add_configuration_table(c.use_cc ? EFI_TCG2_FINAL_EVENTS_TABLE_GUID : EFI_CC_FINAL_EVENTS_TABLE_GUID,
                              place(bytes(16, 0xff)));

    const EFI_STATUS status = install_tpm_event_log_table();
    EXPECT_EQ(c.asked, formats_asked);
    u64 table = 0;
    for (const auto& [guid, address] : f.configuration_tables)
      if (same_guid(guid, event_log_table_guid)) table = address;
    EXPECT_EQ("", f.console_text());
    if (!c.installed) {
      // The exact error is left open here; what matters is that no table is installed and no
      // allocation remains.
      EXPECT_TRUE(efi_error(status));
      EXPECT_EQ(0u, table);
      EXPECT_THAT(f.pool, IsEmpty());
    } else {
      EXPECT_EQ(EFI_SUCCESS, status);
      // Stops here on failure, since the checks below read from this address.
      ASSERT_NE(0u, table);
      const u64 length = c.log_length == whole        ? log.size()
                         : c.log_length == up_to_last ? last - location
                                                      : c.log_length;
      ASSERT_EQ(1u, f.pool.size());
      // The log is copied in at offset 9 and followed by three zero bytes. A log of 260 bytes
      // takes 272: bytes 9 to 268 hold the log and 269 to 271 are zero.
      EXPECT_EQ(length + 12, f.pool.at(table));
      event_log_table head;
      std::memcpy(&head, reinterpret_cast<void*>(table), sizeof head);
      EXPECT_EQ(length, head.log_length);
      EXPECT_EQ(c.final_length, head.final_events_length);
      EXPECT_EQ(c.format, head.log_format);
      const u8* copied = reinterpret_cast<const u8*>(table) + 9;
      EXPECT_EQ(bytes(log.begin(), log.begin() + length), bytes(copied, copied + length));
      EXPECT_EQ(bytes(3, 0), bytes(copied + length, copied + length + 3)) << "zeroed";
    }
  }
}

TEST_P(EfiMeasurement, EventLogTableFailures) {
  const bytes log = [] {
    bytes b = log_header_event(sha1_sha256);
    const bytes e = event2(9, 6, {{0x0004, 20}, {0x000b, 32}}, 40);
    b.insert(b.end(), e.begin(), e.end());
    return b;
  }();
  offer(EFI_TCG2_PROTOCOL_GUID, tcg2);
  format2.location = place(log);
  // The last entry is the second event, which starts where the header event ends, 69 bytes in.
  format2.last_entry = format2.location + log_header_event(sha1_sha256).size();

  // The script covers a single call, so the next attempt gets its memory and reaches
  // InstallConfigurationTable.
  fw.scripted_status["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, install_tpm_event_log_table());
  EXPECT_EQ("EFI stub: ERROR: Unable to allocate memory for event log\r\n", fw.console_text());
  EXPECT_EQ(0u, installed_table());
  EXPECT_THAT(fw.pool, IsEmpty());

  // Clears the error printed above, because the failed installation must print nothing of its own.
  fw.output_strings.clear();
  fw.scripted_status["InstallConfigurationTable"] = {EFI_OUT_OF_RESOURCES};
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, install_tpm_event_log_table());
  EXPECT_EQ("", fw.console_text());
  EXPECT_EQ(0u, installed_table());
  EXPECT_THAT(fw.pool, IsEmpty()) << "the table is freed";

  // Both formats refused, or a log at address 0: nothing.
  format2 = {EFI_INVALID_PARAMETER, 0, 0};
  format1 = {EFI_INVALID_PARAMETER, 0, 0};
  EXPECT_EQ(EFI_INVALID_PARAMETER, install_tpm_event_log_table());
  // Format 2 is still refused, so the stub falls back to format 1, which succeeds with address 0
  // and must count as not found.
  format1 = {EFI_SUCCESS, 0, 0};
  EXPECT_EQ(EFI_NOT_FOUND, install_tpm_event_log_table());
  EXPECT_EQ(0u, installed_table());
  EXPECT_THAT(fw.pool, IsEmpty());
  EXPECT_EQ("", fw.console_text());
}

// An event is sized only when it lies wholly within the bytes given: each
// cut short of its end leaves it unsizable.
TEST(CryptoAgileEventSize, EveryTruncationIsUnsizable) {
  const bytes first = log_header_event(sha1_sha256);
  const tcg_digest_sizes sizes = read_log_header_event(reinterpret_cast<u64>(first.data()), first.size());
  // Everything below relies on both algorithms having been read, so the test stops if they were
  // not.
  ASSERT_EQ(2u, sizes.count);
  // One byte short of the whole event gives no algorithms at all, not a partial list.
  EXPECT_EQ(0u, read_log_header_event(reinterpret_cast<u64>(first.data()), first.size() - 1).count);
  const bytes e = event2(9, 6, {{0x000b, 32}, {0x0004, 20}}, 9);
  const u64 at = reinterpret_cast<u64>(e.data());
  // The event is 12 + 34 + 22 + 4 + 9 = 81 bytes, so the lengths 0 to 80 cut it within every field
  // in turn.
  for (u64 readable = 0; readable < e.size(); ++readable)
    EXPECT_EQ(0u, crypto_agile_event_size(at, readable, sizes)) << readable;
  EXPECT_EQ(e.size(), crypto_agile_event_size(at, e.size(), sizes));
  // With the largest possible limit, a bound computed as address plus length would wrap; the size
  // must still come out as 81.
  EXPECT_EQ(e.size(), crypto_agile_event_size(at, ~u64{0}, sizes));
  // Without known digest sizes even a complete event can't be sized.
  EXPECT_EQ(0u, crypto_agile_event_size(at, e.size(), tcg_digest_sizes{0, 0}));
}

}  // namespace
