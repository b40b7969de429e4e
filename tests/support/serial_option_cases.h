// The serial-console options and what they program, shared by the loader
// core's test and the 16-bit setup's, whose copies must behave the same.
#pragma once

#include "types.h"

struct expected_console {
  const char* command_line;
  u32 port;  // 0: no serial console and no port touched
  u16 divisor;
  u16 firmware_divisor = 0;  // what the UART holds before, for the read-back
};

inline constexpr expected_console serial_option_cases[] = {
    // "earlyprintk"
    {"earlyprintk=ttyS1,115200", 0x2f8, 1},
    {"earlyprintk=serial", 0x3f8, 12},
    {"earlyprintk=serial,0x2e8,115200", 0x2e8, 1},
    {"earlyprintk=serial,ttyS3", 0x3f8, 12},
    {"earlyprintk=serial,ttyS1,57600", 0x2f8, 2},
    {"earlyprintk=,ttyS1,38400", 0x2f8, 3},
    {"earlyprintk=ttyS0", 0x3f8, 12},
    {"earlyprintk=serial,0x0,115200", 0x3f8, 12},
    {"earlyprintk=serial,ttyS1,200000", 0x2f8, 0},  // above 115200: divisor 0
    // Bauds of 2^31 and more, as the 32-bit values they are, lie above
    // 115200 too: divisor 0, not the quotient of a negative number.
    {"earlyprintk=ttyS1,4294967295", 0x2f8, 0},
    {"earlyprintk=ttyS1,4294852096", 0x2f8, 0},  // 2^32 - 115200
    {"earlyprintk=serial,ttyS1,2147483648", 0x2f8, 0},
    {"earlyprintk=serial,ttyS1,0", 0x2f8, 12},
    {"earlyprintk=serial,ttyS1,fast", 0x2f8, 12},
    {"earlyprintk=ttyS1,1200 earlyprintk=serial", 0x3f8, 12},
    // Only 31 bytes are seen: the baud's last digits fall off the end.
    {"earlyprintk=serial,ttyS1,000000000000000000115200", 0x2f8, 12},
    {"earlyprintk=vga", 0, 0},
    {"earlyprintk=", 0, 0},
    {"", 0, 0},
    // "console"
    {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
    {"console=uart,io,0x2f8", 0x2f8, 6, 6},
    {"console=uart8250,io,0x2e8", 0x2e8, 12, 0},
    {"console=uart8250,io,0x3f8,0", 0x3f8, 12},
    {"console=uart8250,io,760,19200", 0x2f8, 6},
    {"console=uart,io,0x3f8,0xfffffffe", 0x3f8, 0},
    {"console=uart8250,io,0,115200", 0, 0},
    {"console=uart8250,mmio,0xfe000000", 0, 0},
    {"console=ttyS0,115200", 0, 0},
    {"console=uart8250,io,0x3f8,9600 console=tty0", 0, 0},
    {"console=tty0 console=uart8250,io,0x3f8,9600", 0x3f8, 12},
    // Both: "console" only when "earlyprintk" named no port.
    {"earlyprintk=serial console=uart,io,0x2f8,115200", 0x3f8, 12},
    {"earlyprintk=vga console=uart,io,0x2f8,115200", 0x2f8, 1},
};
