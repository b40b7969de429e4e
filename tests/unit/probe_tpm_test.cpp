// Host tests of the probe kernel's measurement checks: the events of a
// crypto-agile log it lists, and the TPM2_PCR_Read command and answer.
#include <gtest/gtest.h>

#include <vector>

#include "tpm_checks.h"

namespace {

using namespace probe;
using bytes = std::vector<u8>;

void le32(bytes& b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
void le16(bytes& b, u16 v) {
  b.push_back(u8(v));
  b.push_back(u8(v >> 8));
}

// Builds the first record in the older layout: PCR, type, one bare 20-byte digest, then the data
// size, with no digest count. Its data names the algorithms of the later events with their digest
// sizes: 0x0004 has 20 bytes, 0x000b has 32.
bytes log_header_event() {
  bytes data = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};
  le32(data, 0);
  data.insert(data.end(), {0, 2, 0, 2});
  le32(data, 2);
  le16(data, 0x0004);
  le16(data, 20);
  le16(data, 0x000b);
  le16(data, 32);
  data.push_back(0);
  bytes b;
  le32(b, 0);
  le32(b, 3);
  b.insert(b.end(), 20, 0);
  le32(b, u32(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Each digest is led by its algorithm id. SHA-256 comes first although the header event lists it
// second, so a walker that went by position would report the 0xee of the SHA-1 digest.
bytes event(u32 pcr, u32 type, u8 fill, const bytes& data) {
  bytes b;
  le32(b, pcr);
  le32(b, type);
  le32(b, 2);
  le16(b, 0x000b);
  b.insert(b.end(), 32, fill);
  le16(b, 0x0004);
  b.insert(b.end(), 20, 0xee);
  le32(b, u32(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct seen {
  u32 pcr, type, tag;
  u8 first_digest_byte;
};

void collect(const log_event& e, void* context) {
  static_cast<std::vector<seen>*>(context)->push_back({e.pcr, e.type, e.tag_id, e.sha256 ? e.sha256[0] : u8(0)});
}

TEST(ProbeEventLog, ListsEveryEventAfterTheLogHeaderEvent) {
  bytes log = log_header_event();
  for (const bytes& e : {event(9, 6, 0xa1, {0xec, 0x22, 0x3b, 0x8f, 'x'}), event(5, 7, 0xb2, {}),
                         event(9, 13, 0xc3, {1, 2, 3})})
    log.insert(log.end(), e.begin(), e.end());
  std::vector<seen> events;
  EXPECT_EQ(3, walk_crypto_agile_log(log.data(), log.size(), collect, &events));
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(9u, events[0].pcr);
  // The data bytes ec 22 3b 8f are the tag in little-endian order.
  EXPECT_EQ(0x8f3b22ecu, events[0].tag);
  EXPECT_EQ(0xa1, events[0].first_digest_byte);
  EXPECT_EQ(5u, events[1].pcr);
  EXPECT_EQ(0u, events[2].tag) << "not a tagged event";
  EXPECT_EQ(0xc3, events[2].first_digest_byte);
  // A log cut inside its last event, or without its log header event.
  events.clear();
  EXPECT_EQ(-1, walk_crypto_agile_log(log.data(), log.size() - 1, collect, &events));
  bytes no_spec(log.begin(), log.end());
  // The signature's 'S' is at 0x20, after 4 + 4 + 20 + 4 bytes of PCR, type, digest and size.
  no_spec[0x20] = 'X';
  EXPECT_EQ(-1, walk_crypto_agile_log(no_spec.data(), no_spec.size(), collect, &events));
}

TEST(ProbeTpm, PcrReadCommandAndAnswer) {
  u8 command[pcr_read_command_bytes];
  pcr_read_command(9, command);
  // Fields are big-endian: size 20, command 0x17e, one selection of bank 0x000b with a 3-byte
  // bitmap. PCR 9 is bit 1 of byte 1, hence 0, 0x02, 0.
  const bytes golden = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e, 0, 0, 0, 1, 0, 0x0b, 3, 0, 0x02, 0};
  EXPECT_EQ(golden, bytes(command, command + sizeof command));

  // The size 62 is 30 bytes up to and including the digest length, plus the 32 digest bytes
  // appended below.
  bytes answer = {0x80, 0x01, 0, 0, 0, 62, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0x0b, 3, 0, 0x02, 0,
                  0, 0, 0, 1, 0, 32};
  for (u8 i = 0; i < 32; ++i) answer.push_back(i);
  u8 digest[32] = {};
  ASSERT_TRUE(parse_pcr_read_response(answer.data(), answer.size(), 9, digest));
  EXPECT_EQ(31, digest[31]);
  struct damage {
    const char* name;
    std::size_t at;
    u8 value;
  };
  // Each row changes one byte: 22 is the bitmap's second byte, where 0x04 selects PCR 10, and 19
  // and 29 are the low bytes of the bank id and the digest length.
  for (const damage& d : {damage{"error code", 9, 0x01}, damage{"another PCR", 22, 0x04},
                          damage{"SHA-1 bank", 19, 0x04}, damage{"short digest", 29, 20}}) {
    bytes bad = answer;
    bad[d.at] = d.value;
    EXPECT_FALSE(parse_pcr_read_response(bad.data(), bad.size(), 9, digest)) << d.name;
  }
  EXPECT_FALSE(parse_pcr_read_response(answer.data(), answer.size() - 1, 9, digest));
}

}  // namespace
