// PCI option ROM records and PCI configuration space (see pci_report.h).
#include "pci_report.h"

#include "boot_parameter_block.h"
#include "report_checks.h"
#include "runtime.h"

namespace probe {
namespace {

constexpr u32 record_bound = 64;
// Configuration mechanism 1 (PCI Local Bus 3.0, 3.2.2.3.2).
constexpr u16 config_address_port = 0xcf8;
constexpr u16 config_data_port = 0xcfc;
constexpr u32 config_enable = 1u << 31;
// Only buses 0 and 1 are probed, so functions on higher bus numbers are not listed.
constexpr u32 buses_scanned = 2;
constexpr u32 devices_per_bus = 32;
constexpr u32 functions_per_device = 8;
constexpr u8 header_type_multi_function = 0x80;
// A configuration read that no function answers returns all ones, which shows up as this vendor
// ID.
constexpr u16 no_device = 0xffff;

inline void out32(u16 port, u32 value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
inline u32 in32(u16 port) {
  u32 v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

// The first port write selects the register that the data port then exposes, so the two accesses
// must stay paired and in this order. Bus 0, device 3, function 0, offset 8 selects 0x80001808.
// The mask keeps the offset on a 4-byte boundary.
u32 config_read32(u32 bus, u32 device, u32 function, u32 offset) {
  out32(config_address_port,
        config_enable | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
  return in32(config_data_port);
}

// Hex digits without the 0x.
void put_digits(u64 value, unsigned digits) {
  static constexpr char hex[] = "0123456789abcdef";
  // Prints the highest digit first and drops whatever lies above the requested width: 0x1234 with
  // 2 digits gives "34".
  for (unsigned i = digits; i-- > 0;) put_char(hex[(value >> (4 * i)) & 15]);
}

// "bb:dd.f": bus, device and function as lspci writes them.
void put_location(u64 bus, u64 device, u64 function) {
  put_digits(bus, 2);
  put_char(':');
  put_digits(device, 2);
  put_char('.');
  put_digits(function, 1);
}

void put_rom_key(u32 index, const char* field) {
  put_text("pci_rom_");
  put_decimal(index);
  put_char('_');
  put_text(field);
  put_char('=');
}

// Callback for the chain walk. The header has to be mapped before it is copied, and only the
// header is: the body needs its own check before use.
bool read_header(u64 address, extra_data_record* header, void*) {
  if (address == 0 || !ensure_identity_mapped(address, sizeof *header)) return false;
  *header = *reinterpret_cast<const extra_data_record*>(address);
  return true;
}

void show_rom_record(u32, u64 address, const extra_data_record& header, void* context) {
  if (header.record_type != extra_type_pci_rom) return;
  u32& index = *static_cast<u32*>(context);
  // The number is taken before the length check, so a short record is still counted and keeps its
  // own key.
  const u32 i = index++;
  // Size of the fixed fields that follow the generic header; the ROM image comes after them in the
  // body.
  constexpr u32 fields = sizeof(pci_rom_record) - sizeof(extra_data_record);
  if (header.body_length < fields || !ensure_identity_mapped(address, sizeof(pci_rom_record))) {
    put_rom_key(i, "fields");
    put_text("short");
    end_line();
    return;
  }
  const auto& r = *reinterpret_cast<const pci_rom_record*>(address);
  put_rom_key(i, "vendor");
  put_hex(r.vendor, 4);
  end_line();
  put_rom_key(i, "device");
  put_hex(r.devid, 4);
  end_line();
  // segment:bus:device.function
  put_rom_key(i, "location");
  put_digits(r.segment_number, 4);
  put_char(':');
  put_location(r.bus_number, r.device_number, r.function_number);
  end_line();
  put_rom_key(i, "rom_length");
  put_hex(r.rom_length, 8);
  end_line();
  const u64 image = address + sizeof(pci_rom_record);
  // The subtraction cannot wrap, because bodies shorter than fields have already returned. A body
  // of fields + 512 bytes accepts a rom_length up to 512.
  const bool inside = r.rom_length <= header.body_length - fields;
  put_rom_key(i, "signature");
  // Only these two bytes need mapping here. They are joined in storage order, so an image starting
  // 55 AA reads as 0x55aa.
  if (inside && r.rom_length >= 2 && ensure_identity_mapped(image, 2))
    put_hex(u32{r.rom_image[0]} << 8 | r.rom_image[1], 4);
  else
    put_text("none");
  end_line();
  put_rom_key(i, "crc32");
  // A length that overruns the record is reported and the image left unread; otherwise the whole
  // image must be mapped before the checksum runs over it.
  if (!inside)
    put_text("beyond_record");
  else if (!ensure_identity_mapped(image, r.rom_length))
    put_text("unreadable");
  else
    put_hex(crc32_extend(0, r.rom_image, r.rom_length), 8);
  end_line();
}

}  // namespace

void report_pci_rom_records(u64 head) {
  u32 count = 0;
  // count travels as the callback's context, numbering the records during the walk and giving the
  // total afterwards.
  walk_extra_data_chain(head, record_bound, read_header, show_rom_record, &count);
  put_line_decimal("pci_rom_count", count);
}

void report_pci_functions() {
  u32 index = 0;
  for (u32 bus = 0; bus < buses_scanned; ++bus) {
    for (u32 device = 0; device < devices_per_bus; ++device) {
      for (u32 function = 0; function < functions_per_device; ++function) {
        const u32 id = config_read32(bus, device, function, 0x00);
        if (u16(id) == no_device) {
          // A device must implement function 0, so its absence ends the device; later functions
          // may have gaps and are merely skipped.
          if (function == 0) break;
          continue;
        }
        const u32 command_status = config_read32(bus, device, function, 0x04);
        const u32 class_revision = config_read32(bus, device, function, 0x08);
        // A line reads like pci_function_0=00:02.0 1234:1111 0300 0003: location, vendor and
        // device ID, class, command register.
        put_text("pci_function_");
        put_decimal(index++);
        put_char('=');
        put_location(bus, device, function);
        put_char(' ');
        put_digits(u16(id), 4);
        put_char(':');
        put_digits(id >> 16, 4);
        put_char(' ');
        // The upper half holds class and subclass; the shift drops the programming interface and
        // revision, so 0x03000002 prints as 0300.
        put_digits(class_revision >> 16, 4);
        put_char(' ');
        put_digits(u16(command_status), 4);
        end_line();
        // The header type is the third byte of this register. Without its multi-function bit the
        // other functions are not probed, since a single-function device may answer for all eight
        // numbers and be listed repeatedly.
        const u32 header = config_read32(bus, device, function, 0x0c);
        if (function == 0 && !(u8(header >> 16) & header_type_multi_function)) break;
      }
    }
  }
  put_line_decimal("pci_function_count", index);
}

}  // namespace probe
