/* Layout of tdx_register_block (include/processor.h), shared with the TDCALL
 * routines (confidential/tdcall.S). Plain macros: the assembler includes
 * this file too. */
#pragma once

#define TDX_REGISTER_RCX 0x00
#define TDX_REGISTER_RDX 0x08
#define TDX_REGISTER_R8 0x10
#define TDX_REGISTER_R9 0x18
#define TDX_REGISTER_R10 0x20
#define TDX_REGISTER_R11 0x28
#define TDX_REGISTER_R12 0x30
#define TDX_REGISTER_R13 0x38
#define TDX_REGISTER_R14 0x40
#define TDX_REGISTER_R15 0x48
#define TDX_REGISTER_RBX 0x50
#define TDX_REGISTER_RDI 0x58
#define TDX_REGISTER_RSI 0x60
#define TDX_REGISTER_BLOCK_BYTES 0x68
