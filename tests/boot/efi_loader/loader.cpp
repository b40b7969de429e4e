// The EFI test loader: a UEFI application (x64 or IA32, built with clang for
// the Windows target and lld-link) that starts the boot image it carries
// the way a PE loader or a handover loader would, through an entry the
// firmware here never uses (the compatibility entry) or with a stack
// alignment it never gives. Options come as its load options (QEMU's
// -append):
//   entry=pe|compat|handover64|handover32   which entry (default: the width's
//                                           PE or handover entry)
//   stack=N                                 the stack pointer at the entry,
//                                           mod 16 (default 8 on x64, 12 on
//                                           IA32: as after a call)
//   realexit=0|1                            1: the firmware's own system table
//   tsc=0|1                                 1: a configuration table of
//                                           loader_tsc_table_guid holding the
//                                           time-stamp counter read just
//                                           before the jump into the image
//                                           ("efiloader: tsc table 0x...")
//   exitfail=N                              the recording table's
//                                           ExitBootServices refuses its first
//                                           N calls with EFI_INVALID_PARAMETER
//                                           ("efiloader: ExitBootServices
//                                           refused")
//   unaccepted=KIB[,OFFSET]                 a range of KIB KiB, OFFSET KiB past
//                                           a 2 MiB boundary, allocated here
//                                           and reported as unaccepted memory
//                                           (type 15) by the recording table's
//                                           GetMemoryMap ("efiloader:
//                                           unaccepted 0x...-0x...")
//   descriptors=N[,GROWTH]                  the recording table's GetMemoryMap
//                                           appends N descriptors that do not
//                                           merge (one page each, alternately
//                                           reserved and unusable, from
//                                           0xfe00000000) and GROWTH more at
//                                           every call it answers
//                                           EFI_BUFFER_TOO_SMALL
//   unaccepted_table=VERSION                with unaccepted=: the firmware's own
//                                           unaccepted-memory table of that
//                                           version, its span one unit below
//                                           the range's on, two bitmap bytes
//   vendor=TEXT                             the recording table's FirmwareVendor:
//                                           the UTF-16 of TEXT (at most 63
//                                           characters); a word may hold spaces
//                                           between double quotes, which are not
//                                           part of it: vendor="American Megatrends"
//   revision=HEX                            the recording table's header Revision
// The recording table's header CRC is recomputed after every change to it.
//   secureboot=N                            handover entries: the block's
//                                           secure_boot_status preset to N
//   mor=N                                   creates "MemoryOverwriteRequestControl"
//                                           (non-volatile, one byte N) first;
//                                           where the firmware refuses, the
//                                           recording runtime services serve
//                                           that variable themselves
//   mokstate=1|nv                           sets a volatile "MokSBStateRT" of 1
//                                           first, as a non-validating shim does
//                                           (nv: a non-volatile one)
//   loadfile2=BYTES                         installs EFI_LOAD_FILE2_PROTOCOL on
//                                           the initrd media device path,
//                                           serving BYTES bytes of the
//                                           sequence initrd_byte() makes
//   apple=BYTES                             installs fakes of Apple's firmware
//                                           protocols: device properties
//                                           (version 0x10000) serving a blob of
//                                           BYTES bytes of the sequence
//                                           initrd_byte() makes, answering
//                                           EFI_BUFFER_TOO_SMALL until the
//                                           buffer holds it, and apple_set_os
//                                           (version 2); each reports every
//                                           call on COM1 ("efiloader: apple
//                                           ...", "efiloader: apple_set_os ...")
//   memattr=record|fail                     installs EFI_MEMORY_ATTRIBUTE_PROTOCOL
//                                           (no firmware here has it): each
//                                           SetMemoryAttributes and
//                                           ClearMemoryAttributes call is
//                                           reported ("efiloader: memattr set
//                                           BASE LENGTH ATTRIBUTES status=...")
//                                           and changes nothing; with fail,
//                                           SetMemoryAttributes answers
//                                           EFI_ACCESS_DENIED
//   high=1                                  x64, entry=pe: the image loaded at the
//                                           lowest free page above 4 GiB
//                                           ("efiloader: image above 4 GiB at
//                                           0x...")
//   eventlog=1                              calls the TCG2 protocol's GetEventLog
//                                           (format 2) before starting the
//                                           image, so that the firmware keeps
//                                           its final-events table from then on
//                                           ("efiloader: GetEventLog status=...
//                                           location=... last=... truncated=...")
// On x64 the loader reports the firmware's CR3 first ("efiloader: cr3 0x...").
// The recording table's runtime services report each GetVariable
// ("efiloader: GetVariable NAME status=...") and SetVariable ("efiloader:
// SetVariable NAME attributes=... size=... status=...", then what the
// firmware holds: "efiloader: variable NAME now XX.. attributes=..." or
// "... now status=...").
// Without realexit the image gets a copy of the system table whose Exit and
// ConOut->OutputString record what they get on the debug console (port
// 0xe9: "efiloader: exit status=...", "efiloader: output <UTF-16 units in
// hex>", the text also forwarded to the firmware's console); Exit then ends
// QEMU through isa-debug-exit (status 99); its configuration-table fields
// follow the firmware's after every InstallConfigurationTable. An entry that returns (a 32-bit
// entry on a processor without long mode) is reported as "efiloader:
// returned 0x..." and QEMU ends with status 101. The recording table's
// HandleProtocol reports a request for the loaded-image protocol
// ("efiloader: HandleProtocol LOADED_IMAGE"), and after the first
// ExitBootServices call every firmware call is reported on COM1
// ("efiloader: after exit: NAME"). The handover entries get the image's
// header in a zeroed block with the loader's options as the command line,
// loader kind 0xff, heap end 0xfe00 and load flags 0x80 and 0x02 set; the
// image's memory past the file's bytes holds 0xa5 ("efiloader: reserve
// filled with a5 from 0x... to 0x...").
#include "apple_firmware.h"
#include "boot_parameter_block.h"
#include "efi_memory_descriptor.h"
#include "efi_initrd.h"
#include "efi_records.h"
#include "efi_tcg2.h"
#include "pe_image.h"
#include "support/loader_tsc_table.h"
#include "types.h"
#include "unaccepted_memory_table.h"
#include "efi_protocol/load_file2.h"
#include "efi_protocol/loaded_image.h"
#include "efi_protocol/memory_attribute.h"
#include "efi_protocol/simple_text_output.h"
#include "efi_protocol/tcg2.h"

#if defined(__x86_64__)
using SYSTEM_TABLE = EFI_SYSTEM_TABLE_X64;
using BOOT_SERVICES = EFI_BOOT_SERVICES_X64;
using TEXT_OUTPUT = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_X64;
using LOADED_IMAGE = EFI_LOADED_IMAGE_PROTOCOL_X64;
using RUNTIME_SERVICES = EFI_RUNTIME_SERVICES_X64;
using LOAD_FILE2 = EFI_LOAD_FILE2_PROTOCOL_X64;
#else
using SYSTEM_TABLE = EFI_SYSTEM_TABLE_IA32;
using BOOT_SERVICES = EFI_BOOT_SERVICES_IA32;
using TEXT_OUTPUT = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_IA32;
using LOADED_IMAGE = EFI_LOADED_IMAGE_PROTOCOL_IA32;
using RUNTIME_SERVICES = EFI_RUNTIME_SERVICES_IA32;
using LOAD_FILE2 = EFI_LOAD_FILE2_PROTOCOL_IA32;
#endif
static_assert(sizeof(SYSTEM_TABLE::BootServices) == sizeof(void*));

