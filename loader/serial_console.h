// Chooses and programs the serial console from "earlyprintk" and "console".
#pragma once

#include "types.h"

// Programs the UART at port for 8N1 at baud and makes it the serial console.
void serial_port_setup(int port, int baud);
void configure_boot_serial_console();
