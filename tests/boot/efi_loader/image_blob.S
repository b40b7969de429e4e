/* The boot image the EFI test loader carries (IMAGE_FILE, given by the
 * build), as read-only data between carried_image and carried_image_end. */
#if defined(__i386__)
#define SYMBOL(name) _##name
#else
#define SYMBOL(name) name
#endif
	.section .rdata, "dr"
	.p2align 12
	.globl SYMBOL(carried_image), SYMBOL(carried_image_end)
SYMBOL(carried_image):
	.incbin IMAGE_FILE
SYMBOL(carried_image_end):