// The Windows target's default convention is UEFI's on both widths.
using uintn = std::uintptr_t;
using status_t = uintn;
constexpr status_t error_bit = uintn{1} << (8 * sizeof(uintn) - 1);

// The image, linked in by image_blob.S.
extern "C" const u8 carried_image[];
extern "C" const u8 carried_image_end[];

extern "C" void* memcpy(void* d, const void* s, std::size_t n) {
  auto* dp = static_cast<u8*>(d);
  const auto* sp = static_cast<const u8*>(s);
  while (n--) *dp++ = *sp++;
  return d;
}
extern "C" void* memset(void* d, int v, std::size_t n) {
  auto* dp = static_cast<u8*>(d);
  while (n--) *dp++ = u8(v);
  return d;
}

namespace {

// Moves [from, end) up by distance bytes (overlapping: from the top down).
void memmove_up(u8* from, u8* end, std::size_t distance) {
  for (u8* p = end; p-- > from;) p[distance] = *p;
}

constexpr u16 debugcon_port = 0xe9;
constexpr u16 debug_exit_port = 0xf4;
constexpr u8 exit_recorded = 0x31;  // QEMU status 99
constexpr u8 entry_returned = 0x32;  // QEMU status 101
constexpr u8 loader_failed = 0x33;   // QEMU status 103

void outb(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void put(const char* s) {
  while (*s) outb(debugcon_port, u8(*s++));
}
void put_hex(u64 v, int digits) {
  for (int i = digits - 1; i >= 0; --i) outb(debugcon_port, "0123456789abcdef"[(v >> (4 * i)) & 15]);
}

[[noreturn]] void end_qemu(u8 value) {
  outb(debug_exit_port, value);
  for (;;) asm volatile("hlt");
}

[[noreturn]] void fail(const char* what) {
  put("efiloader: failed: ");
  put(what);
  put("\n");
  end_qemu(loader_failed);
}

template <typename F>
F member(uintn address) {
  return reinterpret_cast<F>(address);
}

SYSTEM_TABLE* real_table;
const BOOT_SERVICES* real_services;
SYSTEM_TABLE table_copy;
BOOT_SERVICES services_copy;
TEXT_OUTPUT output_copy;

// COM1, for lines among the firmware's, the stub's and the kernel's. After
// the first ExitBootServices call every call of a boot service (and of the
// recording ConOut and variable services) is reported there: "efiloader:
// after exit: NAME".
constexpr u16 com1_port = 0x3f8;
constexpr u16 com1_line_status = com1_port + 5;
constexpr u8 com1_transmitter_empty = 0x20;

void com1_char(char c) {
  u8 status;
  do asm volatile("inb %1, %0" : "=a"(status) : "Nd"(com1_line_status));
  while (!(status & com1_transmitter_empty));
  outb(com1_port, u8(c));
}
void com1_put(const char* s) {
  while (*s) com1_char(*s++);
}
void com1_put_hex(u64 v, int digits) {
  for (int i = digits - 1; i >= 0; --i) com1_char("0123456789abcdef"[(v >> (4 * i)) & 15]);
}
void com1_put_decimal(u32 v) {
  char digits[20];
  int n = 0;
  do digits[n++] = char('0' + v % 10);
  while (v /= 10);
  while (n) com1_char(digits[--n]);
}

bool exit_called = false;

void note_call(const char* name) {
  if (!exit_called) return;
  com1_put("efiloader: after exit: ");
  com1_put(name);
  com1_put("\n");
}

constexpr int service_count = (sizeof(BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(uintn);

// The services' names, by their place in the table.
const char* service_name(int index) {
  int i = 0;
#define SERVICE_NAME(name, arity) \
  if (index == i++) return #name;
  EFI_BOOT_SERVICES_MEMBERS(SERVICE_NAME)
#undef SERVICE_NAME
  return "?";
}

// What each watched member forwards to: the firmware's service or one of
// this loader's. Every member forwards ten argument slots, the most any
// service takes (the variadic ones included): the callee reads what it
// takes, and the caller's frame holds the rest.
uintn watched_inner[service_count];
constexpr int exit_boot_services_index =
    (offsetof(BOOT_SERVICES, ExitBootServices) - sizeof(EFI_TABLE_HEADER)) / sizeof(uintn);
using forwarded = status_t (*)(uintn, uintn, uintn, uintn, uintn, uintn, uintn, uintn, uintn, uintn);

template <int I>
status_t watched(uintn a0, uintn a1, uintn a2, uintn a3, uintn a4, uintn a5, uintn a6, uintn a7,
                 uintn a8, uintn a9) {
  note_call(service_name(I));
  if (I == exit_boot_services_index) exit_called = true;
  return member<forwarded>(watched_inner[I])(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

template <int I = 0>
void watch_services(uintn* members) {
  if constexpr (I < service_count) {
    watched_inner[I] = members[I];
    if (members[I]) members[I] = reinterpret_cast<uintn>(&watched<I>);
    watch_services<I + 1>(members);
  }
}

status_t recorded_output(uintn, const u16* text) {
  note_call("OutputString");
  put("efiloader: output");
  for (const u16* p = text; *p; ++p) {
    put(" ");
    put_hex(*p, 4);
  }
  put("\n");
  auto* out = reinterpret_cast<TEXT_OUTPUT*>(real_table->ConOut);
  return member<status_t (*)(uintn, const u16*)>(out->OutputString)(real_table->ConOut, text);
}

status_t recorded_exit(uintn handle, status_t status, uintn data_size, uintn data) {
  put("efiloader: exit handle=");
  put_hex(handle, 2 * sizeof(uintn));
  put(" status=");
  put_hex(status, 2 * sizeof(uintn));
  put(" data_size=");
  put_hex(data_size, 2 * sizeof(uintn));
  put(" data=");
  put_hex(data, 2 * sizeof(uintn));
  put("\n");
  end_qemu(exit_recorded);
}

// The image asking for its loaded-image protocol (the PE entries do; the
// handover entries, which have no such image, must not).
status_t recorded_handle_protocol(uintn handle, const EFI_GUID* guid, uintn* interface) {
  if (guid->first_half == EFI_LOADED_IMAGE_PROTOCOL_GUID.first_half &&
      guid->second_half == EFI_LOADED_IMAGE_PROTOCOL_GUID.second_half)
    put("efiloader: HandleProtocol LOADED_IMAGE\n");
  return member<status_t (*)(uintn, const EFI_GUID*, uintn*)>(real_services->HandleProtocol)(
      handle, guid, interface);
}

int exit_refusals_left = 0;

// The UEFI table CRC (CRC-32 of IEEE 802.3, reflected) over the header's
// HeaderSize bytes with the CRC field zero.
u32 crc32(const u8* bytes, uintn length) {
  u32 crc = 0xffffffffu;
  for (uintn i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void seal_table_copy() {
  table_copy.Hdr.CRC32 = 0;
  const uintn length =
      table_copy.Hdr.HeaderSize < sizeof table_copy ? table_copy.Hdr.HeaderSize : sizeof table_copy;
  table_copy.Hdr.CRC32 = crc32(reinterpret_cast<const u8*>(&table_copy), length);
}

status_t refusing_exit_boot_services(uintn handle, uintn key) {
  if (exit_refusals_left > 0) {
    --exit_refusals_left;
    put("efiloader: ExitBootServices refused\n");
    return error_bit | 2;  // EFI_INVALID_PARAMETER
  }
  return member<status_t (*)(uintn, uintn)>(real_services->ExitBootServices)(handle, key);
}

// The firmware updates its own table's configuration-table fields; the
// copy follows, as the table the image was handed must show what it
// installed.
status_t following_install_configuration_table(const EFI_GUID* guid, uintn table) {
  const status_t status = member<status_t (*)(const EFI_GUID*, uintn)>(
      real_services->InstallConfigurationTable)(guid, table);
  table_copy.NumberOfTableEntries = real_table->NumberOfTableEntries;
  table_copy.ConfigurationTable = real_table->ConfigurationTable;
  seal_table_copy();
  return status;
}

// tsc=1: the time-stamp table the probe kernel measures the road from. It
// lies in the loader's own image, which nothing reuses before the kernel has
// reported.
loader_tsc_table tsc_table;

u64 read_tsc() {
  u32 low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return u64{high} << 32 | low;
}

bool has_tsc() {
  constexpr u32 cpuid_edx_tsc = 1u << 4;  // leaf 1
  u32 a = 1, b, c = 0, d;
  asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  return d & cpuid_edx_tsc;
}

// Installed before the image gets its system table (the firmware's or the
// copy), so both list it; the counter is written just before the jump.
bool install_tsc_table() {
  if (!has_tsc()) {
    put("efiloader: no time-stamp counter: no tsc table\n");
    return false;
  }
  const auto install = member<status_t (*)(const EFI_GUID*, uintn)>(
      real_services->InstallConfigurationTable);
  if (install(&loader_tsc_table_guid, reinterpret_cast<uintn>(&tsc_table)) & error_bit)
    fail("InstallConfigurationTable(tsc table)");
  put("efiloader: tsc table ");
  put_hex(reinterpret_cast<uintn>(&tsc_table), 2 * sizeof(uintn));
  put("\n");
  return true;
}

struct options {
  char text[256] = {};  // as the load options held them
  char entry[16] = "";
  bool tsc_table = false;
  int stack = -1;
  bool real_exit = false;
  int exit_failures = 0;
  u64 unaccepted_kib = 0;
  u64 unaccepted_offset_kib = 0;
  int unaccepted_table = -1;
  uintn extra_descriptors = 0;
  uintn extra_growth = 0;
  char16_t vendor[64] = {};
  bool has_vendor = false;
  u32 revision = 0;
  bool has_revision = false;
  // Firmware variables and a resident loader's initial RAM disk.
  int secure_boot_preset = -1;
  int memory_overwrite = -1;
  bool mok_volatile = false;
  bool mok_non_volatile = false;
  u64 loadfile2_bytes = 0;
  u64 apple_blob_bytes = 0;
  // Memory protection and the paging switch.
  bool memory_attribute_record = false;
  bool memory_attribute_fail = false;
  bool image_above_4gib = false;
  // The TCG2 event log read before the image runs.
  bool read_event_log = false;
};

// Decimal digits of word from i on, up to a comma or the end.
u64 decimal_at(const char* word, int length, int* i) {
  u64 v = 0;
  for (; *i < length && word[*i] != ','; ++*i) v = v * 10 + u64(word[*i] - '0');
  return v;
}

bool word_is(const char* word, int length, const char* key) {
  int i = 0;
  for (; key[i]; ++i)
    if (i >= length || word[i] != key[i]) return false;
  return true;
}

options parse_options(const LOADED_IMAGE* image) {
  options o;
  char text[256] = {};
  static_assert(sizeof text == sizeof o.text);
  const auto* units = reinterpret_cast<const u16*>(image->LoadOptions);
  const u32 count = image->LoadOptionsSize / 2;
  for (u32 i = 0; units && i < count && i < sizeof text - 1 && units[i]; ++i)
    text[i] = units[i] < 0x80 ? char(units[i]) : '?';
  put("efiloader: options \"");
  put(text);
  put("\"\n");
  memcpy(o.text, text, sizeof text);
  for (char* p = text; *p;) {
    while (*p == ' ') ++p;
    char* word = p;
    for (bool quoted = false; *p && (quoted || *p != ' '); ++p)
      if (*p == '"') quoted = !quoted;
    const int length = int(p - word);
    if (word_is(word, length, "entry=")) {
      for (int i = 6; i < length && i - 6 < 15; ++i) o.entry[i - 6] = word[i];
    } else if (word_is(word, length, "stack=")) {
      o.stack = 0;
      for (int i = 6; i < length; ++i) o.stack = o.stack * 10 + (word[i] - '0');
      o.stack &= 15;
    } else if (word_is(word, length, "tsc=1")) {
      o.tsc_table = true;
    } else if (word_is(word, length, "realexit=1")) {
      o.real_exit = true;
    } else if (word_is(word, length, "exitfail=")) {
      for (int i = 9; i < length; ++i) o.exit_failures = o.exit_failures * 10 + (word[i] - '0');
    } else if (word_is(word, length, "unaccepted=")) {
      int i = 11;
      o.unaccepted_kib = decimal_at(word, length, &i);
      ++i;
      if (i < length) o.unaccepted_offset_kib = decimal_at(word, length, &i);
    } else if (word_is(word, length, "unaccepted_table=")) {
      int i = 17;
      o.unaccepted_table = int(decimal_at(word, length, &i));
    } else if (word_is(word, length, "descriptors=")) {
      int i = 12;
      o.extra_descriptors = uintn(decimal_at(word, length, &i));
      ++i;
      if (i < length) o.extra_growth = uintn(decimal_at(word, length, &i));
    } else if (word_is(word, length, "vendor=")) {
      o.has_vendor = true;
      int n = 0;
      for (int i = 7; i < length && n < 63; ++i)
        if (word[i] != '"') o.vendor[n++] = char16_t(u8(word[i]));
    } else if (word_is(word, length, "revision=")) {
      o.has_revision = true;
      for (int i = 9; i < length; ++i) {
        const char c = word[i];
        const int digit = c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
        o.revision = o.revision * 16 + u32(digit & 15);
      }
    } else if (word_is(word, length, "secureboot=")) {
      int i = 11;
      o.secure_boot_preset = int(decimal_at(word, length, &i));
    } else if (word_is(word, length, "mor=")) {
      int i = 4;
      o.memory_overwrite = int(decimal_at(word, length, &i));
    } else if (word_is(word, length, "mokstate=1")) {
      o.mok_volatile = true;
    } else if (word_is(word, length, "mokstate=nv")) {
      o.mok_non_volatile = true;
    } else if (word_is(word, length, "loadfile2=")) {
      int i = 10;
      o.loadfile2_bytes = decimal_at(word, length, &i);
    } else if (word_is(word, length, "apple=")) {
      int i = 6;
      o.apple_blob_bytes = decimal_at(word, length, &i);
    } else if (word_is(word, length, "memattr=record")) {
      o.memory_attribute_record = true;
    } else if (word_is(word, length, "memattr=fail")) {
      o.memory_attribute_record = o.memory_attribute_fail = true;
    } else if (word_is(word, length, "high=1")) {
      o.image_above_4gib = true;
    } else if (word_is(word, length, "eventlog=1")) {
      o.read_event_log = true;
    }
  }
  return o;
}

bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

template <typename T>
T read(const u8* at) {
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}

u64 allocate(u64 bytes) {
  u64 address = 0;
  const auto allocate_pages =
      member<status_t (*)(u32, u32, uintn, u64*)>(real_services->AllocatePages);
  if (allocate_pages(0 /* AllocateAnyPages */, 2 /* EfiLoaderData */, uintn((bytes + 4095) / 4096),
                     &address) & error_bit)
    fail("AllocatePages");
  memset(reinterpret_cast<void*>(uintn(address)), 0, uintn(bytes));
  return address;
}

// The range the recording table's GetMemoryMap reports as unaccepted.
u64 unaccepted_start = 0;
u64 unaccepted_end = 0;
constexpr u32 unaccepted_memory_type = 15;
constexpr u64 unaccepted_alignment = 2 << 20;

// The descriptor holding the unaccepted range split in up to three: before
// it, the range as type 15, after it. The buffer has room for two more.
void split_unaccepted(u8* map, uintn* size, uintn stride) {
  const uintn count = *size / stride;
  for (uintn i = 0; i < count; ++i) {
    u8* at = map + i * stride;
    auto d = read<EFI_MEMORY_DESCRIPTOR>(at);
    const u64 end = d.PhysicalStart + d.NumberOfPages * 4096;
    if (d.PhysicalStart > unaccepted_start || end < unaccepted_end) continue;
    // Room for the pieces: the later descriptors move up by two.
    memmove_up(at + stride, map + *size, 2 * stride);
    EFI_MEMORY_DESCRIPTOR before = d, range = d, after = d;
    before.NumberOfPages = (unaccepted_start - d.PhysicalStart) / 4096;
    range.Type = unaccepted_memory_type;
    range.PhysicalStart = unaccepted_start;
    range.NumberOfPages = (unaccepted_end - unaccepted_start) / 4096;
    after.PhysicalStart = unaccepted_end;
    after.NumberOfPages = (end - unaccepted_end) / 4096;
    uintn written = 0;
    const EFI_MEMORY_DESCRIPTOR pieces[3] = {before, range, after};
    for (const auto& piece : pieces) {
      if (!piece.NumberOfPages) continue;
      memcpy(at + written * stride, &piece, sizeof piece);
      written += 1;
    }
    // Pieces left out close up the gap.
    if (written < 3) {
      u8* from = at + 3 * stride;
      u8* to = at + written * stride;
      const uintn tail = map + *size + 2 * stride - from;
      for (uintn b = 0; b < tail; ++b) to[b] = from[b];
    }
    *size += (written - 1) * stride;
    return;
  }
  fail("unaccepted range not in the memory map");
}

// Firmware variables: the recording runtime services and what the loader
// sets up before the entry.
const RUNTIME_SERVICES* real_runtime;
RUNTIME_SERVICES runtime_copy;
using get_variable_fn = status_t (*)(const u16*, const EFI_GUID*, u32*, uintn*, void*);
using set_variable_fn = status_t (*)(const u16*, const EFI_GUID*, u32, uintn, const void*);
constexpr u32 variable_non_volatile =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr u32 variable_volatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void put_name(const u16* name) {
  for (; *name; ++name) outb(debugcon_port, *name < 0x80 ? u8(*name) : u8('?'));
}
void put_status(status_t status) {
  put(" status=");
  put_hex(status, 2 * sizeof(uintn));
}

// OVMF refuses to create "MemoryOverwriteRequestControl" (EFI_WRITE_PROTECTED,
// with and without Secure Boot or a TPM): then the loader serves that one
// variable itself, as firmware that supports the request would.
constexpr char16_t memory_overwrite_name[] = u"MemoryOverwriteRequestControl";
bool memory_overwrite_served = false;
u32 memory_overwrite_attributes = 0;
u8 memory_overwrite_value = 0;

bool is_memory_overwrite(const u16* name, const EFI_GUID* vendor) {
  const auto* want = reinterpret_cast<const u16*>(memory_overwrite_name);
  for (; *name && *name == *want; ++name, ++want) {
  }
  return *name == *want && vendor->first_half == MEMORY_ONLY_RESET_CONTROL_GUID.first_half &&
         vendor->second_half == MEMORY_ONLY_RESET_CONTROL_GUID.second_half;
}

status_t get_variable(const u16* name, const EFI_GUID* vendor, u32* attributes, uintn* size, void* data) {
  if (memory_overwrite_served && is_memory_overwrite(name, vendor)) {
    const bool fits = *size >= 1 && data;
    *size = 1;
    if (!fits) return error_bit | 5;  // EFI_BUFFER_TOO_SMALL
    if (attributes) *attributes = memory_overwrite_attributes;
    *static_cast<u8*>(data) = memory_overwrite_value;
    return 0;
  }
  return member<get_variable_fn>(real_runtime->GetVariable)(name, vendor, attributes, size, data);
}
status_t set_variable(const u16* name, const EFI_GUID* vendor, u32 attributes, uintn size,
                      const void* data) {
  if (memory_overwrite_served && is_memory_overwrite(name, vendor)) {
    if (size != 1 || attributes != variable_non_volatile) return error_bit | 2;  // EFI_INVALID_PARAMETER
    memory_overwrite_attributes = attributes;
    memory_overwrite_value = *static_cast<const u8*>(data);
    return 0;
  }
  return member<set_variable_fn>(real_runtime->SetVariable)(name, vendor, attributes, size, data);
}

status_t recorded_get_variable(const u16* name, const EFI_GUID* vendor, u32* attributes, uintn* size,
                               void* data) {
  note_call("GetVariable");
  const status_t status = get_variable(name, vendor, attributes, size, data);
  put("efiloader: GetVariable ");
  put_name(name);
  put_status(status);
  put("\n");
  return status;
}

// The variable as the firmware holds it now.
void report_variable(const u16* name, const EFI_GUID* vendor) {
  u8 bytes[16];
  uintn size = sizeof bytes;
  u32 attributes = 0;
  const status_t status = get_variable(name, vendor, &attributes, &size, bytes);
  put("efiloader: variable ");
  put_name(name);
  put(" now");
  if (status != 0) {
    put_status(status);
  } else {
    put(" ");
    for (uintn i = 0; i < size; ++i) put_hex(bytes[i], 2);
    put(" attributes=");
    put_hex(attributes, 8);
  }
  put("\n");
}

status_t recorded_set_variable(const u16* name, const EFI_GUID* vendor, u32 attributes, uintn size,
                               const void* data) {
  note_call("SetVariable");
  const status_t status = set_variable(name, vendor, attributes, size, data);
  put("efiloader: SetVariable ");
  put_name(name);
  put(" attributes=");
  put_hex(attributes, 8);
  put(" size=");
  put_hex(size, 2 * sizeof(uintn));
  put_status(status);
  put("\n");
  report_variable(name, vendor);
  return status;
}

status_t set_up_variable(const char16_t* text, const EFI_GUID* vendor, u32 attributes, u8 value) {
  const auto* name = reinterpret_cast<const u16*>(text);
  const status_t status = set_variable(name, vendor, attributes, 1, &value);
  put("efiloader: set ");
  put_name(name);
  put_status(status);
  put("\n");
  report_variable(name, vendor);
  return status;
}

// A resident loader's initial RAM disk: LoadFile2 on the initrd media
// device path, serving bytes of a sequence the boot harness repeats.
u8 initrd_byte(u32* state) {
  *state = *state * 1103515245u + 12345u;
  return u8(*state >> 16);
}
u64 initrd_address = 0;
u64 initrd_bytes = 0;
LOAD_FILE2 load_file2;
const vendor_media_device_path initrd_path = {
    {device_path_type_media, device_path_media_vendor, 20},
    TESSO_EFI_INITRD_MEDIA_GUID,
    {device_path_type_end, device_path_end_entire, 4}};

status_t initrd_load_file(uintn, const void*, u8, uintn* size, void* buffer) {
  if (!buffer || *size < initrd_bytes) {
    *size = uintn(initrd_bytes);
    return error_bit | 5;  // EFI_BUFFER_TOO_SMALL
  }
  memcpy(buffer, reinterpret_cast<const void*>(uintn(initrd_address)), uintn(initrd_bytes));
  *size = uintn(initrd_bytes);
  return 0;
}

u64 allocate(u64 bytes);

void install_initrd_load_file2(u64 bytes) {
  initrd_address = allocate(bytes);
  initrd_bytes = bytes;
  u8* data = reinterpret_cast<u8*>(uintn(initrd_address));
  u32 state = u32(bytes);
  for (u64 i = 0; i < bytes; ++i) data[i] = initrd_byte(&state);
  load_file2.LoadFile = reinterpret_cast<uintn>(&initrd_load_file);
  const auto install = member<status_t (*)(uintn*, const EFI_GUID*, u32, const void*)>(
      real_services->InstallProtocolInterface);
  uintn handle = 0;
  if (install(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, 0, &initrd_path) & error_bit)
    fail("InstallProtocolInterface(DEVICE_PATH)");
  if (install(&handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, 0, &load_file2) & error_bit)
    fail("InstallProtocolInterface(LOAD_FILE2)");
  put("efiloader: loadfile2 bytes=");
  put_hex(bytes, 8);
  put("\n");
}

// Fakes of Apple's device-properties protocol and apple_set_os, which no
// firmware here has. Their calls are reported on COM1, among the stub's
// own console lines.
#if defined(__x86_64__)
using DEVICE_PROPERTIES = device_properties_protocol_x64;
#else
using DEVICE_PROPERTIES = device_properties_protocol_ia32;
#endif
DEVICE_PROPERTIES device_properties;
apple_set_os_protocol set_os;
u64 apple_blob = 0;
u32 apple_blob_bytes = 0;

// get_all_properties (this, buffer or null, u32* size).
status_t fake_get_all_properties(uintn, void* buffer, u32* size) {
  com1_put("efiloader: apple get_all_properties buffer=");
  com1_put(buffer ? "yes" : "null");
  com1_put(" size=");
  com1_put_decimal(*size);
  status_t status = 0;
  if (!buffer || *size < apple_blob_bytes) {
    status = error_bit | 5;  // EFI_BUFFER_TOO_SMALL
  } else {
    memcpy(buffer, reinterpret_cast<const void*>(uintn(apple_blob)), apple_blob_bytes);
  }
  *size = apple_blob_bytes;
  com1_put(" -> status=");
  com1_put_hex(status, 2 * sizeof(uintn));
  com1_put(" size=");
  com1_put_decimal(*size);
  com1_put("\n");
  return status;
}

status_t fake_set_os(const char* member_name, const char* text) {
  com1_put("efiloader: apple_set_os ");
  com1_put(member_name);
  com1_put(" \"");
  com1_put(text);
  com1_put("\"\n");
  return 0;
}
status_t fake_set_os_version(const char* text) { return fake_set_os("set_os_version", text); }
status_t fake_set_os_vendor(const char* text) { return fake_set_os("set_os_vendor", text); }

void install_apple_protocols(u64 blob_bytes) {
  apple_blob_bytes = u32(blob_bytes);
  apple_blob = allocate(blob_bytes);
  u8* data = reinterpret_cast<u8*>(uintn(apple_blob));
  u32 state = u32(blob_bytes);
  for (u64 i = 0; i < blob_bytes; ++i) data[i] = initrd_byte(&state);
  device_properties.version = device_properties_protocol_version;
  device_properties.get_all_properties = reinterpret_cast<uintn>(&fake_get_all_properties);
  set_os.version = 2;
  set_os.set_os_version = reinterpret_cast<uintn>(&fake_set_os_version);
  set_os.set_os_vendor = reinterpret_cast<uintn>(&fake_set_os_vendor);
  const auto install = member<status_t (*)(uintn*, const EFI_GUID*, u32, const void*)>(
      real_services->InstallProtocolInterface);
  uintn handle = 0;
  if (install(&handle, &device_properties_protocol, 0, &device_properties) & error_bit)
    fail("InstallProtocolInterface(device properties)");
  if (install(&handle, &apple_set_os, 0, &set_os) & error_bit)
    fail("InstallProtocolInterface(apple_set_os)");
  put("efiloader: apple protocols, blob bytes=");
  put_hex(blob_bytes, 8);
  put("\n");
}
// The firmware's own unaccepted-memory table, of the given version: from
// one unit below the range's unit on, two bytes of bitmap (a span the stub
// would not make), all clear.
void install_unaccepted_table(u32 version) {
  const u64 bitmap_bytes = 2;
  u64 address = 0;
  const auto allocate_pool = member<status_t (*)(u32, uintn, u64*)>(real_services->AllocatePool);
  if (allocate_pool(9 /* EfiACPIReclaimMemory */, uintn(sizeof(unaccepted_memory_table) + bitmap_bytes),
                    &address) & error_bit)
    fail("AllocatePool");
  auto* table = reinterpret_cast<unaccepted_memory_table*>(uintn(address));
  table->table_version = version;
  table->unit_bytes = unaccepted_table_default_unit;
  table->base_address = (unaccepted_start & ~(unaccepted_alignment - 1)) - unaccepted_alignment;
  table->bitmap_bytes = bitmap_bytes;
  memset(reinterpret_cast<u8*>(table) + unaccepted_table_bitmap_offset, 0, uintn(bitmap_bytes));
  if (following_install_configuration_table(&unaccepted_memory_table_guid, uintn(address)) & error_bit)
    fail("InstallConfigurationTable(unaccepted memory)");
  put("efiloader: unaccepted table version ");
  put_hex(version, 2);
  put(" at ");
  put_hex(address, 16);
  put("\n");
}

// Descriptors appended to the map: one page each, alternately reserved and
// unusable (so no two merge), from an address above this machine's memory.
uintn extra_descriptors = 0;
uintn extra_growth = 0;
constexpr u64 extra_base = 0xfe00000000;
constexpr u32 extra_types[2] = {0 /* EfiReservedMemoryType */, 8 /* EfiUnusableMemory */};
constexpr status_t buffer_too_small = error_bit | 5;

// The firmware's map with the unaccepted range split out and the extra
// descriptors appended. A call answered EFI_BUFFER_TOO_SMALL (a size probe)
// grows the extra descriptors by extra_growth: the map then grows between
// any two sizings.
status_t recording_get_memory_map(uintn* size, u8* map, uintn* key, uintn* descriptor_size,
                                  u32* version) {
  const uintn room = *size;
  const status_t status = member<status_t (*)(uintn*, u8*, uintn*, uintn*, u32*)>(
      real_services->GetMemoryMap)(size, map, key, descriptor_size, version);
  if (status != 0 && status != buffer_too_small) return status;
  const uintn stride = *descriptor_size;
  const uintn split = unaccepted_end ? 2 : 0;
  if (status == buffer_too_small || room < *size + (split + extra_descriptors) * stride) {
    extra_descriptors += extra_growth;
    *size += (split + extra_descriptors) * stride;
    return buffer_too_small;
  }
  if (split) split_unaccepted(map, size, stride);
  for (uintn k = 0; k < extra_descriptors; ++k) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = extra_types[k & 1];
    d.PhysicalStart = extra_base + u64{k} * 4096;
    d.NumberOfPages = 1;
    memset(map + *size, 0, stride);
    memcpy(map + *size, &d, sizeof d);
    *size += stride;
  }
  return 0;
}

// ---- Memory protection and the paging switch ----

#if defined(__x86_64__)
using MEMORY_ATTRIBUTE = EFI_MEMORY_ATTRIBUTE_PROTOCOL_X64;
#else
using MEMORY_ATTRIBUTE = EFI_MEMORY_ATTRIBUTE_PROTOCOL_IA32;
#endif
MEMORY_ATTRIBUTE memory_attribute;
bool memory_attribute_fails = false;
constexpr status_t access_denied = error_bit | 15;

status_t reported_memory_attribute_call(const char* what, u64 base, u64 length, u64 attributes,
                                        status_t status) {
  put("efiloader: memattr ");
  put(what);
  put(" ");
  put_hex(base, 16);
  put(" ");
  put_hex(length, 16);
  put(" ");
  put_hex(attributes, 16);
  put(" status=");
  put_hex(status, 2 * sizeof(uintn));
  put("\n");
  return status;
}
status_t recorded_get_memory_attributes(uintn, u64, u64, u64* attributes) {
  *attributes = 0;
  return error_bit | 3;  // EFI_UNSUPPORTED: the stub never asks
}
status_t recorded_set_memory_attributes(uintn, u64 base, u64 length, u64 attributes) {
  return reported_memory_attribute_call("set", base, length, attributes,
                                        memory_attribute_fails ? access_denied : 0);
}
status_t recorded_clear_memory_attributes(uintn, u64 base, u64 length, u64 attributes) {
  return reported_memory_attribute_call("clear", base, length, attributes, 0);
}

void install_memory_attribute_protocol(bool fails) {
  memory_attribute_fails = fails;
  memory_attribute.GetMemoryAttributes = reinterpret_cast<uintn>(&recorded_get_memory_attributes);
  memory_attribute.SetMemoryAttributes = reinterpret_cast<uintn>(&recorded_set_memory_attributes);
  memory_attribute.ClearMemoryAttributes = reinterpret_cast<uintn>(&recorded_clear_memory_attributes);
  const auto install = member<status_t (*)(uintn*, const EFI_GUID*, u32, const void*)>(
      real_services->InstallProtocolInterface);
  uintn handle = 0;
  if (install(&handle, &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0, &memory_attribute) & error_bit)
    fail("InstallProtocolInterface(memory attribute)");
  put(fails ? "efiloader: memattr protocol failing\n" : "efiloader: memattr protocol recording\n");
}

// ---- The TCG2 event log ----

#if defined(__x86_64__)
using TCG2 = EFI_TCG2_PROTOCOL_X64;
#else
using TCG2 = EFI_TCG2_PROTOCOL_IA32;
#endif

// GetEventLog(format 2) as an operating-system loader calls it: from then on
// the firmware also logs every event into its final-events table.
void read_tcg2_event_log() {
  const auto locate =
      member<status_t (*)(const EFI_GUID*, uintn, uintn*)>(real_services->LocateProtocol);
  uintn protocol = 0;
  if (locate(&EFI_TCG2_PROTOCOL_GUID, 0, &protocol) & error_bit || !protocol)
    fail("LocateProtocol(TCG2)");
  const auto* tcg2 = reinterpret_cast<const TCG2*>(protocol);
  u64 location = 0, last_entry = 0;
  u8 truncated = 0;
  const status_t status = member<status_t (*)(uintn, u32, u64*, u64*, u8*)>(tcg2->GetEventLog)(
      protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
  put("efiloader: GetEventLog status=");
  put_hex(status, 2 * sizeof(uintn));
  put(" location=");
  put_hex(location, 16);
  put(" last=");
  put_hex(last_entry, 16);
  put(" truncated=");
  put_hex(truncated, 2);
  put("\n");
}

// The lowest free pages at or above 4 GiB that hold bytes.
u64 allocate_above_4gib(u64 bytes) {
  constexpr u64 four_gib = u64{1} << 32;
  static u8 map[0x10000];
  uintn size = sizeof map, key = 0, stride = 0;
  u32 version = 0;
  if (member<status_t (*)(uintn*, u8*, uintn*, uintn*, u32*)>(real_services->GetMemoryMap)(
          &size, map, &key, &stride, &version) & error_bit)
    fail("GetMemoryMap");
  const u64 pages = (bytes + 4095) / 4096;
  const auto allocate_pages =
      member<status_t (*)(u32, u32, uintn, u64*)>(real_services->AllocatePages);
  for (uintn at = 0; stride && at + stride <= size; at += stride) {
    const auto d = read<EFI_MEMORY_DESCRIPTOR>(map + at);
    const u64 end = d.PhysicalStart + d.NumberOfPages * 4096;
    u64 start = d.PhysicalStart > four_gib ? d.PhysicalStart : four_gib;
    if (d.Type != EfiConventionalMemory || end < start || end - start < pages * 4096) continue;
    if (allocate_pages(2 /* AllocateAddress */, 2 /* EfiLoaderData */, uintn(pages), &start) &
        error_bit)
      continue;
    memset(reinterpret_cast<void*>(uintn(start)), 0, uintn(bytes));
    put("efiloader: image above 4 GiB at ");
    put_hex(start, 16);
    put("\n");
    return start;
  }
  fail("no free memory above 4 GiB");
}

void report_firmware_cr3() {
#if defined(__x86_64__)
  u64 cr3;
  asm volatile("mov %%cr3, %0" : "=r"(cr3));
  put("efiloader: cr3 ");
  put_hex(cr3, 16);
  put("\n");
#endif
}

// As a PE loader: SizeOfImage zero-filled, the headers and each section's
// stored bytes at their RVAs (above 4 GiB with high).
u64 load_as_pe(const u8* file, bool high) {
  const auto* pe = reinterpret_cast<const pe_image_header*>(file);
  const u32 size = read<u32>(file + offsetof(pe_image_header, SizeOfImage));
  const u64 base = high ? allocate_above_4gib(size) : allocate(size);
  u8* to = reinterpret_cast<u8*>(uintn(base));
  memcpy(to, file, read<u32>(file + offsetof(pe_image_header, SizeOfHeaders)));
  for (int i = 0; i < pe_section_count; ++i) {
    const u8* s = reinterpret_cast<const u8*>(&pe->sections[i]);
    memcpy(to + read<u32>(s + offsetof(pe_section_header, VirtualAddress)),
           file + read<u32>(s + offsetof(pe_section_header, PointerToRawData)),
           read<u32>(s + offsetof(pe_section_header, SizeOfRawData)));
  }
  return base;
}

// The .compat table's first i386 entry, image-relative.
u32 compat_entry_address(const u8* file) {
  const auto* pe = reinterpret_cast<const pe_image_header*>(file);
  for (int i = 0; i < pe_section_count; ++i) {
    const u8* s = reinterpret_cast<const u8*>(&pe->sections[i]);
    if (!same(reinterpret_cast<const char*>(s), ".compat")) continue;
    const u8* at = file + read<u32>(s + offsetof(pe_section_header, PointerToRawData));
    for (; at[offsetof(compat_entry, entry_kind)] != 0; at += at[offsetof(compat_entry, entry_length)])
      if (read<u16>(at + offsetof(compat_entry, machine_type)) == pe_machine_i386)
        return read<u32>(at + offsetof(compat_entry, entry_address));
  }
  fail("no .compat entry");
}

// As a handover loader: reserve_bytes at a load_alignment address holding
// the protected-mode image; a zeroed block with the header copied. The
// reserve past the file's bytes (the image's zero-initialised data and the
// areas behind it) holds a pattern, as memory a loader got need not be
// zero: the handover entries must clear what they rely on.
constexpr u8 handover_loader_kind = 0xff;  // a loader without an assigned kind
constexpr u16 handover_heap_end = 0xfe00;
constexpr u8 handover_reserve_pattern = 0xa5;

void load_as_handover(const u8* file, u64 file_bytes, const char* command_line, u64* image,
                      u64* block) {
  const u8* header = file + offsetof(boot_parameter_block, header_copy);
  const u32 reserve = read<u32>(header + offsetof(boot_header, reserve_bytes));
  const u32 alignment = read<u32>(header + offsetof(boot_header, load_alignment));
  const u64 pm_offset = (u64{header[offsetof(boot_header, setup_sector_count)]} + 1) * 512;
  const u64 area = allocate(u64{reserve} + alignment);
  *image = (area + alignment - 1) & ~u64{alignment - 1};
  memcpy(reinterpret_cast<void*>(uintn(*image)), file + pm_offset, uintn(file_bytes - pm_offset));
  const u64 loaded = file_bytes - pm_offset;
  if (loaded < reserve) {
    memset(reinterpret_cast<void*>(uintn(*image + loaded)), handover_reserve_pattern,
           uintn(reserve - loaded));
    put("efiloader: reserve filled with a5 from ");
    put_hex(*image + loaded, 16);
    put(" to ");
    put_hex(*image + reserve, 16);
    put("\n");
  }
  *block = allocate(sizeof(boot_parameter_block));
  memcpy(reinterpret_cast<u8*>(uintn(*block)) + offsetof(boot_parameter_block, header_copy), header,
         sizeof(boot_header));
  // What a boot loader fills in: the loader's own options as the command
  // line, its kind, a heap end and the randomized flag already set (the stub
  // decides it anew).
  auto* b = reinterpret_cast<boot_parameter_block*>(uintn(*block));
  const u64 cmdline = allocate(4096);
  memcpy(reinterpret_cast<void*>(uintn(cmdline)), command_line, 255);
  b->header_copy.cmdline_address = u32(cmdline);
  b->cmdline_address_high = u32(cmdline >> 32);
  b->header_copy.loader_kind = handover_loader_kind;
  b->header_copy.heap_end_offset = handover_heap_end;
  b->header_copy.load_flag_bits |= load_flag_heap_end_valid | load_flag_randomized;
}

// Calls the entry with the stack pointer at stack mod 16 when it starts.
uintn call_entry(bool system_v, uintn entry, uintn a, uintn b, uintn c, int stack) {
#if defined(__x86_64__)
  const uintn adjust = uintn(8 - stack) & 15;
  uintn result;
  if (system_v) {
    asm volatile(
        "mov %%rsp, %%rbx\n\t"
        "and $-16, %%rsp\n\t"
        "sub %[adjust], %%rsp\n\t"
        "call *%[entry]\n\t"
        "mov %%rbx, %%rsp"
        : "=a"(result)
        : [entry] "r"(entry), "D"(a), "S"(b), "d"(c), [adjust] "r"(adjust)
        : "rbx", "rcx", "r8", "r9", "r10", "r11", "memory");
  } else {
    asm volatile(
        "mov %%rsp, %%rbx\n\t"
        "and $-16, %%rsp\n\t"
        "sub %[adjust], %%rsp\n\t"
        "sub $32, %%rsp\n\t"
        "call *%[entry]\n\t"
        "mov %%rbx, %%rsp"
        : "=a"(result)
        : [entry] "r"(entry), "c"(a), "d"(b), [adjust] "r"(adjust)
        : "rbx", "r8", "r9", "r10", "r11", "memory");
  }
  (void)c;
  return result;
#else
  (void)system_v;
  const uintn call[5] = {entry, a, b, c, uintn(16 - stack) & 15};
  uintn result;
  asm volatile(
      "mov %%esp, %%esi\n\t"
      "and $-16, %%esp\n\t"
      "sub 16(%%edi), %%esp\n\t"
      "push 12(%%edi)\n\t"
      "push 8(%%edi)\n\t"
      "push 4(%%edi)\n\t"
      "call *(%%edi)\n\t"
      "mov %%esi, %%esp"
      : "=a"(result)
      : "D"(call)
      : "esi", "ecx", "edx", "memory");
  return result;
#endif
}

}  // namespace

extern "C" status_t efi_main(uintn image_handle, SYSTEM_TABLE* system_table) {
  real_table = system_table;
  real_services = reinterpret_cast<const BOOT_SERVICES*>(system_table->BootServices);
  const auto handle_protocol =
      member<status_t (*)(uintn, const EFI_GUID*, uintn*)>(real_services->HandleProtocol);
  uintn loaded = 0;
  if (handle_protocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded) & error_bit)
    fail("HandleProtocol(LOADED_IMAGE_PROTOCOL)");
  report_firmware_cr3();
  options o = parse_options(reinterpret_cast<const LOADED_IMAGE*>(loaded));
  constexpr bool wide = sizeof(uintn) == 8;
  if (!o.entry[0]) memcpy(o.entry, wide ? "pe" : "handover32", wide ? 3 : 11);
  if (o.stack < 0) o.stack = wide ? 8 : 12;

  const bool stamp = o.tsc_table && install_tsc_table();
  table_copy = *system_table;
  // The CRC routine must agree with the firmware's on its own table.
  const u32 firmware_crc = table_copy.Hdr.CRC32;
  seal_table_copy();
  if (table_copy.Hdr.CRC32 != firmware_crc) fail("system table CRC");
  services_copy = *real_services;
  output_copy = *reinterpret_cast<const TEXT_OUTPUT*>(system_table->ConOut);
  services_copy.Exit = reinterpret_cast<uintn>(&recorded_exit);
  services_copy.HandleProtocol = reinterpret_cast<uintn>(&recorded_handle_protocol);
  exit_refusals_left = o.exit_failures;
  services_copy.ExitBootServices = reinterpret_cast<uintn>(&refusing_exit_boot_services);
  services_copy.InstallConfigurationTable =
      reinterpret_cast<uintn>(&following_install_configuration_table);
  if (o.unaccepted_kib) {
    const u64 offset = o.unaccepted_offset_kib * 1024;
    const u64 bytes = o.unaccepted_kib * 1024;
    const u64 area = allocate(bytes + offset + unaccepted_alignment);
    unaccepted_start = ((area + unaccepted_alignment - 1) & ~(unaccepted_alignment - 1)) + offset;
    unaccepted_end = unaccepted_start + bytes;
    put("efiloader: unaccepted ");
    put_hex(unaccepted_start, 16);
    put("-");
    put_hex(unaccepted_end, 16);
    put("\n");
    if (o.unaccepted_table >= 0) install_unaccepted_table(u32(o.unaccepted_table));
  }
  real_runtime = reinterpret_cast<const RUNTIME_SERVICES*>(system_table->RuntimeServices);
  runtime_copy = *real_runtime;
  runtime_copy.GetVariable = reinterpret_cast<uintn>(&recorded_get_variable);
  runtime_copy.SetVariable = reinterpret_cast<uintn>(&recorded_set_variable);
  table_copy.RuntimeServices = reinterpret_cast<uintn>(&runtime_copy);
  if (o.memory_overwrite >= 0) {
    const status_t created = set_up_variable(memory_overwrite_name, &MEMORY_ONLY_RESET_CONTROL_GUID,
                                             variable_non_volatile, u8(o.memory_overwrite));
    if (created & error_bit) {
      put("efiloader: MemoryOverwriteRequestControl served by the loader\n");
      memory_overwrite_served = true;
      set_up_variable(memory_overwrite_name, &MEMORY_ONLY_RESET_CONTROL_GUID, variable_non_volatile,
                      u8(o.memory_overwrite));
    }
  }
  if (o.mok_volatile) set_up_variable(u"MokSBStateRT", &mok_state_vendor_guid, variable_volatile, 1);
  if (o.mok_non_volatile)
    set_up_variable(u"MokSBStateRT", &mok_state_vendor_guid, variable_non_volatile, 1);
  if (o.loadfile2_bytes) install_initrd_load_file2(o.loadfile2_bytes);
  if (o.apple_blob_bytes) install_apple_protocols(o.apple_blob_bytes);
  if (o.memory_attribute_record) install_memory_attribute_protocol(o.memory_attribute_fail);
  if (o.read_event_log) read_tcg2_event_log();
  extra_descriptors = o.extra_descriptors;
  extra_growth = o.extra_growth;
  if (o.unaccepted_kib || o.extra_descriptors || o.extra_growth)
    services_copy.GetMemoryMap = reinterpret_cast<uintn>(&recording_get_memory_map);
  output_copy.OutputString = reinterpret_cast<uintn>(&recorded_output);
  watch_services(reinterpret_cast<uintn*>(reinterpret_cast<u8*>(&services_copy) + sizeof(EFI_TABLE_HEADER)));
  table_copy.BootServices = reinterpret_cast<uintn>(&services_copy);
  table_copy.ConOut = reinterpret_cast<uintn>(&output_copy);
  if ((o.has_vendor || o.has_revision) && o.real_exit) fail("vendor= and revision= need the recording table");
  // o lives on this frame, which outlasts the image's run.
  if (o.has_vendor) table_copy.FirmwareVendor = reinterpret_cast<uintn>(o.vendor);
  if (o.has_revision) table_copy.Hdr.Revision = o.revision;
  seal_table_copy();
  const uintn table = reinterpret_cast<uintn>(o.real_exit ? system_table : &table_copy);

  const u8* file = carried_image;
  const u64 file_bytes = u64(carried_image_end - carried_image);
  const u8* header = file + offsetof(boot_parameter_block, header_copy);
  const u32 handover = read<u32>(header + offsetof(boot_header, firmware_handover_offset));
  uintn entry = 0, block = 0;
  bool system_v = false;
  if (same(o.entry, "pe") || same(o.entry, "compat")) {
    if (o.image_above_4gib && !(wide && same(o.entry, "pe"))) fail("high=1 needs x64 and entry=pe");
    const u64 base = load_as_pe(file, o.image_above_4gib);
    entry = uintn(base + (same(o.entry, "pe")
                              ? read<u32>(file + offsetof(pe_image_header, AddressOfEntryPoint))
                              : compat_entry_address(file)));
  } else if (same(o.entry, "handover64") || same(o.entry, "handover32")) {
    u64 image = 0, block_address = 0;
    load_as_handover(file, file_bytes, o.text, &image, &block_address);
    entry = uintn(image + handover + (same(o.entry, "handover64") ? handover64_entry_distance : 0));
    block = uintn(block_address);
    if (o.secure_boot_preset >= 0)
      reinterpret_cast<boot_parameter_block*>(block)->secure_boot_status = u8(o.secure_boot_preset);
    system_v = true;
  } else {
    fail("unknown entry");
  }
  put("efiloader: entering ");
  put(o.entry);
  put(" at ");
  put_hex(entry, 2 * sizeof(uintn));
  put(" stack ");
  put_hex(u64(o.stack), 1);
  put(o.real_exit ? " with the firmware's table\n" : " with the recording table\n");
  if (stamp) tsc_table.tsc_at_start = read_tsc();
  const uintn result = call_entry(system_v, entry, image_handle, table, block, o.stack);
  put("efiloader: returned ");
  put_hex(result, 2 * sizeof(uintn));
  put("\n");
  end_qemu(entry_returned);
}
