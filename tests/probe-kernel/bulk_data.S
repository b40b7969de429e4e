// Initialised data of the boot-cost benchmark's large probe kernel: the file
// named by PROBE_BULK_FILE (bytes of this machine's large binaries), so that
// the payload compresses and unpacks like a kernel of realistic size. The
// kernel never reads it.
	.section .data.bulk, "aw", @progbits
	.balign 4096
	.globl probe_bulk_data
probe_bulk_data:
	.incbin PROBE_BULK_FILE
	.globl probe_bulk_data_end
probe_bulk_data_end:
