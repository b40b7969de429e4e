// Chooses and programs the serial console from "earlyprintk" and "console".
#pragma once

#include "types.h"

void configure_boot_serial_console();
