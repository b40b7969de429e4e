// The recording table: without realexit the image gets a copy of the
// firmware's system table whose Exit and ConOut->OutputString record what
// they get on the debug console ("efiloader: exit status=...", "efiloader:
// output <UTF-16 units in hex>", the text also forwarded to the firmware's
// console); Exit then ends QEMU through isa-debug-exit (status 99). Its
// configuration-table fields follow the firmware's after every
// InstallConfigurationTable, and its header CRC is recomputed after every
// change to it. Its HandleProtocol reports a request for the loaded-image
// protocol ("efiloader: HandleProtocol LOADED_IMAGE"), and after the first
// ExitBootServices call every firmware call is reported on COM1
// ("efiloader: after exit: NAME").
#pragma once

#include "firmware.h"
#include "options.h"

// Copies the firmware's system table, boot services and ConOut (the CRC
// routine checked against the firmware's on its own table) and replaces
// Exit, HandleProtocol, InstallConfigurationTable and ExitBootServices, which
// refuses its first exit_refusals calls.
void record_system_table(int exit_refusals);

// The firmware's InstallConfigurationTable, the copy following.
status_t following_install_configuration_table(const EFI_GUID* guid, uintn table);

// "efiloader: after exit: NAME" on COM1 once ExitBootServices was called.
void note_call(const char* name);

void record_runtime_services(const RUNTIME_SERVICES* services);
void record_memory_map(uintn get_memory_map);

// Records ConOut->OutputString, watches every boot service, applies vendor=
// and revision= and seals the copy; the system table the image gets (the
// firmware's with realexit). o outlasts the image's run.
uintn finish_recording_table(const options& o);
