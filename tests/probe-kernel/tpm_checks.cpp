/*
 * Reads a measurement log and builds and checks one TPM command, taking multi-byte values a byte
 * at a time so that buffers need no alignment. The log is little-endian, the command and its
 * answer big-endian. The log walk learns the digest algorithms from the header event and needs
 * them to step over each later event, which it hands to a callback. pcr_read_command and
 * parse_pcr_read_response must be given the same pcr, because the answer is matched against the
 * selection that was sent.
 */
#include "tpm_checks.h"

namespace probe {
namespace {

constexpr u32 ev_event_tag = 6;
constexpr u16 tpm_alg_sha256 = 0x000b;
constexpr u16 tpm_st_no_sessions = 0x8001;
constexpr u32 tpm_cc_pcr_read = 0x0000017e;
constexpr u32 pcr_select_bytes = 3;  // PCRs 0-23
constexpr u32 sha1_event_header = 0x20;
constexpr u32 header_algorithm_list = 0x3c;  // the algorithm list of the log header event
constexpr u32 max_algorithms = 16;

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u16 le16(const u8* p) { return u16(p[0] | p[1] << 8); }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }
u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
void put_be32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = u8(v >> (24 - 8 * i));
}

}  // namespace

int walk_crypto_agile_log(const u8* log, u64 length, void (*each)(const log_event&, void*),
                          void* context) {
  if (length < header_algorithm_list) return -1;
  // Where the second event starts; the sum is 64-bit so that a huge size field cannot wrap past
  // the length check below.
  const u64 first_bytes = u64{sha1_event_header} + le32(log + 0x1c);
  static const char signature[] = "Spec ID Event03";
  // sizeof includes the terminating NUL, so 16 bytes are compared.
  for (u32 i = 0; i < sizeof signature; ++i)
    if (log[sha1_event_header + i] != u8(signature[i])) return -1;
  const u32 count = le32(log + 0x38);
  // The limit on count keeps the two arrays below in bounds and 4 * count from overflowing. With
  // count = 2 the list ends at 0x44, which must lie within the header event.
  if (count == 0 || count > max_algorithms || first_bytes > length ||
      header_algorithm_list + 4 * count > first_bytes)
    return -1;
  u16 ids[max_algorithms], sizes[max_algorithms];
  for (u32 i = 0; i < count; ++i) {
    ids[i] = le16(log + header_algorithm_list + 4 * i);
    sizes[i] = le16(log + header_algorithm_list + 4 * i + 2);
  }
  int events = 0;
  for (u64 at = first_bytes; at < length; ++events) {
    const u8* e = log + at;
    // Every advance of off follows a check of the bytes left, so length - at - off cannot wrap. An
    // event with one SHA-256 digest takes 12 + 2 + 32 + 4 = 50 bytes plus its data.
    if (length - at < 12 || le32(e + 8) != count) return -1;
    log_event event{le32(e), le32(e + 4), 0, nullptr};
    u64 off = 12;
    for (u32 d = 0; d < count; ++d) {
      if (length - at - off < 2) return -1;
      const u16 id = le16(e + off);
      off += 2;
      u32 k = 0;
      while (k < count && ids[k] != id) ++k;
      if (k == count || length - at - off < sizes[k]) return -1;
      // Points into the log itself, so it is valid only as long as the caller's buffer.
      if (id == tpm_alg_sha256 && sizes[k] == 32) event.sha256 = e + off;
      off += sizes[k];
    }
    if (length - at - off < 4) return -1;
    const u32 data_bytes = le32(e + off);
    off += 4;
    if (length - at - off < data_bytes) return -1;
    if (event.type == ev_event_tag && data_bytes >= 4) event.tag_id = le32(e + off);
    // Events are delivered as they are parsed, so a result of -1 can follow calls already made.
    // The event is a local of this loop; a callback must copy what it wants to keep.
    each(event, context);
    at += off + data_bytes;
  }
  return events;
}

void pcr_read_command(u32 pcr, u8 (&command)[pcr_read_command_bytes]) {
  command[0] = u8(tpm_st_no_sessions >> 8);
  command[1] = u8(tpm_st_no_sessions);
  put_be32(command + 2, pcr_read_command_bytes);
  put_be32(command + 6, tpm_cc_pcr_read);
  put_be32(command + 10, 1);  // one selection
  command[14] = u8(tpm_alg_sha256 >> 8);
  command[15] = u8(tpm_alg_sha256);
  command[16] = pcr_select_bytes;
  // One bit per PCR, lowest first: PCR 17 gives the bytes 0, 0, 0x02. A pcr of 24 or more would
  // select nothing.
  for (u32 i = 0; i < pcr_select_bytes; ++i) command[17 + i] = i == pcr / 8 ? u8(1u << (pcr % 8)) : 0;
}

bool parse_pcr_read_response(const u8* r, u64 bytes, u32 pcr, u8 (&digest)[32]) {
  // tag, size, code, update counter, the selection (count, hash, size,
  // 3 bytes), the digest list (count, size, 32 bytes).
  constexpr u64 answer_bytes = 10 + 4 + 10 + 4 + 2 + 32;
  // bytes may exceed the 62 of the answer, since the caller passes all it copied, but the size
  // field must match exactly.
  if (bytes < answer_bytes || be16(r) != tpm_st_no_sessions || be32(r + 2) != answer_bytes ||
      be32(r + 6) != 0)
    return false;
  if (be32(r + 14) != 1 || be16(r + 18) != tpm_alg_sha256 || r[20] != pcr_select_bytes) return false;
  for (u32 i = 0; i < pcr_select_bytes; ++i)
    if (r[21 + i] != (i == pcr / 8 ? u8(1u << (pcr % 8)) : 0)) return false;
  if (be32(r + 24) != 1 || be16(r + 28) != 32) return false;
  // Reached only after every check, so digest is untouched when the result is false.
  for (u32 i = 0; i < 32; ++i) digest[i] = r[30 + i];
  return true;
}

}  // namespace probe
