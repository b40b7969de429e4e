// Placeholder until the boot console lands: silent, halts on fatal errors.
#include "loader/console.h"

#include "port_io.h"
#include "processor.h"

constinit console_state boot_console{};
constinit port_io_table boot_port_io{};

void emit_warning_message(const char*) {}
[[noreturn]] void halt_with_error(const char* text) {
  emit_warning_message(text);
  cpu::halt_forever();
}
