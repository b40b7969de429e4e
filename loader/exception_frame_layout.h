/* Layout of saved_register_frame shared by the exception entry stubs
 * (loader/exception_entry.S) and the C++ record (loader/exception_tables.h).
 * Plain macros: the assembler includes this file too. */
#pragma once

/* Fifteen general registers pushed by a stub, then what the processor pushed. */
#define SAVED_FRAME_REGISTER_BYTES 0x78
#define SAVED_FRAME_ERROR_CODE 0x78
#define SAVED_FRAME_RIP 0x80
#define SAVED_FRAME_BYTES 0xa8
