/* Replacement of zstd's libc-dependency header for the boot image: no C
 * library, no allocation; the memory primitives are the loader's own routines
 * (loader/lib/memory.h). Host test builds use the same header. */
#ifndef ZSTD_DEPS_COMMON
#define ZSTD_DEPS_COMMON

#include <limits.h>
#include <stddef.h>

/* xxhash calls memset by its C name; the image provides it. */
void* memset(void* dest, int c, unsigned long n);
/* C11 static assertions without <assert.h>. */
#define XXH_STATIC_ASSERT(c) _Static_assert((c), #c)

/* The decoder's fixed-size moves (8 and 16 bytes in its inner loops) are
 * inlined by the compiler; every other copy calls memcpy, memmove or memset,
 * which in the image are the loader's own copy_bytes, move_bytes and
 * fill_bytes. A call per 8-byte move would slow decompression several times. */
#define ZSTD_memcpy(d, s, l) __builtin_memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) __builtin_memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) __builtin_memset((p), (v), (l))

#endif /* ZSTD_DEPS_COMMON */

/* The boot image never lets zstd allocate: contexts live in caller memory. */
#ifdef ZSTD_DEPS_NEED_MALLOC
#ifndef ZSTD_DEPS_MALLOC
#define ZSTD_DEPS_MALLOC
#define ZSTD_malloc(s) ((void)(s), (void*)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void*)0)
#define ZSTD_free(p) ((void)(p))
#endif
#endif

#ifdef ZSTD_DEPS_NEED_MATH64
#ifndef ZSTD_DEPS_MATH64
#define ZSTD_DEPS_MATH64
#define ZSTD_div64(dividend, divisor) ((dividend) / (divisor))
#endif
#endif

#ifdef ZSTD_DEPS_NEED_ASSERT
#ifndef ZSTD_DEPS_ASSERT
#define ZSTD_DEPS_ASSERT
#define assert(x) ((void)0)
#endif
#endif

#ifdef ZSTD_DEPS_NEED_IO
#ifndef ZSTD_DEPS_IO
#define ZSTD_DEPS_IO
#define ZSTD_DEBUG_PRINT(...) ((void)0)
#endif
#endif

#ifdef ZSTD_DEPS_NEED_STDINT
#ifndef ZSTD_DEPS_STDINT
#define ZSTD_DEPS_STDINT
#include <stdint.h>
#endif
#endif
