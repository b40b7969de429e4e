// Firmware variables: the recording runtime services and what the loader
// sets up before the entry. The recording runtime services report each
// GetVariable ("efiloader: GetVariable NAME status=...") and SetVariable
// ("efiloader: SetVariable NAME attributes=... size=... status=...", then
// what the firmware holds: "efiloader: variable NAME now XX..
// attributes=..." or "... now status=...").
#pragma once

#include "firmware.h"
#include "options.h"

// The firmware's runtime services with GetVariable and SetVariable recorded.
const RUNTIME_SERVICES* recording_runtime_services();

// mor= and mokstate=: the variables created before the entry.
void set_up_variables(const options& o);
